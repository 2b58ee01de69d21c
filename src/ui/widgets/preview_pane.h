// PreviewPane: the preview under the scan page's file list. It shows the selected file's first
// bytes as an image, as text or as a hex dump, as classifyPreview decides, under a heading with
// the file's name, size and encoding or image size; or a plain message instead.
#pragma once

#include "browse/preview.h"

#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;

namespace quillon::ui {

class PreviewPane final : public QWidget {
  Q_OBJECT
public:
  explicit PreviewPane(QWidget *parent = nullptr);

  // Shows the preview of a file: bytes are its first bytes (at most kPreviewLimit), fileSize the
  // whole file's size, name the heading's name.
  void showFile(const QString &name, const std::vector<std::uint8_t> &bytes,
                std::uint64_t fileSize);
  // Shows a plain message instead of a file.
  void showMessage(const QString &text);
  // Back to the idle message.
  void clear();

  // What is shown, for tests.
  [[nodiscard]] PreviewKind shownKind() const { return kind_; }
  // The text, hex dump or message shown (empty for an image).
  [[nodiscard]] QString shownText() const;
  // The decoded image's own size, not the size it is drawn at.
  [[nodiscard]] QSize shownImageSize() const { return imageSize_; }
  [[nodiscard]] QString headingText() const { return heading_; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  bool showImage(const std::vector<std::uint8_t> &bytes, QString &description);
  void showData(const PreviewContent &content, std::size_t readBytes, const QString &headingStart,
                const QString &note);
  void setHeading(const QString &text);
  void fitImage();
  void fitHeading();

  QLabel *headingLabel_;
  QStackedWidget *stack_;
  QLabel *imageLabel_;
  QPlainTextEdit *textView_;
  QPlainTextEdit *hexView_;
  QLabel *messageLabel_;

  PreviewKind kind_ = PreviewKind::Empty;
  QString heading_;
  QPixmap image_; // the decoded image at its own size; imageLabel_ shows it fitted
  QSize imageSize_;
};

} // namespace quillon::ui
