// The signature editor driven through its real widgets under the offscreen platform: records
// typed in and saved one Save at a time, read back with the loaders' reader; the refusals of
// bad fields; Save without a file; and which existing files it adds to.
#include "carving/signature_file.h"
#include "core/progress.h"
#include "ui/app/dialog_service.h"
#include "ui/pages/signature_editor.h"
#include "ui/ui_support.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <array>

namespace quillon::ui {
namespace {

// Converts a Qt path with QFile::encodeName, the local 8-bit file name encoding, so that
// readSignatureFile, loadSignatureFile and the writer open the same file the editor was given as a
// QString.
std::filesystem::path fsPath(const QString &path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Reads the whole file, or returns an empty array when it cannot be opened; the bytes are compared
// before and after a save to show that a file was only appended to, or left as it was.
QByteArray contentsOf(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Builds a signature array the way the reader returns it: the given bytes first, and every later
// slot of the kMaxSignatureBytes array zero, so {0x49,0x44,0x33} fills slots 0 to 2 and leaves the
// rest 0.
template <std::size_t N>
std::array<std::uint8_t, kMaxSignatureBytes> sig(const std::uint8_t (&bytes)[N]) {
  std::array<std::uint8_t, kMaxSignatureBytes> out{};
  std::copy(bytes, bytes + N, out.begin());
  return out;
}

// One ScriptedDialogs serves every case and is reset in init, while dir_ is one temporary folder
// shared by all cases, so files made with inDir outlive the case that made them.
class SignatureEditorTest : public QObject {
  Q_OBJECT

private:
  // Installed as the dialog service in init, so each message box the editor raises is kept in
  // shown instead of being displayed.
  ScriptedDialogs dialogs_;
  QTemporaryDir dir_;

  QString inDir(const QString &name) const { return QDir(dir_.path()).filePath(name); }

  // Replaces a field's text as a user does: select all, then type.
  static void type(QLineEdit *edit, const QString &text) {
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    // keyClicks is skipped for an empty text, which leaves the field cleared; this is how typeMp3
    // empties the end signature and how refusal rows leave fields blank.
    if (!text.isEmpty()) {
      QTest::keyClicks(edit, text);
    }
  }

  // One click is one save attempt, and it reports success or refusal through a message box that
  // ScriptedDialogs keeps.
  static void save(SignatureEditor &editor) {
    QTest::mouseClick(editor.saveButton(), Qt::LeftButton);
  }

  // A PNG rule: start and end signatures, a category.
  static void typePng(SignatureEditor &e) {
    // The start offset and size fields are left untouched; in a fresh editor the read-back gives
    // start offset 0 and offsetToSize -1.
    type(e.extensionEdit(), "png");
    type(e.startSignatureEdit(), "0x89,0x50,0x4E,0x47");
    type(e.endSignatureEdit(), "0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82");
    type(e.categoryEdit(), "Pictures");
  }

  // An MP3 rule without an end signature: its size field, a header, skip and approximate sizes.
  static void typeMp3(SignatureEditor &e) {
    type(e.extensionEdit(), "mp3");
    // Tokens are read as hexadecimal even without 0x: "49,44,33" reads back as the bytes 0x49,
    // 0x44, 0x33.
    type(e.startSignatureEdit(), "49,44,33");
    type(e.startOffsetEdit(), "2");
    type(e.endSignatureEdit(), "");
    type(e.offsetToSizeEdit(), "6");
    type(e.bytesInSizeEdit(), "4");
    // Clicked only when unchecked, since a click on a checked box would clear it; the click lands
    // at x 8, half the box's height, on its left edge.
    if (!e.sizeIncludesHeaderBox()->isChecked()) {
      QTest::mouseClick(e.sizeIncludesHeaderBox(), Qt::LeftButton, {},
                        QPoint(8, e.sizeIncludesHeaderBox()->height() / 2));
    }
    type(e.headerSizeEdit(), "10");
    type(e.skipSizeEdit(), "2097152");
    type(e.approxSizeEdit(), "5000000");
    type(e.categoryEdit(), "Music");
  }

  // shown accumulates over a case, so count is the number of successful saves so far, for example
  // 2 after PNG and then MP3, and every message must be the saved notice.
  void verifySaved(std::size_t count) {
    QCOMPARE(dialogs_.shown.size(), count);
    for (const Shown &s : dialogs_.shown) {
      QCOMPARE(s.text, QString::fromLatin1(kRecordSavedText));
      QCOMPARE(s.caption, appTitle());
      QCOMPARE(s.icon, MessageIcon::Information);
    }
  }

  // Waits until the window is exposed so that key and mouse clicks reach laid-out widgets.
  void openEditor(SignatureEditor &editor) {
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
  }

private slots:
  // Stops the run at once when the temporary folder could not be made, since every case writes
  // into it.
  void initTestCase() { QVERIFY(dir_.isValid()); }

  void init() {
    // A fresh object empties shown and answers and clears file, so a browse returns an empty
    // string, as a cancelled dialog does.
    dialogs_ = ScriptedDialogs{};
    installDialogService(&dialogs_);
  }

  // Uninstalled after each case, so no later code reports messages into this object.
  void cleanup() { installDialogService(nullptr); }

  void twoRecordsIntoANewFile() {
    const QString file = inDir("new-signatures.txt");
    SignatureEditor editor;
    openEditor(editor);
    QCOMPARE(editor.windowTitle(), appTitle());
    QVERIFY(editor.isModal());

    type(editor.pathEdit(), file);
    typePng(editor);
    save(editor);
    verifySaved(1);
    typeMp3(editor);
    // Taken after the MP3 rule is typed and before it is saved; it returns true when
    // QUILLON_SCREENSHOTS is unset.
    QVERIFY(saveScreenshot(editor, "14-signature-editor"));
    save(editor);
    verifySaved(2);
    QVERIFY(editor.isVisible()); // Save keeps the dialog open
    QCOMPARE(editor.savedFile(), QFileInfo(file).absoluteFilePath());
    // Two saves give exactly two fixed-size records and nothing else.
    QCOMPARE(QFileInfo(file).size(), qint64{2 * kSignatureRecordSize});

    // Records come back in save order, with recordIndex counting 0 then 1.
    const SignatureFileContents read = readSignatureFile(fsPath(file), true);
    QCOMPARE(read.status, SignatureFileContents::Status::Ok);
    QCOMPARE(read.records.size(), std::size_t{2});
    const SignatureRecord &png = read.records[0];
    QVERIFY(png.extension == u"png");
    QCOMPARE(png.extensionLength, std::uint8_t{3});
    QCOMPARE(png.recordIndex, std::uint8_t{0});
    QCOMPARE(png.startLength, std::uint8_t{4});
    QVERIFY(png.startSignature == sig({0x89, 0x50, 0x4E, 0x47}));
    QCOMPARE(png.endLength, std::uint8_t{8});
    QVERIFY(png.endSignature == sig({0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
    QCOMPARE(png.startOffset, std::int16_t{0});
    QCOMPARE(png.offsetToSize, -1); // left empty
    QVERIFY(png.category == u"Pictures");

    const SignatureRecord &mp3 = read.records[1];
    QVERIFY(mp3.extension == u"mp3");
    QCOMPARE(mp3.recordIndex, std::uint8_t{1});
    QCOMPARE(mp3.startLength, std::uint8_t{3});
    QVERIFY(mp3.startSignature == sig({0x49, 0x44, 0x33}));
    QCOMPARE(mp3.endLength, std::uint8_t{0});
    QCOMPARE(mp3.startOffset, std::int16_t{2});
    QCOMPARE(mp3.offsetToSize, 6);
    QCOMPARE(mp3.bytesInSize, 4);
    QCOMPARE(mp3.headerSize, 10);
    QVERIFY(mp3.sizeIncludesHeader);
    QCOMPARE(mp3.skipSize, std::int64_t{2097152});
    QCOMPARE(mp3.approxSize, std::int64_t{5000000});
    QVERIFY(mp3.category == u"Music");

    // Both are rules the carving engine takes.
    std::unique_ptr<myJpg> engine;
    RecordingProgress progress;
    // engine starts empty, and an empty message list shows that loading reported nothing about
    // either record.
    QVERIFY(loadSignatureFile(engine, fsPath(file), progress));
    QVERIFY(progress.messages().empty());
  }

  // Each row types the extension, start signature and start offset, and expects exactly one
  // message; the second row shows that the extension is checked before the signature.
  void refusals_data() {
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("startOffset");
    QTest::addColumn<QString>("message");
    QTest::newRow("no extension") << ""
                                  << "FF,D8"
                                  << "" << kEmptyExtensionText;
    QTest::newRow("nothing at all: the extension is named first") << ""
                                                                  << ""
                                                                  << "" << kEmptyExtensionText;
    QTest::newRow("no start signature") << "jpg"
                                        << ""
                                        << "" << kEmptySignatureText;
    QTest::newRow("commas only") << "jpg"
                                 << ",,,"
                                 << "" << kEmptySignatureText;
    QTest::newRow("a token that is no byte") << "jpg"
                                             << "FF,D8,FFF"
                                             << ""
                                             << "'FFF' is not a hexadecimal byte (00 to FF) or *..";
    // Eleven tokens, one more than the ten-byte limit.
    QTest::newRow("eleven bytes") << "jpg"
                                  << "1,2,3,4,5,6,7,8,9,A,B"
                                  << ""
                                  << "a signature holds at most 10 bytes..";
    // 511 is one past the highest allowed offset of 510.
    QTest::newRow("signature past the first sector")
        << "jpg"
        << "FF,D8"
        << "511"
        << "the starting signature offset must be from 0 to 510..";
  }

  void refusals() {
    QFETCH(QString, extension);
    QFETCH(QString, start);
    QFETCH(QString, startOffset);
    QFETCH(QString, message);
    const QString file = inDir("refused.txt");
    // Removed first, because dir_ is shared; a missing file reports size 0, so the later size
    // check means nothing was written.
    QFile::remove(file);
    SignatureEditor editor;
    openEditor(editor);
    type(editor.pathEdit(), file);
    type(editor.extensionEdit(), extension);
    type(editor.startSignatureEdit(), start);
    type(editor.startOffsetEdit(), startOffset);
    save(editor);
    QCOMPARE(dialogs_.texts(), QStringList{message});
    QCOMPARE(dialogs_.shown.back().caption, appTitle());
    QCOMPARE(dialogs_.shown.back().icon, MessageIcon::Information);
    QCOMPARE(QFileInfo(file).size(), qint64{0}); // nothing written
    QVERIFY(editor.savedFile().isEmpty());
  }

  void saveWithoutAFile() {
    const QString chosen = inDir("chosen-then-cleared.txt");
    SignatureEditor editor;
    openEditor(editor);
    typePng(editor);
    save(editor);
    QCOMPARE(dialogs_.texts(), QStringList{kNoFileText});
    QCOMPARE(dialogs_.shown.back().caption, appTitle());
    QCOMPARE(dialogs_.shown.back().icon, MessageIcon::Information);

    // "..." cancelled: still no file.
    QTest::mouseClick(editor.browseButton(), Qt::LeftButton);
    // dialogs_.file is still empty after init, so this browse acts as a cancel.
    QVERIFY(editor.pathEdit()->text().isEmpty());
    save(editor);
    QCOMPARE(dialogs_.texts(), QStringList({kNoFileText, kNoFileText}));

    // A file chosen and then cleared from the path field is not written either.
    QVERIFY(QFile(chosen).open(QIODevice::WriteOnly));
    dialogs_.file = chosen;
    QTest::mouseClick(editor.browseButton(), Qt::LeftButton);
    QCOMPARE(editor.pathEdit()->text(), chosen);
    // The path field, not the last browse, decides where Save writes.
    editor.pathEdit()->clear();
    save(editor);
    QCOMPARE(dialogs_.shown.back().text, QString::fromLatin1(kNoFileText));
    QCOMPARE(QFileInfo(chosen).size(), qint64{0});

    // OK closes the dialog and writes nothing.
    type(editor.pathEdit(), chosen);
    // OK accepts the dialog without saving the typed rule, so the file stays at 0 bytes.
    QTest::mouseClick(editor.okButton(), Qt::LeftButton);
    QVERIFY(!editor.isVisible());
    QCOMPARE(editor.result(), int{QDialog::Accepted});
    QCOMPARE(QFileInfo(chosen).size(), qint64{0});
  }

  // "..." picks an existing file: a signature file gets the new records after its own; any other
  // file is left as it is, chosen or typed.
  void existingFiles() {
    const QString signatures = inDir("existing-signatures.txt");
    {
      // The block ends the writer's lifetime before the file's bytes are read, leaving one GIF
      // record on disk.
      SignatureFileWriter writer;
      RecordingProgress progress;
      SignatureFields fields;
      fields.extension = "gif";
      fields.startSignature = "47,49,46,38";
      fields.endSignature = "00,3B";
      QVERIFY(writer.chooseSignatureFile(fsPath(signatures), progress));
      QVERIFY(writer.appendSignatureRecord(fields, progress));
    }
    const QByteArray before = contentsOf(signatures);

    SignatureEditor editor;
    openEditor(editor);
    dialogs_.file = signatures;
    QTest::mouseClick(editor.browseButton(), Qt::LeftButton);
    QCOMPARE(editor.pathEdit()->text(), signatures);
    // Choosing a file that holds signature records raises no message.
    QVERIFY(dialogs_.shown.empty());
    QCOMPARE(dialogs_.lastFilter, QString::fromLatin1(kSignatureFileFilter));
    typePng(editor);
    save(editor);
    verifySaved(1);
    // The old bytes stay as a prefix, so the PNG record was appended rather than written over
    // them.
    QVERIFY(contentsOf(signatures).startsWith(before));
    const SignatureFileContents read = readSignatureFile(fsPath(signatures), true);
    QCOMPARE(read.records.size(), std::size_t{2});
    QVERIFY(read.records[0].extension == u"gif");
    QVERIFY(read.records[1].extension == u"png");
    // recordIndex continues from the records already in the file: one GIF before it gives 1.
    QCOMPARE(read.records[1].recordIndex, std::uint8_t{1});

    // A text file (and one of whole-record length that is still no signature file).
    const QByteArray notes(int{kSignatureRecordSize}, 'x');
    for (const QByteArray &bytes : {QByteArray("shopping list\n"), notes}) {
      const QString other = inDir("notes.txt");
      QFile out(other);
      QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
      out.write(bytes);
      out.close();
      dialogs_.shown.clear();
      dialogs_.file = other;
      QTest::mouseClick(editor.browseButton(), Qt::LeftButton);
      QCOMPARE(dialogs_.texts(), QStringList{kNotSignatureFileText});
      // Browse refuses the file with a message and leaves the path empty.
      QVERIFY(editor.pathEdit()->text().isEmpty());
      type(editor.pathEdit(), other);
      save(editor);
      // Typing the path past browse is refused by Save with the same message, and the file's bytes
      // stay unchanged.
      QCOMPARE(dialogs_.texts(), QStringList({kNotSignatureFileText, kNotSignatureFileText}));
      QCOMPARE(contentsOf(other), bytes);
    }

    // A folder cannot be a signature file.
    dialogs_.shown.clear();
    // The temporary folder's own path cannot be created as a file, so Save reports that.
    type(editor.pathEdit(), dir_.path());
    save(editor);
    QCOMPARE(dialogs_.texts(), QStringList{kFileNotCreatedText});
  }

  // Every control is named for assistive tools, and every field has its help beside it.
  void namesAndHelp() {
    SignatureEditor editor;
    openEditor(editor);
    // Covers every line edit and button, the help buttons included.
    for (const QWidget *w : editor.findChildren<QWidget *>()) {
      if (qobject_cast<const QLineEdit *>(w) || qobject_cast<const QAbstractButton *>(w)) {
        QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(w->metaObject()->className()));
      }
    }
    const QWidget *fields[] = {
        editor.extensionEdit(),         editor.startSignatureEdit(), editor.startOffsetEdit(),
        editor.endSignatureEdit(),      editor.offsetToSizeEdit(),   editor.bytesInSizeEdit(),
        editor.sizeIncludesHeaderBox(), editor.headerSizeEdit(),     editor.skipSizeEdit(),
        editor.approxSizeEdit(),        editor.categoryEdit()};
    // Each field must have a visible help button whose tooltip is non-empty and equals the field's
    // accessible description.
    for (const QWidget *field : fields) {
      const QToolButton *help = editor.helpButton(field);
      QVERIFY2(help != nullptr, qPrintable(field->accessibleName()));
      QVERIFY(help->isVisible());
      QVERIFY(!help->toolTip().isEmpty());
      QCOMPARE(field->accessibleDescription(), help->toolTip());
    }
  }
};

} // namespace
} // namespace quillon::ui

// QTEST_MAIN creates the application and runs each private slot as a case; the moc include is
// needed because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(quillon::ui::SignatureEditorTest)
#include "signature_editor_test.moc"
