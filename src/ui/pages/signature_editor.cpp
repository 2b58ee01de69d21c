// The signature editor dialog.
#include "ui/pages/signature_editor.h"

#include "ui/app/dialog_service.h"
#include "ui/app/gui_progress.h"
#include "ui/widgets/icons.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace quillon::ui {
namespace {

// The fields in the order they are shown, each with the help text of its "?" button.
struct FieldText {
  // Each label is both the row's visible text and, once nameOf strips the colon, the accessible
  // name of its widget and of its help button.
  const char *label;
  // One text serves three places: the "?" tooltip, the field's accessible description and the
  // popup shown when "?" is clicked.
  const char *help;
};

// Entry i describes widget i of fieldWidgets in the constructor, so both lists must keep the same
// order; the static_assert there only compares their lengths. Entry 6 is the check box, whose
// label becomes the box's own text instead of a form label.
constexpr FieldText kFieldTexts[] = {
    {"File Extention :", "Enter file extention .\n Example 'jpg','mp3','avi',..etc.\n Do not put a "
                         "dot(.) before extention(i.e .mp3)"},
    {"Starting Signature :", "here enter the file signature that happens to be in the starting of "
                             "the file.\n example 0x89,0x50,0x4E,0x47  for png File"},
    {"Starting Signature Offset:", "Here enter offset of starting signature in File.Value should "
                                   "be less than 512.By default its zero."},
    {"Ending Signature :", "here enter the file signature that happens to be in the end of the "
                           "file.\n Example 0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82 for png "
                           "File.\n its optional Field .you can leave it if you dont know ."},
    {"Offset to Size Byte :",
     "if  the size of file is given in the header and you know its offset please enter that offset "
     "here.\n its optional Field .you can leave it if you don't know."},
    {"Number Of Bytes In Size :",
     "if  you know how many bytes represents size please enter that number of bytes  here.\n its "
     "optional Field .you can leave it ifyou  don't know."},
    {"Size includes header size",
     "check this checkbox if the size alkso includes the header size else leave it.\n its optional "
     "Field .you can leave it if you don't know."},
    {"Header size :", "please enter the header size in bytes here.\n its optional Field .you can "
                      "leave it if you don't know."},
    {"Size_to_skip_WhileParsing :",
     "when we find the file signature you mentioned  above we can skip further file scanning by an "
     "amount you enter here.\n For example mp3 are generally greater then 2 mb .so you can enter "
     "2097152 bytes here.\n its optional Field .you can leave it ."},
    {"Approx file size :",
     "Enter approx file size here.\n its optional Field .you can leave it if you don't know."},
    {"Put Under Category :", "Enter the name of category you want to put these files under"},
};

// A field's accessible name: its label without the trailing colon.
QString nameOf(const char *label) {
  // Trimming first lets the colon be found when spaces trail the label; "Size includes header
  // size" has no colon and is kept whole.
  QString name = QString::fromUtf8(label).trimmed();
  if (name.endsWith(':')) {
    name.chop(1);
  }
  // The second trim drops the space left before a chopped colon: "File Extention :" becomes "File
  // Extention " and then "File Extention".
  return name.trimmed();
}

// Each edit is a child of the dialog, so Qt deletes it with the dialog; the default empty
// placeholder shows nothing.
QLineEdit *makeEdit(QWidget *parent, const QString &placeholder = QString()) {
  auto *edit = new QLineEdit(parent);
  edit->setPlaceholderText(placeholder);
  return edit;
}

// Goes through Qt's local file-name encoding, the same one QFile::decodeName reverses in
// saveRecord, so the writer's path round-trips to the text the user sees.
std::filesystem::path localPath(const QString &path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}


} // namespace

// sizeIncludesHeader_ takes its text from kFieldTexts[6], so the check box's row needs no separate
// label.
SignatureEditor::SignatureEditor(QWidget *parent)
    : QDialog(parent), extension_(makeEdit(this, tr("e.g. jpg"))),
      startSignature_(makeEdit(this, tr("e.g. 0xFF,0xD8,0xFF"))), startOffset_(makeEdit(this, "0")),
      endSignature_(makeEdit(this, tr("optional, e.g. 0xFF,0xD9"))),
      offsetToSize_(makeEdit(this, tr("optional"))), bytesInSize_(makeEdit(this, tr("optional"))),
      sizeIncludesHeader_(new QCheckBox(QString::fromUtf8(kFieldTexts[6].label), this)),
      headerSize_(makeEdit(this, tr("optional"))), skipSize_(makeEdit(this, tr("optional"))),
      approxSize_(makeEdit(this, tr("optional"))), category_(makeEdit(this)), path_(makeEdit(this)),
      browse_(makeButton(QStringLiteral("..."), "browse", this,
                         tr("Choose the signature file to save the entries in"))),
      save_(makeButton(tr("Save"), "save", this,
                       tr("Add the signature above to the signature file"))),
      progress_(new GuiProgress(this)) {
  setWindowTitle(appTitle());
  setModal(true);
  // Set before any writer call can report through the progress object.
  progress_->setDialogParent(this);

  QWidget *const fieldWidgets[] = {extension_,          startSignature_, startOffset_,
                                   endSignature_,       offsetToSize_,   bytesInSize_,
                                   sizeIncludesHeader_, headerSize_,     skipSize_,
                                   approxSize_,         category_};
  // Adding a widget to one list but not the other fails at compile time; two entries swapped in
  // place would still compile.
  static_assert(std::size(kFieldTexts) == std::size(fieldWidgets));

  auto *layout = new QVBoxLayout(this);
  auto *form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  for (std::size_t i = 0; i < std::size(kFieldTexts); ++i) {
    QWidget *field = fieldWidgets[i];
    const QString name = nameOf(kFieldTexts[i].label);
    const QString help = QString::fromUtf8(kFieldTexts[i].help);
    field->setAccessibleName(name);
    field->setAccessibleDescription(help);

    auto *helpButton = new QToolButton(this);
    helpButton->setText(QStringLiteral("?"));
    helpButton->setToolTip(help);
    helpButton->setAccessibleName(tr("Help: %1").arg(name));
    helpButton->setAccessibleDescription(help);
    // Without focus the "?" buttons stay out of the Tab order, so Tab goes from field to field.
    helpButton->setFocusPolicy(Qt::NoFocus);
    // A click shows the help at once, for those who do not wait for the tooltip.
    connect(helpButton, &QToolButton::clicked, this, [helpButton, help] {
      // The bottom-left corner of the button, mapped to screen coordinates, puts the text just
      // below it.
      QToolTip::showText(helpButton->mapToGlobal(QPoint(0, helpButton->height())), help,
                         helpButton);
    });
    // helpButton() answers from this map; widgets never added here, such as path_, give nullptr.
    helps_.insert(field, helpButton);

    auto *row = new QHBoxLayout;
    row->addWidget(field, 1);
    row->addWidget(helpButton);
    // The check box already shows its text, so its row gets an empty label instead of a repeated
    // one.
    if (field == sizeIncludesHeader_) {
      form->addRow(QString(), row);
    } else {
      auto *label = new QLabel(QString::fromUtf8(kFieldTexts[i].label), this);
      // The buddy ties the label to its field, so the field is the one the label names.
      label->setBuddy(field);
      form->addRow(label, row);
    }
  }
  layout->addLayout(form);

  auto *fileGroup = new QGroupBox(tr("Select Path to Save Entries"), this);
  auto *fileLayout = new QHBoxLayout(fileGroup);
  path_->setAccessibleName(tr("Signature file"));
  path_->setPlaceholderText(tr("Choose a signature file with ..., or type the path of a new one"));
  // The whole path, where the field is too narrow to show it.
  connect(path_, &QLineEdit::textChanged, path_, &QLineEdit::setToolTip);
  fileLayout->addWidget(path_, 1);
  fileLayout->addWidget(browse_);
  fileLayout->addWidget(save_);
  layout->addWidget(fileGroup);

  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  cancel_ = buttons->button(QDialogButtonBox::Cancel);
  ok_->setAccessibleName(ok_->text());
  cancel_->setAccessibleName(cancel_->text());
  layout->addWidget(buttons);

  // Enter in a field saves the record rather than closing the dialog with the typing unsaved.
  for (QPushButton *b : {browse_, ok_, cancel_}) {
    // Push buttons in a dialog are auto-default, so the focused one would take Enter; with these
    // three turned off, Enter reaches save_, the dialog's default.
    b->setAutoDefault(false);
  }
  save_->setDefault(true);

  // Both accept and reject end in done(), which closes the signature file.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(browse_, &QPushButton::clicked, this, &SignatureEditor::browse);
  connect(save_, &QPushButton::clicked, this, &SignatureEditor::saveRecord);
  setMinimumWidth(640);
}

SignatureFields SignatureEditor::fields() const {
  SignatureFields f;
  // Only the extension is trimmed; every other text is passed on exactly as typed.
  f.extension = extension_->text().trimmed().toStdString();
  f.startSignature = startSignature_->text().toStdString();
  f.startOffset = startOffset_->text().toStdString();
  f.endSignature = endSignature_->text().toStdString();
  f.offsetToSize = offsetToSize_->text().toStdString();
  f.bytesInSize = bytesInSize_->text().toStdString();
  f.sizeIncludesHeader = sizeIncludesHeader_->isChecked();
  f.headerSize = headerSize_->text().toStdString();
  f.skipSize = skipSize_->text().toStdString();
  f.approxSize = approxSize_->text().toStdString();
  f.category = category_->text().toStdString();
  return f;
}

QToolButton *SignatureEditor::helpButton(const QWidget *field) const {
  return helps_.value(field, nullptr);
}

// OK, Cancel, Escape and closing the window all reach done(), so the file is released whichever
// way the dialog ends.
void SignatureEditor::done(int result) {
  writer_.close();
  QDialog::done(result);
}

void SignatureEditor::browse() {
  const QString chosen =
      dialogs().openFile(this, tr("Select Path to Save Entries"), kSignatureFileFilter);
  // An empty result means the file dialog was cancelled; the typed path is then left alone.
  if (chosen.isEmpty()) {
    return;
  }
  path_->setText(chosen);
  if (!openFile(chosen)) {
    // A refused file is cleared from the field, so a later Save goes down the empty-path branch
    // instead of retrying it.
    path_->clear();
  }
}

void SignatureEditor::saveRecord() {
  // A path of only spaces counts as empty.
  const QString typed = path_->text().trimmed();
  if (typed.isEmpty()) {
    // Without a file the writer says so.
    writer_.close();
  } else if (!openFile(typed)) {
    // Nothing is appended when the typed file cannot be opened.
    return;
  }
  // savedFile_ changes only on success, so a failed Save keeps the last file that was written.
  if (writer_.appendSignatureRecord(fields(), *progress_)) {
    savedFile_ = QFile::decodeName(writer_.path().c_str());
  }
}

bool SignatureEditor::openFile(const QString &path) {
  const QFileInfo info(path);
  // Comparing absolute paths makes a relative path and its absolute form match, so typing either
  // reuses the open writer.
  const std::filesystem::path file = localPath(info.absoluteFilePath());
  // Repeated Saves to the same file keep one open writer instead of reopening it for each record.
  if (writer_.isOpen() && writer_.path() == file) {
    return true;
  }
  // Closing first means the writer holds at most one file, even when the new open fails.
  writer_.close();
  return writer_.openForAdding(file, *progress_);
}

} // namespace quillon::ui
