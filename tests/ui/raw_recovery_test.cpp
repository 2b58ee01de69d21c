// The raw road: the volume list's RAW choice, carving with the default signatures and with two
// written by the signature editor, the category tree with each find's size and whether its end
// was found, its file list, the preview of a find, Save compared byte for byte with quillon-cli
// carve, carving the free space alone (a FAT32 volume with live and deleted files, and a volume
// without a file system), and Stop during the carving and during the advanced input page's
// candidate search.
#include "core/progress.h"
#include "session/wizard_rules.h"
#include "ui/app/dialog_service.h"
#include "ui/app/main_window.h"
#include "ui/app/wizard_context.h"
#include "ui/models/item_tree_model.h"
#include "ui/pages/advanced_input_page.h"
#include "ui/pages/raw_recovery_page.h"
#include "ui/pages/signature_editor.h"
#include "ui/ui_support.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/worker_bar.h"

#include "support/file_util.h"

#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <map>

namespace quillon::ui {
namespace {

QByteArray picture(const char *format) {
  QImage image(64, 48, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      image.setPixel(x, y, qRgb(4 * x, 5 * y, 255 - 3 * x));
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

class RawRecoveryTest : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<WizardContext> context_;
  std::unique_ptr<MainWindow> window_;
  ScriptedDialogs dialogs_;
  QTemporaryDir work_;
  QByteArray jpeg_ = picture("JPG");
  QByteArray png_ = picture("PNG");

  RawRecoveryPage *page() { return qobject_cast<RawRecoveryPage *>(window_->currentPage()); }

  // A volume of size bytes with the JPEG at sector 100, the PNG at sector 2000 and extra bytes
  // (at their sectors) for signatures of the test's own.
  QString volumeFile(const QString &name, qint64 size,
                     const std::map<qint64, QByteArray> &extra = {}) {
    const QString path = work_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(size)) {
      return {};
    }
    std::map<qint64, QByteArray> parts = extra;
    parts[100 * 512] = jpeg_;
    parts[2000 * 512] = png_;
    for (const auto &[at, bytes] : parts) {
      f.seek(at);
      f.write(bytes);
    }
    return path;
  }

  // The RAW road for a whole file: the volume list's custom settings with "RAW".
  void openRaw(const QString &image) {
    context_->chosen.path = image.toStdString();
    context_->chosen.reader = ReaderChoice{};
    std::string error;
    QVERIFY(context_->openChosenImage(error));
    const std::uint64_t sectors = static_cast<std::uint64_t>(QFileInfo(image).size()) / 512;
    const VolumeRecord listed = makeVolumeRecord("Unknown", 0, sectors);
    const VolumeListNext next =
        volumeListNext(&listed, CustomSettings{true, 0, sectors - 1, "RAW"}, sectors);
    QCOMPARE(next.go, VolumeListNext::Go::RawRecovery);
    window_->start(new RawRecoveryPage(*context_, next.volume));
    QVERIFY(page() != nullptr);
  }

  void parseAndWait() {
    QTest::mouseClick(page()->parseButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page()->worker().running() && page()->parseButton()->isEnabled(),
                             60000);
  }

  QModelIndex childNamed(const QModelIndex &parent, const QString &text) {
    ItemTreeModel *model = page()->treeModel();
    for (int r = 0; r < model->rowCount(parent); ++r) {
      // A category shows its count of finds: "Images (2)".
      const QString shown = model->index(r, 0, parent).data().toString().trimmed();
      if (shown == text || shown.startsWith(text + " (")) {
        return model->index(r, 0, parent);
      }
    }
    return {};
  }

  QString carveWithCli(const QString &image, const QString &name, const QStringList &extra) {
    const QString out = work_.filePath(name);
    QProcess cli;
    cli.start(QStringLiteral(QUILLON_CLI), QStringList{"carve", image, "--out", out} + extra);
    cli.waitForFinished(120000);
    return out;
  }

  QString saveTop(const QString &name) {
    const QModelIndex top = page()->treeModel()->index(0, 0);
    page()->treeView()->setCurrentIndex(top);
    const QString out = work_.filePath(name);
    QDir().mkpath(out);
    page()->outputField()->setText(out);
    dialogs_.answers = {MessageAnswer::Ok, MessageAnswer::No};
    QTest::mouseClick(page()->saveButton(), Qt::LeftButton);
    (void)QTest::qWaitFor([&] { return !page()->worker().running(); }, 60000);
    return out;
  }

private slots:
  void init() { openWalk(dialogs_, context_, window_, QSize(1000, 720)); }
  void cleanup() { closeWalk(dialogs_, context_, window_); }

  void carveWithTheDefaultSignaturesAndSave() {
    const QString image = volumeFile("pictures.img", 4 << 20);
    openRaw(image);
    QCOMPARE(page()->workerBar()->status(),
             QStringLiteral("Please select parse button to scan the default file."));
    QVERIFY(page()->loadDefaultItems()->isChecked());
    parseAndWait();
    QCOMPARE(page()->workerBar()->status(), QStringLiteral("Processing done"));
    QVERIFY(dialogs_.texts().contains("done.."));
    const QModelIndex top = page()->treeModel()->index(0, 0);
    QVERIFY(top.data().toString().startsWith("RAW RECOVERY"));
    const QModelIndex images = childNamed(top, "Images");
    QVERIFY(images.isValid());

    // Beside each find in the tree: its exact size, the pictures' ends having been found.
    ItemTreeModel *model = page()->treeModel();
    QCOMPARE(model->index(0, 1, images).data().toString(),
             QStringLiteral("%1 bytes, exact end").arg(jpeg_.size()));
    QCOMPARE(model->index(1, 1, images).data().toString(),
             QStringLiteral("%1 bytes, exact end").arg(png_.size()));
    page()->treeView()->expand(images);

    // A category's label lists its finds; a find shows in the preview.
    page()->treeView()->setCurrentIndex(images);
    emit page()->treeView()->clicked(images);
    QListWidget *list = page()->fileList();
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QStringLiteral("51200 .jpg"));
    QCOMPARE(list->item(1)->text(), QStringLiteral("1024000 .png"));
    list->setCurrentRow(1);
    QTRY_COMPARE(page()->preview()->shownKind(), PreviewKind::Image);
    QCOMPARE(page()->preview()->shownImageSize(), QSize(64, 48));
    QVERIFY(saveScreenshot(*window_, "13-raw-recovery-page"));

    const auto saved = filesBelow(saveTop("gui"));
    QVERIFY(dialogs_.texts().contains("Saving process done"));
    const auto cli = filesBelow(carveWithCli(image, "cli", {}));
    QCOMPARE(saved.size(), cli.size());
    QVERIFY(sameBytes(saved, cli));
    // Each carved picture is the picture that was put on the volume.
    QCOMPARE(saved.at("Images/51200 .jpg").bytes, jpeg_);
    QCOMPARE(saved.at("Images/1024000 .png").bytes, png_);
  }

  void freeSpaceOnlyLeavesTheLiveFiles() {
    QVERIFY(test::extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "carve_free.tar.xz",
                                 work_.path().toStdString()));
    openRaw(work_.filePath("fat32.img"));
    QCheckBox *freeOnly = page()->freeSpaceOnly();
    QVERIFY(!freeOnly->isChecked());
    QTest::mouseClick(freeOnly, Qt::LeftButton, {}, QPoint(8, freeOnly->height() / 2));
    QVERIFY(freeOnly->isChecked());
    parseAndWait();
    // The four deleted files, and none of the four the volume still lists.
    std::vector<std::uint64_t> sizes;
    for (const CarvingResult &r : page()->raw().engine->results) {
      QVERIFY(r.validated);
      sizes.push_back(r.size);
    }
    std::vector<std::uint64_t> deleted;
    for (const char *name : {"gone1.jpg", "gone2.png", "gone3.gif", "gone4.zip"}) {
      deleted.push_back(
          static_cast<std::uint64_t>(QFileInfo(work_.filePath("files/") + name).size()));
    }
    std::sort(sizes.begin(), sizes.end());
    std::sort(deleted.begin(), deleted.end());
    QCOMPARE(sizes, deleted);
    QVERIFY(!dialogs_.texts().join("\n").contains("cannot be read"));
    const QModelIndex images = childNamed(page()->treeModel()->index(0, 0), "Images");
    page()->treeView()->expand(images);
    page()->treeView()->setCurrentIndex(images);
    emit page()->treeView()->clicked(images);
    page()->fileList()->setCurrentRow(0);
    QTRY_COMPARE(page()->preview()->shownKind(), PreviewKind::Image);
    QVERIFY(saveScreenshot(*window_, "17-raw-recovery-free-space"));

    // A volume without a file system: said so, and all of it is carved.
    openRaw(volumeFile("plain.img", 2 << 20));
    QTest::mouseClick(page()->freeSpaceOnly(), Qt::LeftButton, {},
                      QPoint(8, page()->freeSpaceOnly()->height() / 2));
    parseAndWait();
    QVERIFY(dialogs_.texts().contains(
        "warning: The file system of this volume cannot be read (no file system that can be read "
        "starts it), so all of it is carved."));
    QCOMPARE(page()->raw().engine->results.size(), std::size_t{2});
  }

  void signaturesWrittenByTheEditorAreFound() {
    // Two formats of the test's own, at sector starts 300 and 400.
    const QByteArray qln = QByteArray("QLN!") + QByteArray(600, 'q');
    QByteArray qlnEnd = QByteArray("!NLQ");
    const QByteArray xyz = QByteArray("XYZ\x01", 4) + QByteArray(100, 'x');
    const QString image =
        volumeFile("own.img", 1 << 20, {{300 * 512, qln}, {302 * 512, qlnEnd}, {400 * 512, xyz}});
    openRaw(image);
    QTest::mouseClick(page()->settingButton(), Qt::LeftButton);
    SignatureEditor *editor = page()->editor();
    QVERIFY(editor != nullptr);
    QTRY_VERIFY(editor->isVisible());
    const QString file = work_.filePath("own-signatures.txt");
    const auto type = [](QLineEdit *edit, const QString &text) {
      edit->clear();
      QTest::keyClicks(edit, text);
    };
    type(editor->pathEdit(), file);
    type(editor->extensionEdit(), "qln");
    type(editor->startSignatureEdit(), "0x51,0x4C,0x4E,0x21");
    type(editor->endSignatureEdit(), "0x21,0x4E,0x4C,0x51");
    type(editor->approxSizeEdit(), "4096");
    type(editor->categoryEdit(), "Own");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    type(editor->extensionEdit(), "xyz");
    type(editor->startSignatureEdit(), "58,59,5A,01");
    type(editor->endSignatureEdit(), "");
    type(editor->approxSizeEdit(), "104");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    QCOMPARE(QFileInfo(file).size(), qint64{2 * 173});
    QTest::mouseClick(editor->okButton(), Qt::LeftButton);
    QTRY_VERIFY(!editor->isVisible());

    // Only the editor's file: the default signatures are left out.
    QTest::mouseClick(page()->loadDefaultItems(), Qt::LeftButton, {},
                      QPoint(8, page()->loadDefaultItems()->height() / 2));
    QVERIFY(!page()->loadDefaultItems()->isChecked());
    page()->pathField()->setText(file);
    parseAndWait();
    const QModelIndex own = childNamed(page()->treeModel()->index(0, 0), "Own");
    QVERIFY(own.isValid());
    const auto saved = filesBelow(saveTop("own-gui"));
    const auto cli =
        filesBelow(carveWithCli(image, "own-cli", {"--no-default", "--signatures", file}));
    QVERIFY(!cli.empty());
    QVERIFY(sameBytes(saved, cli));
    QStringList names;
    for (const auto &[name, bytes] : saved) {
      names << name;
    }
    // A find closed by its end signature is named by the end's offset, as the engine names it.
    QVERIFY2(saved.count("Own/154624 .qln") == 1, qPrintable(names.join(", ")));
    QVERIFY(saved.at("Own/154624 .qln").bytes.startsWith(qln));
    QCOMPARE(saved.at("Own/204800 .xyz").bytes, xyz);
  }

  void stopEndsTheCarving() {
    // A picture in the last MiB of 2 GiB: a carve stopped early never reaches it.
    constexpr qint64 kSize = 2LL << 30;
    constexpr qint64 kLast = kSize - (1 << 20);
    const QString image = volumeFile("large.img", kSize, {{kLast, png_}});
    openRaw(image);
    QTest::mouseClick(page()->parseButton(), Qt::LeftButton);
    QTRY_VERIFY(page()->worker().running());
    QTest::mouseClick(page()->workerBar()->stopButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page()->worker().running(), 60000);
    QCOMPARE(page()->workerBar()->status(), QStringLiteral("Processing done"));
    QVERIFY(page()->parseButton()->isEnabled());
    const auto &results = page()->raw().engine->results;
    QVERIFY(std::none_of(results.begin(), results.end(),
                         [](const CarvingResult &r) { return r.start == kLast; }));
  }

  void stopEndsTheCandidateSearch() {
    // An NTFS volume of 3 GiB that holds nothing: the MFT search reads all of it unless stopped.
    const QString image = work_.filePath("empty-ntfs.img");
    {
      QFile f(image);
      QVERIFY(f.open(QIODevice::WriteOnly));
      QVERIFY(f.resize(3LL << 30));
    }
    context_->chosen.path = image.toStdString();
    std::string error;
    QVERIFY(context_->openChosenImage(error));
    window_->start(new AdvancedInputPage(*context_, makeVolumeRecord("NTFS", 0, (3ULL << 30) / 512),
                                         3, false));
    auto *advanced = qobject_cast<AdvancedInputPage *>(window_->currentPage());
    QTRY_VERIFY(advanced->worker().running());
    QTest::mouseClick(advanced->workerBar()->stopButton(), Qt::LeftButton);
    QCOMPARE(advanced->workerBar()->status(), QStringLiteral("stop button pressed"));
    QTRY_VERIFY_WITH_TIMEOUT(!advanced->worker().running(), 60000);
    // Nothing found: said plainly, and Next stays disabled.
    QVERIFY(dialogs_.texts().contains(kNoCandidatesText));
    QVERIFY(!window_->nextButton()->isEnabled());
  }
};

} // namespace
} // namespace quillon::ui

QTEST_MAIN(quillon::ui::RawRecoveryTest)
#include "raw_recovery_test.moc"
