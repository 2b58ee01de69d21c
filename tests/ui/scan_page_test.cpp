// The scan page driven through its real widgets under the offscreen platform: scans of every
// file system the engine reads, folders grown by opening them, check boxes in the tree and the
// list, sorting and filtering, preview, search, Pause/Resume/Stop, and saves whose files are
// compared byte for byte (and by modification time) with what quillon-cli saves.
#include "core/progress.h"
#include "session/session.h"
#include "session/wizard_rules.h"
#include "support/fat_builder.h"
#include "support/file_util.h"
#include "ui/app/dialog_service.h"
#include "ui/app/main_window.h"
#include "ui/app/wizard_context.h"
#include "ui/models/file_list_model.h"
#include "ui/models/item_tree_model.h"
#include "ui/pages/advanced_input_page.h"
#include "ui/pages/image_page.h"
#include "ui/pages/recovery_mode_page.h"
#include "ui/pages/scan_mode_page.h"
#include "ui/pages/scan_page.h"
#include "ui/pages/volume_list_page.h"
#include "ui/ui_support.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/worker_bar.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <map>

namespace quillon::ui {
namespace {

const QString kSample = QStringLiteral(QUILLON_SOURCE_DIR "/samples/sample.vmdk");

class ScanPageTest : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<WizardContext> context_;
  std::unique_ptr<MainWindow> window_;
  ScriptedDialogs dialogs_;
  QTemporaryDir work_;

  ScanPage *page() { return qobject_cast<ScanPage *>(window_->currentPage()); }

  void screenshot(const QString &name) { QVERIFY(saveScreenshot(*window_, name)); }

  // Opens image and shows the scan page of volume in mode, with the scan ended.
  bool openScan(const QString &image, const VolumeRecord &volume, ScanMode mode) {
    context_->chosen.path = image.toStdString();
    context_->chosen.reader = ReaderChoice{};
    std::string error;
    if (!context_->openChosenImage(error)) {
      qWarning("%s", error.c_str());
      return false;
    }
    ScanOptions options;
    options.mode = mode;
    window_->start(new ScanPage(*context_, volume, options));
    return QTest::qWaitFor([&] { return page()->outcome().has_value() && !page()->busy(); }, 60000);
  }

  // The model index of the item with this text below parent, growing parent first.
  QModelIndex child(const QModelIndex &parent, const QString &text) {
    ItemTreeModel *model = page()->treeModel();
    page()->treeView()->expand(parent);
    for (int r = 0; r < model->rowCount(parent); ++r) {
      const QModelIndex i = model->index(r, 0, parent);
      if (i.data().toString() == text) {
        return i;
      }
    }
    return {};
  }

  QModelIndex rootIndex() { return page()->treeModel()->index(0, 0); }

  // Ticks an item's box the way a keyboard user does: select it, press Space.
  void toggle(QTreeView *view, const QModelIndex &index) {
    view->setCurrentIndex(index);
    QTest::keyClick(view->viewport(), Qt::Key_Space);
  }

  void clickLabel(QTreeView *view, const QModelIndex &index) {
    view->scrollTo(index);
    const QRect rect = view->visualRect(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      QPoint(rect.right() - 4, rect.center().y()));
  }

  // Saves what is checked into a new folder through the Save button; returns the folder.
  QString saveChecked(const QString &name) {
    const QString out = work_.filePath(name);
    QDir().mkpath(out);
    page()->outputField()->setText(out);
    dialogs_.answers = {MessageAnswer::Yes, MessageAnswer::Ok, MessageAnswer::No};
    QTest::mouseClick(page()->saveButton(), Qt::LeftButton);
    (void)QTest::qWaitFor([&] { return !page()->busy(); }, 60000);
    return out;
  }

  // What quillon-cli saves with these arguments, into a new folder.
  QString cliSave(const QString &name, const QStringList &args) {
    const QString out = work_.filePath(name);
    QDir().mkpath(out);
    QProcess cli;
    cli.start(QStringLiteral(QUILLON_CLI), QStringList{"save"} + args + QStringList{"--out", out});
    cli.waitForFinished(120000);
    if (cli.exitCode() != 0) {
      qWarning("%s", cli.readAllStandardError().constData());
    }
    return out;
  }

  // Checks ROOT on the scan page that has ended its scan, saves, and compares every file with
  // the command line's save.
  void rootSavedAsTheCommandLineSaves(const QStringList &cliArgs, const QString &tag) {
    QVERIFY(page()->outcome()->listed);
    toggle(page()->treeView(), rootIndex());
    QCOMPARE(rootIndex().data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    const qint64 began = QDateTime::currentSecsSinceEpoch() - 1;
    const QString gui = saveChecked("gui-" + tag);
    const QString cli = cliSave("cli-" + tag, cliArgs);
    const auto saved = filesBelow(gui);
    const auto expected = filesBelow(cli);
    QVERIFY(!expected.empty());
    QCOMPARE(saved.size(), expected.size());
    for (const auto &[path, file] : expected) {
      const auto it = saved.find(path);
      QVERIFY2(it != saved.end(), qPrintable(path));
      QVERIFY2(it->second.bytes == file.bytes, qPrintable(path));
      // A file whose volume records no time (the deep mode's $MFT) keeps the time it was
      // written, which differs between the two saves; every other time is the volume's.
      if (file.modified < began || it->second.modified < began) {
        QCOMPARE(it->second.modified, file.modified);
      }
    }
  }

  // Scans, checks ROOT, saves, and compares every file with the command line's save.
  void saveAllMatchesTheCommandLine(const QString &image, const VolumeRecord &volume, ScanMode mode,
                                    const QStringList &cliArgs, const QString &tag) {
    QVERIFY(openScan(image, volume, mode));
    rootSavedAsTheCommandLineSaves(cliArgs, tag);
  }

  // The advanced road from the recovery-mode page: the candidates are searched, the first of
  // each list is taken unless told otherwise, and Next opens the scan page.
  AdvancedInputPage *openAdvanced(const QString &image, const VolumeRecord &volume) {
    context_->chosen.path = image.toStdString();
    context_->chosen.reader = ReaderChoice{};
    std::string error;
    if (!context_->openChosenImage(error)) {
      return nullptr;
    }
    window_->start(new RecoveryModePage(*context_, volume));
    auto *modes = qobject_cast<RecoveryModePage *>(window_->currentPage());
    QTest::mouseClick(modes->advanced(), Qt::LeftButton, {},
                      QPoint(8, modes->advanced()->height() / 2));
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    auto *advanced = qobject_cast<AdvancedInputPage *>(window_->currentPage());
    if (advanced != nullptr) {
      (void)QTest::qWaitFor(
          [&] { return advanced->outcome().has_value() && !advanced->worker().running(); }, 60000);
    }
    return advanced;
  }

  // A copy of a fixture volume whose first sector (its boot sector) is zeros.
  QString withoutBootSector(const QString &archive, const QString &file) {
    const QString path = extract(archive, file);
    QFile image(path);
    if (image.open(QIODevice::ReadWrite)) {
      image.write(QByteArray(512, '\0'));
    }
    return path;
  }

  QString extract(const QString &archive, const QString &file) {
    const QString dir = work_.filePath("fx-" + QFileInfo(archive).baseName());
    QDir().mkpath(dir);
    (void)test::extractArchive((QStringLiteral(QUILLON_FIXTURES "/") + archive).toStdString(),
                               dir.toStdString());
    return QDir(dir).filePath(file);
  }

  static VolumeRecord wholeFile(const QString &path, const char *type) {
    return makeVolumeRecord(type, 0, static_cast<std::uint64_t>(QFileInfo(path).size()) / 512);
  }

  // A FAT32 volume with a PNG, a text file and a deleted PNG in "Photos".
  QString photoVolume() {
    QImage image(160, 100, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        image.setPixel(x, y, qRgb(40 + x, 90 + y, 200 - x / 2));
      }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const std::string text = "Shopping list\n- bread\n- café au lait\n";
    test::FatBuilder b(true, 512);
    const auto clustersFor = [](std::uint32_t first, std::size_t bytes) {
      std::vector<std::uint32_t> c;
      for (std::uint32_t i = 0; i < (bytes + 511) / 512; ++i) {
        c.push_back(first + i);
      }
      return c;
    };
    const auto pngClusters = clustersFor(10, static_cast<std::size_t>(png.size()));
    b.writeChain(pngClusters, std::vector<std::uint8_t>(png.begin(), png.end()));
    b.writeChain({200}, std::vector<std::uint8_t>(text.begin(), text.end()));
    std::vector<test::FatSlot> photos = {
        test::fatShortSlot("SUNSET.PNG", 0x20, 10, static_cast<std::uint32_t>(png.size())),
        test::fatShortSlot("NOTES.TXT", 0x20, 200, static_cast<std::uint32_t>(text.size()))};
    std::vector<test::FatSlot> gone = {test::fatShortSlot("OLD.PNG", 0x20, 300, 4000)};
    test::fatDelete(gone);
    photos.insert(photos.end(), gone.begin(), gone.end());
    b.writeFolder({3}, 0, photos);
    b.writeRoot({test::fatShortSlot("PHOTOS", 0x10, 3, 0)});
    const QString path = work_.filePath("photos.img");
    test::writeFileBytes(path.toStdString(), b.image);
    return path;
  }

private slots:
  void init() { openWalk(dialogs_, context_, window_, QSize(1100, 760)); }
  void cleanup() { closeWalk(dialogs_, context_, window_); }

  // Image → Standard Scan → the NTFS volume → Standard → open a folder, check it, Save.
  void typicalRoadOnTheSample() {
    window_->start(new ImagePage(*context_));
    auto *image = qobject_cast<ImagePage *>(window_->currentPage());
    image->chooseImage(kSample);
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    auto *list = qobject_cast<VolumeListPage *>(window_->currentPage());
    QVERIFY(list != nullptr);
    QTRY_COMPARE(list->list()->topLevelItemCount(), 2);
    list->list()->setCurrentItem(list->list()->topLevelItem(0));
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    QVERIFY(qobject_cast<RecoveryModePage *>(window_->currentPage()) != nullptr);
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    QVERIFY(page() != nullptr);
    QVERIFY(!window_->nextButton()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(page()->outcome().has_value() && !page()->busy(), 60000);
    QVERIFY(dialogs_.texts().contains("Scanning process completed..."));
    QCOMPARE(page()->workerBar()->status(), QStringLiteral("Processing done..."));
    QVERIFY(window_->backButton()->isEnabled());

    const QModelIndex root = rootIndex();
    QCOMPARE(root.data().toString(), QStringLiteral("ROOT"));
    QVERIFY(page()->treeView()->isExpanded(root));
    const QModelIndex docs = child(root, "Docs");
    QVERIFY(docs.isValid());
    // A label click lists the folder's files, the deleted one in red; subfolders are not listed.
    clickLabel(page()->treeView(), docs);
    FileListModel *rows = page()->listModel();
    QTRY_COMPARE(rows->rowCount(), 2);
    QStringList names;
    for (int r = 0; r < rows->rowCount(); ++r) {
      names << rows->index(r, 0).data().toString();
    }
    QCOMPARE(names, (QStringList{"report.txt", "deleted.txt"}));
    QVERIFY(rows->index(1, 0).data(Qt::ForegroundRole).isValid());
    QVERIFY(!rows->index(0, 0).data(Qt::ForegroundRole).isValid());
    QVERIFY(child(docs, "deleted.txt").data(Qt::ForegroundRole).isValid());
    QCOMPARE(rows->index(0, 4).data().toString(), QStringLiteral("6.27 KB"));
    screenshot("8-scan-page-sample");

    toggle(page()->treeView(), docs);
    toggle(page()->treeView(), child(root, "Packed"));
    QCOMPARE(rows->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(root.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    // The save asks its question from its worker; the page shows the save running meanwhile.
    dialogs_.onMessage = [this](const Shown &shown) {
      if (shown.text.startsWith("number of files found")) {
        QVERIFY(page()->busy());
        QVERIFY(page()->workerBar()->stopButton()->isVisible());
        QVERIFY(!page()->saveButton()->isEnabled());
        screenshot("11-scan-page-saving");
      }
    };
    const QString gui = saveChecked("road");
    dialogs_.onMessage = nullptr;
    QVERIFY(dialogs_.texts().contains("number of files found inside this folder = 4 .do u want "
                                      "to continue dumping these files..?"));
    QVERIFY(dialogs_.texts().contains("Saving process done"));
    QVERIFY(dialogs_.shown.back().text.startsWith("4 file(s) saved into"));
    const auto saved = filesBelow(gui);
    const auto cli = filesBelow(cliSave("road-cli", {kSample, "--volume", "0"}));
    QCOMPARE(saved.size(), std::size_t{4});
    for (const QString path :
         {"Docs/report.txt", "Docs/deleted.txt", "Docs/Letters/letter.txt", "Packed/numbers.txt"}) {
      QVERIFY2(saved.count(path) == 1, qPrintable(path));
      QVERIFY2(saved.at(path).bytes == cli.at(path).bytes, qPrintable(path));
      QCOMPARE(saved.at(path).modified, cli.at(path).modified);
    }
  }

  void deepModeOnTheSample() {
    saveAllMatchesTheCommandLine(kSample, makeVolumeRecord("NTFS", 2048, 32768), ScanMode::Deep,
                                 {kSample, "--volume", "0", "--mode", "deep"}, "deep");
  }

  void fat32OfTheSample() {
    saveAllMatchesTheCommandLine(kSample, makeVolumeRecord("FAT32", 34816, 81920),
                                 ScanMode::Standard, {kSample, "--volume", "1"}, "fat32");
  }

  void ext4AndExFatFixtures() {
    const QString ext4 = extract("ext.tar.xz", "ext4.img");
    const VolumeRecord extVolume = wholeFile(ext4, "extX");
    saveAllMatchesTheCommandLine(
        ext4, extVolume, ScanMode::Standard,
        {ext4, "--start", "0", "--end", QString::number(extVolume.sectorCount - 1), "--fs", "EXTX"},
        "ext4");
    cleanup();
    init();
    const QString exfat = extract("exfat.tar.xz", "exfat.img");
    const VolumeRecord exVolume = wholeFile(exfat, "FAT64");
    saveAllMatchesTheCommandLine(exfat, exVolume, ScanMode::Standard,
                                 {exfat, "--start", "0", "--end",
                                  QString::number(exVolume.sectorCount - 1), "--fs", "FAT64"},
                                 "exfat");
  }

  void hfsPlusAsACustomVolume() {
    const QString iso = extract("hfsplus.tar.xz", "hfsplus.iso");
    // The HFS+ volume of the hybrid image lies at sectors 128 to 1787, given by hand on the
    // volume list, which hands it on typed "HFS+".
    CustomSettings custom{true, 128, 1787, "HFS+"};
    const VolumeRecord listed = makeVolumeRecord("Unknown", 0, 8);
    const VolumeListNext next = volumeListNext(&listed, custom, 1u << 20);
    QCOMPARE(next.go, VolumeListNext::Go::RecoveryMode);
    saveAllMatchesTheCommandLine(iso, next.volume, ScanMode::Standard,
                                 {iso, "--start", "128", "--end", "1787", "--fs", "HFS+"}, "hfs");
  }

  void treeTristateAndTheListsHeaderBox() {
    QVERIFY(openScan(kSample, makeVolumeRecord("NTFS", 2048, 32768), ScanMode::Standard));
    const QModelIndex docs = child(rootIndex(), "Docs");
    clickLabel(page()->treeView(), docs);
    FileListModel *rows = page()->listModel();
    QTRY_COMPARE(rows->rowCount(), 2);
    CheckHeader *header = page()->listHeader();
    const QRect section(header->sectionViewportPosition(0), 0, header->sectionSize(0),
                        header->height());
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      header->checkBoxRect(section).center());
    QVERIFY(header->isChecked());
    QCOMPARE(rows->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(child(docs, "report.txt").data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    // Letters is not checked: Docs shows tri-state.
    QCOMPARE(docs.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    // Checking Docs checks everything below it; unchecking one child makes it tri-state again.
    toggle(page()->treeView(), docs);
    QCOMPARE(docs.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    const QModelIndex letters = child(docs, "Letters");
    QCOMPARE(letters.data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    toggle(page()->treeView(), child(docs, "report.txt"));
    QCOMPARE(docs.data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    QCOMPARE(rows->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QTRY_VERIFY(!header->isChecked());
  }

  void sortBySizeAndShowOnlyDeleted() {
    QVERIFY(openScan(kSample, makeVolumeRecord("NTFS", 2048, 32768), ScanMode::Standard));
    const QModelIndex docs = child(rootIndex(), "Docs");
    clickLabel(page()->treeView(), docs);
    QTRY_COMPARE(page()->listModel()->rowCount(), 2);
    QAbstractItemModel *shown = page()->listView()->model();
    page()->listView()->header()->setSortIndicator(4, Qt::AscendingOrder);
    QCOMPARE(shown->index(0, 0).data().toString(), QStringLiteral("deleted.txt")); // 2400 bytes
    QCOMPARE(shown->index(1, 0).data().toString(), QStringLiteral("report.txt"));  // 6418 bytes
    page()->listView()->header()->setSortIndicator(4, Qt::DescendingOrder);
    QCOMPARE(shown->index(0, 0).data().toString(), QStringLiteral("report.txt"));
    QTest::mouseClick(page()->deletedOnly(), Qt::LeftButton, {},
                      QPoint(8, page()->deletedOnly()->height() / 2));
    QCOMPARE(shown->rowCount(), 1);
    QCOMPARE(shown->index(0, 0).data().toString(), QStringLiteral("deleted.txt"));
    page()->deletedOnly()->setChecked(false);
    QTest::keyClicks(page()->nameFilter(), "REP");
    QCOMPARE(shown->rowCount(), 1);
    QCOMPARE(shown->index(0, 0).data().toString(), QStringLiteral("report.txt"));
  }

  void searchThenSaveTheResults() {
    QVERIFY(openScan(kSample, makeVolumeRecord("NTFS", 2048, 32768), ScanMode::Standard));
    // An invalid pattern is refused with the engine's text and nothing crashes.
    page()->searchField()->setText("*txt");
    QTest::mouseClick(page()->searchButton(), Qt::LeftButton);
    QTRY_VERIFY(!page()->busy());
    QVERIFY(dialogs_.texts().contains(
        "such characters are not allowed for search.Try again with different pattern."));

    page()->searchField()->setText("letter|report");
    QTest::mouseClick(page()->searchButton(), Qt::LeftButton);
    QTRY_VERIFY(!page()->busy());
    QTRY_VERIFY(dialogs_.texts().contains("Searching Finished"));
    FileListModel *rows = page()->listModel();
    QVERIFY(rows->holdsSearchResults());
    QTRY_COMPARE(rows->rowCount(), 2);
    QStringList paths;
    for (int r = 0; r < rows->rowCount(); ++r) {
      paths << rows->index(r, 0).data().toString();
    }
    QVERIFY(paths.contains("ROOT\\Docs\\report.txt"));
    QVERIFY(paths.contains("ROOT\\Docs\\Letters\\letter.txt"));
    screenshot("10-scan-page-search");
    // One result row checked: only it is saved.
    rows->setData(rows->index(paths.indexOf("ROOT\\Docs\\report.txt"), 0), Qt::Checked,
                  Qt::CheckStateRole);
    const auto saved = filesBelow(saveChecked("search"));
    QCOMPARE(saved.size(), std::size_t{1});
    QVERIFY(saved.count("report.txt") == 1);
    QCOMPARE(saved.at("report.txt").bytes.size(), 6418);
  }

  void stopDuringASaveWritesNothingFurther() {
    QVERIFY(openScan(kSample, makeVolumeRecord("NTFS", 2048, 32768), ScanMode::Standard));
    toggle(page()->treeView(), rootIndex());
    // Stop is pressed while the save's worker waits for the answer to its question.
    dialogs_.onMessage = [this](const Shown &shown) {
      if (shown.text.startsWith("number of files found")) {
        QTest::mouseClick(page()->workerBar()->stopButton(), Qt::LeftButton);
      }
    };
    const QString out = saveChecked("stopped");
    dialogs_.onMessage = nullptr;
    QCOMPARE(page()->workerBar()->status(),
             QStringLiteral("stop button pressed.Please wait for the process to be stopped."));
    QVERIFY(filesBelow(out).empty());
    QVERIFY(dialogs_.shown.back().text.startsWith("0 file(s) saved into"));
    // The next save is a run of its own: the stop does not carry over.
    const QString again = saveChecked("again");
    QVERIFY(!filesBelow(again).empty());
  }

  void pauseResumeAndStopAScan() {
    // The sample's NTFS volume without its boot sector, followed by zeros up to 6 GiB, read in
    // the deep mode: the scan covers the whole volume, long enough to pause, resume and stop,
    // and the tree keeps what was found before the stop.
    constexpr qint64 kDisk = 6LL << 30;
    QTemporaryDir raw;
    {
      NullProgress progress;
      WorkerControl control;
      Session session(progress, control);
      std::filesystem::path written;
      QVERIFY(session
                  .saveDiskImage(ReaderChoice{}, kSample.toStdString(), raw.path().toStdString(),
                                 written)
                  .ok);
      QFile disk(QString::fromStdString(written.string()));
      QVERIFY(disk.open(QIODevice::ReadWrite));
      QVERIFY(disk.seek(2048 * 512));
      QVERIFY(disk.write(QByteArray(512, '\0')) == 512);
      QVERIFY(disk.resize(kDisk));
      context_->chosen.path = written;
    }
    context_->chosen.reader = ReaderChoice{};
    std::string error;
    QVERIFY(context_->openChosenImage(error));
    ScanOptions options;
    options.mode = ScanMode::Deep;
    const std::uint64_t sectors = kDisk / 512 - 2048;
    window_->start(new ScanPage(*context_, makeVolumeRecord("NTFS", 2048, sectors), options));
    QTRY_VERIFY(page()->busy());
    WorkerBar *bar = page()->workerBar();
    // Past the sample's records (the first 16 MiB of 6 GiB) before pausing.
    QTRY_VERIFY_WITH_TIMEOUT(bar->progressBar()->maximum() > 0 &&
                                 bar->progressBar()->value() * 100 > bar->progressBar()->maximum(),
                             60000);
    QVERIFY(bar->pauseButton()->isVisible());
    QTest::mouseClick(bar->pauseButton(), Qt::LeftButton);
    QCOMPARE(bar->status(), QStringLiteral("Pause button pressed"));
    QTest::qWait(200);
    QVERIFY(page()->busy());
    QTest::mouseClick(bar->resumeButton(), Qt::LeftButton);
    QCOMPARE(bar->status(), QStringLiteral("Resume button pressed"));
    QTest::mouseClick(bar->stopButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!page()->busy(), 60000);
    QCOMPARE(page()->outcome()->status, ScanOutcome::Status::Stopped);
    QVERIFY(page()->outcome()->listed);
    // What was found before the stop is shown.
    QVERIFY(child(rootIndex(), "Docs").isValid());
  }

  void ntfsInTheAdvancedMode() {
    const VolumeRecord ntfs = makeVolumeRecord("NTFS", 2048, 32768);
    AdvancedInputPage *advanced = openAdvanced(kSample, ntfs);
    QVERIFY(advanced != nullptr);
    const int found = advanced->entries()->count();
    QVERIFY(found >= 1);
    QVERIFY(dialogs_.texts().contains(
        QString("Number of MFT-ENTRY found = %1 . Please select the choice from combo box and "
                "click Parse button to proceed.")
            .arg(found)));
    QCOMPARE(advanced->workerBar()->status(),
             QStringLiteral("Parsing done.Click next to continue."));
    QCOMPARE(advanced->entries()->itemText(0), QStringLiteral("MFT_ENTRY:0"));
    QStringList clusters;
    for (int i = 0; i < advanced->clusters()->count(); ++i) {
      clusters << advanced->clusters()->itemText(i);
    }
    // The sample's first candidate lies where 4 KiB clusters put it: 8 sectors, offered first;
    // mkntfs's smallest and largest clusters are offered too.
    QCOMPARE(clusters, (QStringList{"8", "4", "2", "16", "32", "64", "1", "128"}));
    QVERIFY(!advanced->heaps()->isVisible());
    QVERIFY(window_->nextButton()->isEnabled());
    QVERIFY(saveScreenshot(*window_, "12-advanced-input-page"));
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    QVERIFY(page() != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(page()->outcome().has_value() && !page()->busy(), 60000);
    QVERIFY(dialogs_.texts().contains("Scanning process completed."));
    rootSavedAsTheCommandLineSaves({kSample, "--volume", "0", "--mode", "advanced", "--candidate",
                                    "0", "--sectors-per-cluster", "8"},
                                   "ntfs-advanced");
  }

  void fat32WithoutItsBootSectorInTheAdvancedMode() {
    const QString image = withoutBootSector("fat.tar.xz", "f32.img");
    const VolumeRecord volume = wholeFile(image, "FAT32");
    AdvancedInputPage *advanced = openAdvanced(image, volume);
    QVERIFY(advanced != nullptr);
    QVERIFY(advanced->entries()->count() >= 1);
    QCOMPARE(advanced->entries()->itemText(0), QStringLiteral("FAT32_ENTRY:0"));
    // No boot sector: the usual sizes only, in their order.
    QCOMPARE(advanced->clusters()->itemText(0), QStringLiteral("2"));
    // The fixture's clusters are one sector, which mkfs.fat makes and the list offers last.
    advanced->clusters()->setCurrentIndex(advanced->clusters()->findText("1"));
    QCOMPARE(advanced->clusters()->currentText(), QStringLiteral("1"));
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(page() != nullptr && page()->outcome().has_value() && !page()->busy(),
                             60000);
    rootSavedAsTheCommandLineSaves(
        {image, "--start", "0", "--end", QString::number(volume.sectorCount - 1), "--fs", "FAT32",
         "--mode", "advanced", "--candidate", "0", "--sectors-per-cluster", "1"},
        "fat32-advanced");
  }

  // A FAT16 volume whose boot sector is lost: the engine advises the advanced mode, so the
  // recovery-mode page starts in it and says why; the advanced input page offers the cluster
  // size the folders found agree on first, with its evidence, and takes it.
  void fat16WithoutItsBootSectorStartsInTheAdvancedMode() {
    const QString image = withoutBootSector("fat.tar.xz", "f16.img");
    const VolumeRecord volume = wholeFile(image, "FAT16");
    context_->chosen.path = image.toStdString();
    context_->chosen.reader = ReaderChoice{};
    std::string error;
    QVERIFY(context_->openChosenImage(error));
    window_->start(new RecoveryModePage(*context_, volume));
    auto *modes = qobject_cast<RecoveryModePage *>(window_->currentPage());
    QVERIFY(modes != nullptr);
    // The look runs beside the page; the page is usable meanwhile, in the standard mode.
    QTRY_VERIFY_WITH_TIMEOUT(!modes->adviceWorker().running() && modes->adviceNote()->isVisible(),
                             60000);
    QVERIFY(modes->advanced()->isChecked());
    QVERIFY(!modes->standard()->isChecked());
    QVERIFY(modes->maxEdit()->isVisible());
    QVERIFY(modes->formattedBox()->isVisible());
    QVERIFY(modes->adviceNote()->isVisible());
    QVERIFY2(modes->adviceNote()->text().contains(QStringLiteral("2 sectors per cluster inferred")),
             qPrintable(modes->adviceNote()->text()));
    QVERIFY(saveScreenshot(*window_, "5b-recovery-mode-page-advised"));
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    auto *advanced = qobject_cast<AdvancedInputPage *>(window_->currentPage());
    QVERIFY(advanced != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(advanced->outcome().has_value() && !advanced->worker().running(),
                             60000);
    QVERIFY2(advanced->clusters()->itemText(0).startsWith(QStringLiteral("2 (from ")),
             qPrintable(advanced->clusters()->itemText(0)));
    QCOMPARE(advanced->clusters()->currentIndex(), 0);
    QCOMPARE(advanced->clusters()->currentData().toUInt(), 2U);
    QVERIFY(saveScreenshot(*window_, "12b-advanced-input-page-inferred"));
  }

  void exFatWithoutItsBootSectorAndAHeapChosen() {
    const QString image = withoutBootSector("exfat.tar.xz", "exfat.img");
    const VolumeRecord volume = wholeFile(image, "FAT64");
    AdvancedInputPage *advanced = openAdvanced(image, volume);
    QVERIFY(advanced != nullptr);
    QCOMPARE(advanced->entriesLabel()->text(), QStringLiteral("Total fat64 Entries Found:"));
    QVERIFY(advanced->heaps()->isVisible());
    QVERIFY(advanced->heaps()->count() >= 1);
    QCOMPARE(advanced->heaps()->itemText(0), QStringLiteral("HEAP_OFFSET_ENTRY:0"));
    QVERIFY(dialogs_.shown.back().text.startsWith("Number of FAT64-ENTRY found = "));
    // The fixture has 4 KiB clusters: 2^3 sectors.
    advanced->clusters()->setCurrentIndex(advanced->clusters()->findText("3"));
    advanced->heaps()->setCurrentIndex(0);
    QTest::mouseClick(window_->nextButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(page() != nullptr && page()->outcome().has_value() && !page()->busy(),
                             60000);
    rootSavedAsTheCommandLineSaves(
        {image, "--start", "0", "--end", QString::number(volume.sectorCount - 1), "--fs", "FAT64",
         "--mode", "advanced", "--candidate", "0", "--sectors-per-cluster", "8", "--heap", "0"},
        "exfat-advanced");
  }

  void previewOfAPictureAndAText() {
    const QString image = photoVolume();
    QVERIFY(openScan(image, wholeFile(image, "FAT32"), ScanMode::Standard));
    const QModelIndex photos = child(rootIndex(), "PHOTOS");
    QVERIFY(photos.isValid());
    clickLabel(page()->treeView(), photos);
    QTRY_COMPARE(page()->listModel()->rowCount(), 3);
    clickLabel(page()->treeView(), child(photos, "SUNSET.PNG"));
    QTRY_COMPARE(page()->preview()->shownKind(), PreviewKind::Image);
    QCOMPARE(page()->preview()->shownImageSize(), QSize(160, 100));
    clickLabel(page()->treeView(), photos);
    screenshot("9-scan-page-preview");
    const QModelIndex notes = page()->listView()->model()->index(1, 0);
    QCOMPARE(notes.data().toString(), QStringLiteral("NOTES.TXT"));
    page()->listView()->setCurrentIndex(notes);
    QTest::mouseClick(page()->listView()->viewport(), Qt::LeftButton, {},
                      page()->listView()->visualRect(notes).center());
    QTRY_COMPARE(page()->preview()->shownKind(), PreviewKind::Text);
    QVERIFY(page()->preview()->shownText().contains("café au lait"));
  }
};

} // namespace
} // namespace quillon::ui

QTEST_MAIN(quillon::ui::ScanPageTest)
#include "scan_page_test.moc"
