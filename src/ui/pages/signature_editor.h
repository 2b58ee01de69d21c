// The signature editor: a modal dialog whose fields describe one file type (extension, starting
// and ending signatures, where its size is kept) and whose Save appends that description as one
// record to a signature file. The raw recovery page opens it from its Setting button.
#pragma once

#include "carving/signature_file.h"

#include <QDialog>
#include <QHash>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace quillon::ui {

class GuiProgress;

// The filter of the "..." file dialog.
inline constexpr char kSignatureFileFilter[] = "Signature files (*.txt);;All files (*)";

class SignatureEditor final : public QDialog {
  Q_OBJECT
public:
  explicit SignatureEditor(QWidget *parent = nullptr);

  // The texts of the fields as the engine reads them.
  [[nodiscard]] SignatureFields fields() const;
  // The file the last successful Save wrote to (empty when nothing was saved), so the caller can
  // point its own path field at it.
  [[nodiscard]] QString savedFile() const { return savedFile_; }

  [[nodiscard]] QLineEdit *extensionEdit() const { return extension_; }
  [[nodiscard]] QLineEdit *startSignatureEdit() const { return startSignature_; }
  [[nodiscard]] QLineEdit *startOffsetEdit() const { return startOffset_; }
  [[nodiscard]] QLineEdit *endSignatureEdit() const { return endSignature_; }
  [[nodiscard]] QLineEdit *offsetToSizeEdit() const { return offsetToSize_; }
  [[nodiscard]] QLineEdit *bytesInSizeEdit() const { return bytesInSize_; }
  [[nodiscard]] QCheckBox *sizeIncludesHeaderBox() const { return sizeIncludesHeader_; }
  [[nodiscard]] QLineEdit *headerSizeEdit() const { return headerSize_; }
  [[nodiscard]] QLineEdit *skipSizeEdit() const { return skipSize_; }
  [[nodiscard]] QLineEdit *approxSizeEdit() const { return approxSize_; }
  [[nodiscard]] QLineEdit *categoryEdit() const { return category_; }
  [[nodiscard]] QLineEdit *pathEdit() const { return path_; }
  [[nodiscard]] QPushButton *browseButton() const { return browse_; }
  [[nodiscard]] QPushButton *saveButton() const { return save_; }
  [[nodiscard]] QPushButton *okButton() const { return ok_; }
  [[nodiscard]] QPushButton *cancelButton() const { return cancel_; }
  // The "?" button beside field (one of the widgets above); nullptr for a widget without help.
  [[nodiscard]] QToolButton *helpButton(const QWidget *field) const;

  // Closing the dialog, whichever way, closes the signature file.
  void done(int result) override;

private:
  void browse();
  void saveRecord();
  // Opens path to add records to; an existing file must be a signature file.
  bool openFile(const QString &path);

  QLineEdit *extension_;
  QLineEdit *startSignature_;
  QLineEdit *startOffset_;
  QLineEdit *endSignature_;
  QLineEdit *offsetToSize_;
  QLineEdit *bytesInSize_;
  QCheckBox *sizeIncludesHeader_;
  QLineEdit *headerSize_;
  QLineEdit *skipSize_;
  QLineEdit *approxSize_;
  QLineEdit *category_;
  QLineEdit *path_;
  QPushButton *browse_;
  QPushButton *save_;
  QPushButton *ok_ = nullptr;
  QPushButton *cancel_ = nullptr;
  QHash<const QWidget *, QToolButton *> helps_;
  GuiProgress *progress_;
  SignatureFileWriter writer_;
  QString savedFile_;
};

} // namespace quillon::ui
