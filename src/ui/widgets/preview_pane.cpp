// The preview pane: image, text, hex and message views in one stack under a heading line.
#include "ui/widgets/preview_pane.h"

#include "core/text_format.h"

#include <QBuffer>
#include <QEvent>
#include <QFontDatabase>
#include <QImageReader>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon::ui {
namespace {

constexpr int kMinimumHeight = 160;
// Images with more pixels than this are decoded at a reduced size where the format allows it,
// so a huge picture costs neither the memory nor the time of its full size.
constexpr qint64 kMaxDecodedPixels = qint64{4096} * 4096;
constexpr int kReducedSide = 4096;

// Between the parts of the heading line.
QString separator() { return QStringLiteral(" \u2014 "); }

QString sizeString(std::uint64_t bytes) { return QString::fromStdString(sizeText(bytes)); }

QString fromUtf8(const std::string &s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QPlainTextEdit *makeTextView(QWidget *parent, const QString &accessibleName) {
  auto *view = new QPlainTextEdit(parent);
  view->setReadOnly(true);
  view->setUndoRedoEnabled(false);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setAccessibleName(accessibleName);
  return view;
}

} // namespace

PreviewPane::PreviewPane(QWidget *parent)
    : QWidget(parent), headingLabel_(new QLabel(this)), stack_(new QStackedWidget(this)),
      imageLabel_(new QLabel(stack_)), textView_(makeTextView(stack_, tr("Text preview"))),
      hexView_(makeTextView(stack_, tr("Hex preview"))), messageLabel_(new QLabel(stack_)) {
  setAccessibleName(tr("Preview"));
  setMinimumHeight(kMinimumHeight);

  // Names come from the image and are shown as they are, never as rich text. The heading takes
  // the width it is given and elides a long name rather than widening the window.
  headingLabel_->setTextFormat(Qt::PlainText);
  headingLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  headingLabel_->setAccessibleName(tr("Preview details"));
  headingLabel_->installEventFilter(this);

  // The image is fitted to whatever room the layout gives the label, so the label asks for none.
  imageLabel_->setAlignment(Qt::AlignCenter);
  imageLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  imageLabel_->setAccessibleName(tr("Image preview"));
  imageLabel_->installEventFilter(this);

  textView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  textView_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  hexView_->setLineWrapMode(QPlainTextEdit::NoWrap);
  hexView_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

  messageLabel_->setTextFormat(Qt::PlainText);
  messageLabel_->setWordWrap(true);
  messageLabel_->setAlignment(Qt::AlignCenter);
  messageLabel_->setAccessibleName(tr("Preview message"));

  stack_->setAccessibleName(tr("Preview views"));
  stack_->addWidget(imageLabel_);
  stack_->addWidget(textView_);
  stack_->addWidget(hexView_);
  stack_->addWidget(messageLabel_);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(headingLabel_);
  layout->addWidget(stack_, 1);
  clear();
}

void PreviewPane::showFile(const QString &name, const std::vector<std::uint8_t> &bytes,
                           std::uint64_t fileSize) {
  const PreviewContent content = classifyPreview(bytes, fileSize);
  const QString start = name + separator() + sizeString(fileSize);
  if (content.kind == PreviewKind::Empty) {
    showMessage(tr("This file is empty."));
    setHeading(start);
    return;
  }
  if (content.kind == PreviewKind::Image) {
    QString description;
    if (showImage(bytes, description)) {
      // A picture cut short by the read shows what decodes of its start.
      setHeading(start + separator() + description +
                 (content.truncated ? separator() + tr("only the start was read") : QString()));
      return;
    }
    // The signature matched but the picture does not decode (damaged, cut short or too big):
    // the bytes are shown as data instead.
    showData(classifyPreviewAsData(bytes, fileSize), bytes.size(), start,
             tr("not a readable image"));
    return;
  }
  showData(content, bytes.size(), start, QString());
}

bool PreviewPane::showImage(const std::vector<std::uint8_t> &bytes, QString &description) {
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  // The format is known before the read; afterwards the reader no longer reports it.
  const QString format = QString::fromLatin1(reader.format()).toUpper();
  const QSize fullSize = reader.size();
  bool reduced = false;
  if (fullSize.isValid() && qint64{fullSize.width()} * fullSize.height() > kMaxDecodedPixels &&
      reader.supportsOption(QImageIOHandler::ScaledSize)) {
    reader.setScaledSize(fullSize.scaled(kReducedSide, kReducedSide, Qt::KeepAspectRatio));
    reduced = true;
  }
  const QImage image = reader.read();
  if (image.isNull()) {
    return false;
  }
  kind_ = PreviewKind::Image;
  imageSize_ = reduced ? fullSize : image.size();
  image_ = QPixmap::fromImage(image);
  description = QStringLiteral("%1 %2 \u00d7 %3")
                    .arg(format)
                    .arg(imageSize_.width())
                    .arg(imageSize_.height());
  textView_->clear();
  hexView_->clear();
  stack_->setCurrentWidget(imageLabel_);
  fitImage();
  return true;
}

void PreviewPane::showData(const PreviewContent &content, std::size_t readBytes,
                           const QString &headingStart, const QString &note) {
  kind_ = content.kind;
  image_ = QPixmap();
  imageSize_ = QSize();
  imageLabel_->clear();
  QString heading = headingStart;
  if (!note.isEmpty()) {
    heading += separator() + note;
  }
  if (content.kind == PreviewKind::Text) {
    hexView_->clear();
    textView_->setPlainText(fromUtf8(content.text));
    stack_->setCurrentWidget(textView_);
    heading += separator() + QString::fromStdString(content.encoding);
  } else {
    textView_->clear();
    hexView_->setPlainText(fromUtf8(content.text));
    stack_->setCurrentWidget(hexView_);
  }
  if (content.truncated) {
    const std::size_t shown =
        content.kind == PreviewKind::Hex ? std::min(readBytes, kHexPreviewBytes) : readBytes;
    heading += separator() + tr("only the start is shown (up to %1)").arg(sizeString(shown));
  }
  setHeading(heading);
}

void PreviewPane::showMessage(const QString &text) {
  kind_ = PreviewKind::Empty;
  image_ = QPixmap();
  imageSize_ = QSize();
  imageLabel_->clear();
  textView_->clear();
  hexView_->clear();
  messageLabel_->setText(text);
  stack_->setCurrentWidget(messageLabel_);
  setHeading(QString());
}

void PreviewPane::clear() { showMessage(tr("Select a file to see it here.")); }

QString PreviewPane::shownText() const {
  switch (kind_) {
  case PreviewKind::Text:
    return textView_->toPlainText();
  case PreviewKind::Hex:
    return hexView_->toPlainText();
  case PreviewKind::Empty:
    return messageLabel_->text();
  case PreviewKind::Image:
    break;
  }
  return {};
}

void PreviewPane::setHeading(const QString &text) {
  heading_ = text;
  headingLabel_->setVisible(!text.isEmpty());
  headingLabel_->setToolTip(text);
  fitHeading();
}

void PreviewPane::fitHeading() {
  const int width = headingLabel_->contentsRect().width();
  headingLabel_->setText(
      width > 0 ? headingLabel_->fontMetrics().elidedText(heading_, Qt::ElideMiddle, width)
                : heading_);
}

void PreviewPane::fitImage() {
  if (image_.isNull()) {
    return;
  }
  // Large pictures shrink to the room there is; small ones stay at their own size.
  const QSize room = imageLabel_->contentsRect().size();
  QSize target = image_.size();
  if (target.width() > room.width() || target.height() > room.height()) {
    target = target.scaled(room, Qt::KeepAspectRatio);
  }
  if (target.isEmpty()) {
    return;
  }
  const qreal ratio = imageLabel_->devicePixelRatioF();
  QPixmap fitted = image_.scaled(target * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  fitted.setDevicePixelRatio(ratio);
  imageLabel_->setPixmap(fitted);
}

bool PreviewPane::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::Resize) {
    if (watched == imageLabel_) {
      fitImage();
    } else if (watched == headingLabel_) {
      fitHeading();
    }
  }
  return QWidget::eventFilter(watched, event);
}

} // namespace quillon::ui
