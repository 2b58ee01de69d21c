// The image page.
#include "ui/pages/image_page.h"

#include "disk/image_information.h"
#include "core/progress.h"
#include "core/text_format.h"
#include "disk/qcow2_reader.h"
#include "disk/reader_factory.h"
#include "ui/app/dialog_service.h"
#include "ui/app/wizard_context.h"
#include "ui/pages/scan_mode_page.h"
#include "ui/widgets/icons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

namespace quillon::ui {
namespace {

QLabel *valueLabel(QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

} // namespace

ImagePage::ImagePage(WizardContext &context, QWidget *parent)
    : WizardPage(context, tr("Choose the disk image"), parent),
      fixed_(new QRadioButton(tr("Fixed Disk"), this)),
      dynamic_(new QRadioButton(tr("Dynamic Disk"), this)),
      split_(new QCheckBox(tr("VmdkSplit"), this)), extentType_(new QComboBox(this)),
      descriptor_(new QCheckBox(tr("isDescripter"), this)), path_(new QLineEdit(this)),
      browse_(makeButton(QStringLiteral("..."), "browse", this, tr("Browse for the image file"))),
      information_(new QGroupBox(tr("File Information"), this)), version_(valueLabel(this)),
      size_(valueLabel(this)), sectors_(valueLabel(this)), heads_(valueLabel(this)),
      cylinders_(valueLabel(this)), container_(valueLabel(this)),
      chainGroup_(new QGroupBox(tr("Snapshot chain"), this)), chain_(new QListWidget(this)),
      chainNote_(makeNote(QString(), this)) {
  setAcceptDrops(true);
  auto *layout = new QVBoxLayout(this);

  auto *kind = new QGroupBox(tr("Disk Type"), this);
  auto *kindLayout = new QGridLayout(kind);
  kindLayout->addWidget(dynamic_, 0, 0);
  kindLayout->addWidget(split_, 0, 1);
  kindLayout->addWidget(descriptor_, 0, 2);
  auto *extentLabel = new QLabel(tr("Extent type:"), kind);
  extentLabel->setBuddy(extentType_);
  kindLayout->addWidget(extentLabel, 0, 3);
  kindLayout->addWidget(extentType_, 0, 4);
  kindLayout->addWidget(fixed_, 1, 0);
  auto *fixedNote = makeNote(tr("(a flat or raw disk file)"), kind);
  kindLayout->addWidget(fixedNote, 1, 1, 1, 4);
  kindLayout->setColumnStretch(5, 1);
  layout->addWidget(kind);

  auto *pathGroup = new QGroupBox(tr("File Path:"), this);
  auto *pathLayout = new QHBoxLayout(pathGroup);
  path_->setAccessibleName(tr("File Path:"));
  path_->setPlaceholderText(tr("The image file: .vmdk, .vhd, .vdi or a raw disk"));
  pathLayout->addWidget(path_, 1);
  pathLayout->addWidget(browse_);
  layout->addWidget(pathGroup);

  auto *form = new QFormLayout(information_);
  form->addRow(tr("Container:"), container_);
  form->addRow(tr("File Format Version:"), version_);
  form->addRow(tr("Size of HDD:"), size_);
  form->addRow(tr("Sector Per Track:"), sectors_);
  form->addRow(tr("Head:"), heads_);
  form->addRow(tr("Cylindar:"), cylinders_);
  layout->addWidget(information_);
  auto *chainLayout = new QVBoxLayout(chainGroup_);
  chainLayout->addWidget(makeNote(tr("This disk has more than one state: each row is one. "
                                     "Choose the one to open (the first is the newest)."),
                                  chainGroup_));
  chain_->setAccessibleName(tr("Snapshot chain"));
  chain_->setMaximumHeight(110);
  chainLayout->addWidget(chain_);
  chainGroup_->hide();
  layout->addWidget(chainGroup_);
  // What opening the image said (a truncated image, a parent that may not match, a lost
  // parent), shown whether or not the image is a chain.
  chainNote_->hide();
  layout->addWidget(chainNote_);
  layout->addStretch(1);
  connect(chain_, &QListWidget::currentRowChanged, this, &ImagePage::chooseLayer);

  extentType_->addItems({QStringLiteral("SPARSE"), QStringLiteral("FLAT")});
  extentType_->setAccessibleName(tr("Extent type"));
  extentType_->setCurrentIndex(0);
  connect(dynamic_, &QRadioButton::clicked, this, &ImagePage::dynamicClicked);
  connect(fixed_, &QRadioButton::clicked, this, &ImagePage::fixedClicked);
  connect(descriptor_, &QCheckBox::toggled, this, &ImagePage::descriptorToggled);
  connect(browse_, &QPushButton::clicked, this, &ImagePage::browse);
  showInformation(false);
  setNextEnabled(false);
  dynamicClicked();
}

void ImagePage::dynamicClicked() {
  dynamic_->setChecked(true);
  fixed_->setChecked(false);
  path_->clear();
  for (QWidget *w : std::initializer_list<QWidget *>{split_, descriptor_, extentType_, browse_,
                                                     path_}) {
    w->setEnabled(true);
  }
  descriptorToggled(descriptor_->isChecked());
}

void ImagePage::fixedClicked() {
  fixed_->setChecked(true);
  path_->clear();
  dynamic_->setChecked(false);
  split_->setChecked(false);
  descriptor_->setChecked(false);
  split_->setEnabled(false);
  descriptor_->setEnabled(false);
  extentType_->setEnabled(false);
  browse_->setEnabled(true);
  path_->setEnabled(true);
  showInformation(false);
}

void ImagePage::descriptorToggled(bool checked) {
  if (!dynamic_->isChecked()) {
    return;
  }
  if (checked) {
    split_->setChecked(false);
    split_->setEnabled(false);
    extentType_->setEnabled(false);
  } else {
    extentType_->setCurrentIndex(0);
    split_->setEnabled(true);
    extentType_->setEnabled(true);
  }
}

void ImagePage::browse() {
  const QString path = dialogs().openFile(this, tr("Choose the disk image"),
                                          QString::fromLatin1(kImageFileFilter));
  if (!path.isEmpty()) {
    chooseImage(path);
  }
}

void ImagePage::chooseImage(const QString &path) {
  setNextEnabled(true);
  if (path.isEmpty()) {
    return;
  }
  chosenPath_ = path;
  path_->setText(path);
  ImageChoice &chosen = context_.chosen;
  chosen.path = path.toStdString();
  chosen.reader = ReaderChoice{};
  if (fixed_->isChecked()) {
    // A fixed disk is a flat or raw file, read as it lies.
    chosen.reader.type = ImageType::Vmdk;
    chosen.reader.extentType = "FLAT";
    showInformation(false);
    return;
  }
  // The container is decided by the file's own magic; the VMDK options say how a VMDK's
  // extents are found.
  chosen.reader.type = ImageType::Auto;
  chosen.reader.split = split_->isChecked();
  chosen.reader.descriptor = descriptor_->isChecked();
  if (chosen.reader.split || chosen.reader.descriptor) {
    chosen.reader.type = ImageType::Vmdk;
    chosen.reader.extentType = extentType_->currentText().toStdString();
  }
  showChain();
  const std::optional<ImageInformation> info = readImageInformation(chosen.path);
  if (!info) {
    showInformation(false);
    return;
  }
  container_->setText(QString::fromStdString(info->container));
  version_->setText(QString::fromStdString(info->formatVersion));
  size_->setText(QString::fromStdString(info->sizeText));
  sectors_->setText(QString::fromStdString(info->sectorsPerTrack));
  heads_->setText(QString::fromStdString(info->heads));
  cylinders_->setText(QString::fromStdString(info->cylinders));
  showInformation(true);
}

void ImagePage::showChain() {
  const QSignalBlocker quiet(chain_);
  chain_->clear();
  states_.clear();
  chainGroup_->hide();
  ImageChoice &chosen = context_.chosen;
  for (int tries = 0; tries < 2; ++tries) {
    RecordingProgress progress;
    std::string error;
    const std::unique_ptr<readWriteInterface> disk =
        openReader(chosen.reader, chosen.path, progress, error);
    if (disk == nullptr) {
      // The chosen file's own parent is lost: the user may know where it went. (A parent named
      // by hand stands for the chosen file's parent only.)
      const std::string own = "cannot find the parent of " + chosen.path.filename().string() + ":";
      if (tries == 0 && error.starts_with(own)) {
        if (dialogs().message(this, QString::fromStdString(error) + "\n\n" +
                                        tr("Locate the parent file?"),
                              appTitle(), MessageIcon::Question,
                              MessageButtons::YesNo) == MessageAnswer::Yes) {
          const QString parent = dialogs().openFile(this, tr("Locate the parent file"),
                                                    QString::fromLatin1(kImageFileFilter));
          if (!parent.isEmpty()) {
            chosen.reader.parent = std::filesystem::path(parent.toStdString());
            continue;
          }
        }
      }
      chainNote_->setText(QString::fromStdString(error));
      chainNote_->show();
      chainGroup_->show();
      return;
    }
    for (const ChainLayer &layer : chainLayers(*disk)) {
      states_.push_back({layer.path, {}});
      chain_->addItem(tr("%1 — %2 — %3")
                          .arg(QString::fromStdString(layer.path.filename().string()),
                               QString::fromStdString(layer.container),
                               QString::fromStdString(layer.link)));
    }
    // A QCOW2 image's internal snapshots are states of the same file.
    if (const auto *qcow = dynamic_cast<const FileReadSeekQcow2 *>(disk.get());
        qcow != nullptr && !qcow->snapshots().empty()) {
      if (states_.empty()) {
        states_.push_back({chosen.path, {}});
        chain_->addItem(tr("%1 — the current state")
                            .arg(QString::fromStdString(chosen.path.filename().string())));
      }
      for (const Qcow2Snapshot &snap : qcow->snapshots()) {
        states_.push_back({chosen.path, snap.id});
        chain_->addItem(tr("snapshot %1 \"%2\" of %3 — taken %4")
                            .arg(QString::fromStdString(snap.id), QString::fromStdString(snap.name),
                                 QString::fromStdString(chosen.path.filename().string()),
                                 QString::fromStdString(isoUtcText(snap.dateSeconds))));
      }
    }
    QStringList warnings;
    for (const auto &m : progress.messages()) {
      warnings << QString::fromStdString(m.text);
    }
    chainNote_->setText(warnings.join('\n'));
    chainNote_->setVisible(!warnings.isEmpty());
    topParent_ = chosen.reader.parent;
    if (!states_.empty()) {
      chain_->setCurrentRow(0);
      chainGroup_->show();
    }
    return;
  }
}

void ImagePage::chooseLayer(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= states_.size()) {
    return;
  }
  // An older state is opened by opening its layer, which finds its own parents (a parent named
  // by hand belongs to the newest layer only), or by reading an internal snapshot.
  ImageChoice &chosen = context_.chosen;
  const State &state = states_[static_cast<std::size_t>(row)];
  chosen.path = state.path;
  chosen.reader.snapshot = state.snapshot;
  chosen.reader.parent = state.path == states_.front().path ? topParent_ : std::nullopt;
}

void ImagePage::showInformation(bool shown) {
  information_->setVisible(shown);
}

QString ImagePage::informationValue(const QString &label) const {
  const auto *form = static_cast<QFormLayout *>(information_->layout());
  for (int row = 0; row < form->rowCount(); ++row) {
    const auto *name = qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::LabelRole)->widget());
    if (name != nullptr && name->text() == label) {
      return qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::FieldRole)->widget())->text();
    }
  }
  return {};
}

WizardPage *ImagePage::createNext() {
  const QString typed = path_->text().trimmed();
  if (typed.isEmpty()) {
    inform(this, tr("Please browse vmdk File "));
    return nullptr;
  }
  // A path typed by hand is taken when it names a file, as if it had been browsed to.
  if (typed != chosenPath_) {
    if (!QFileInfo(typed).isFile()) {
      informNoCaption(this, tr("nothing selected..."));
      return nullptr;
    }
    chooseImage(typed);
  }
  return new ScanModePage(context_);
}

void ImagePage::dragEnterEvent(QDragEnterEvent *event) {
  if (event->mimeData()->hasUrls() && browse_->isEnabled()) {
    event->acceptProposedAction();
  }
}

void ImagePage::dropEvent(QDropEvent *event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (!urls.isEmpty() && urls.front().isLocalFile()) {
    chooseImage(urls.front().toLocalFile());
    event->acceptProposedAction();
  }
}

} // namespace quillon::ui
