// The wizard driven through its real widgets under the offscreen platform: the image page, the
// scan-mode page with the disk-image save, the volume list (standard listing, boot-sector scan,
// custom volume) and the recovery-mode page, with Back, Close and the single-instance lock.
// Every message box is answered by a scripted dialog service that keeps its texts.
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "session/session.h"
#include "support/file_size_limit.h"
#include "support/file_util.h"
#include "ui/app/dialog_service.h"
#include "ui/app/main_window.h"
#include "ui/app/single_instance.h"
#include "ui/app/wizard_context.h"
#include "ui/pages/advanced_input_page.h"
#include "ui/pages/image_page.h"
#include "ui/pages/raw_recovery_page.h"
#include "ui/pages/recovery_mode_page.h"
#include "ui/pages/scan_mode_page.h"
#include "ui/pages/volume_list_page.h"
#include "ui/ui_support.h"
#include "ui/widgets/sector_spin_box.h"
#include "ui/widgets/worker_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>

#include <deque>
#include <fstream>

namespace quillon::ui {
namespace {

// Drives the wizard window only through mouse, key and drag events on its widgets, then reads
// results back from page accessors, the wizard context, files in temporary folders and the record
// of message boxes. Before each test slot, init builds a fresh context, window and scripted dialog
// service and shows the image page; after it, cleanup tears them down, so tests share no state.
// The helpers chain: chooseSample feeds a path to the scripted file dialog and clicks "...",
// toScanMode adds Next and waits for the disk-space box, and toVolumeList adds Next and waits for
// the two listed volumes. Some tests compare the wizard's output with the command-line program run
// as a child process.
const QString kSample = QStringLiteral(QUILLON_SOURCE_DIR "/samples/sample.vmdk");

// One Qt Test object: every private slot except init and cleanup runs as a separate test case, in
// declaration order.
class WizardTest : public QObject {
  Q_OBJECT

private:
  // Rebuilt by init for every test; the window reads its pages' state through it, and tests
  // inspect its chosen image and session.
  std::unique_ptr<WizardContext> context_;
  std::unique_ptr<MainWindow> window_;
  // Stands in for every file, folder and message dialog: tests set file, folder and answers before
  // the click that opens a dialog, then read shown, texts() and lastFilter afterwards.
  ScriptedDialogs dialogs_;

  // qobject_cast yields nullptr when the visible page is of another type, so callers can QVERIFY
  // the page they expect instead of crashing.
  template <typename Page> Page *current() {
    auto *page = qobject_cast<Page *>(window_->currentPage());
    return page;
  }

  // Clicks a check box or radio button on its label, where a user clicks it.
  static void clickOption(QAbstractButton *button) {
    // The point is 8 pixels in and halfway down, over the indicator and the start of the label,
    // rather than the widget's centre, which on a wide button may be empty space.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
  }

  void clickNext() { QTest::mouseClick(window_->nextButton(), Qt::LeftButton); }
  void clickBack() { QTest::mouseClick(window_->backButton(), Qt::LeftButton); }

  // Saves a screenshot of the window when QUILLON_SCREENSHOTS names a folder.
  void screenshot(const QString &name) { QVERIFY(saveScreenshot(*window_, name)); }

  // The image page with the sample chosen through "...".
  ImagePage *chooseSample() {
    auto *page = current<ImagePage>();
    // Set before the click, so the file dialog the page opens returns this path.
    dialogs_.file = kSample;
    QTest::mouseClick(page->browseButton(), Qt::LeftButton);
    return page;
  }

  ScanModePage *toScanMode() {
    chooseSample();
    clickNext();
    auto *page = current<ScanModePage>();
    (void)QTest::qWaitFor(
        [&] { return !dialogs_.shown.empty() && dialogs_.shown.back().text == kDiskSpaceText; });
    return page;
  }

  VolumeListPage *toVolumeList() {
    toScanMode();
    clickNext();
    auto *page = current<VolumeListPage>();
    // When Next did not reach the list page, the null page is handed back for the caller's QVERIFY
    // rather than dereferenced here.
    if (page != nullptr) {
      (void)QTest::qWaitFor([&] { return page->list()->topLevelItemCount() == 2; });
    }
    return page;
  }

  // A raw disk of zeros, chosen on the image page as a fixed disk.
  void chooseZeroDisk(const QString &path, qint64 size) {
    {
      // The inner block closes the file before the page opens it; resize extends the empty file
      // with zero bytes to the requested length.
      QFile out(path);
      QVERIFY(out.open(QIODevice::WriteOnly));
      QVERIFY(out.resize(size));
    }
    auto *image = current<ImagePage>();
    // Fixed Disk is chosen before browsing, because switching the disk type clears the path field,
    // as imagePageRules shows.
    clickOption(image->fixedDisk());
    dialogs_.file = path;
    QTest::mouseClick(image->browseButton(), Qt::LeftButton);
  }

  void selectRow(QTreeWidget *list, int row) {
    QTreeWidgetItem *item = list->topLevelItem(row);
    // Scrolling first matters: visualItemRect only gives a point inside the viewport for a row
    // that is scrolled into view.
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
  }

private slots:
  // Runs before each test slot, so every test starts on a newly shown image page with an empty
  // dialog record.
  void init() {
    openWalk(dialogs_, context_, window_, QSize(900, 640));
    window_->start(new ImagePage(*context_));
    // Waits until the offscreen window is exposed; clicks sent before that may not reach the
    // widgets.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }

  // Runs after each test slot, even a failed one, closing the window and context opened by init.
  void cleanup() { closeWalk(dialogs_, context_, window_); }

  void imagePageRules() {
    auto *page = current<ImagePage>();
    QCOMPARE(window_->windowTitle(), QStringLiteral("Quillon(Full) v3.02"));
    QVERIFY(!window_->nextButton()->isEnabled());
    QVERIFY(!window_->backButton()->isVisible());
    QVERIFY(page->dynamicDisk()->isChecked());
    QVERIFY(!page->informationGroup()->isVisible());
    screenshot("1-image-page-empty");

    // isDescripter greys VmdkSplit and the extent type; unticking it resets the type.
    page->extentType()->setCurrentIndex(1);
    clickOption(page->descriptor());
    QVERIFY(!page->split()->isEnabled());
    QVERIFY(!page->extentType()->isEnabled());
    clickOption(page->descriptor());
    QCOMPARE(page->extentType()->currentText(), QStringLiteral("SPARSE"));
    QVERIFY(page->split()->isEnabled());

    chooseSample();
    // The browse dialog was asked with the image-file filter, which the scripted service records.
    QCOMPARE(dialogs_.lastFilter, QString::fromLatin1(kImageFileFilter));
    QVERIFY(window_->nextButton()->isEnabled());
    QCOMPARE(page->pathEdit()->text(), kSample);
    QVERIFY(page->informationGroup()->isVisible());
    QCOMPARE(page->informationValue("File Format Version:"), QStringLiteral("1"));
    QCOMPARE(page->informationValue("Size of HDD:"), QStringLiteral("64 MB"));
    // The geometry 130 cylinders × 16 heads × 63 sectors gives 131040 sectors of 512 bytes, about
    // 64 MiB, agreeing with the size shown above.
    QCOMPARE(page->informationValue("Sector Per Track:"), QStringLiteral("63"));
    QCOMPARE(page->informationValue("Head:"), QStringLiteral("16"));
    QCOMPARE(page->informationValue("Cylindar:"), QStringLiteral("130"));
    screenshot("2-image-page");

    // "Fixed Disk" clears the path; Next then asks for a file.
    clickOption(page->fixedDisk());
    QVERIFY(page->pathEdit()->text().isEmpty());
    QVERIFY(!page->split()->isEnabled());
    clickNext();
    // texts() holds exactly one message here, since init started this test with an empty record.
    QCOMPARE(dialogs_.texts(), QStringList{"Please browse vmdk File "});
    QCOMPARE(dialogs_.shown.back().caption, QStringLiteral("Quillon(Full) v3.02"));
    // A page count of one means Next pushed no page after the refusal.
    QCOMPARE(window_->pageCount(), std::size_t{1});

    // A typed path that names no file.
    page->pathEdit()->setText(QStringLiteral("/no/such/disk.vmdk"));
    clickNext();
    QCOMPARE(dialogs_.shown.back().text, QStringLiteral("nothing selected..."));
    // Unlike the previous box, this one is shown with an empty caption.
    QVERIFY(dialogs_.shown.back().caption.isEmpty());

    // Enter and Escape do nothing.
    QTest::keyClick(page->pathEdit(), Qt::Key_Return);
    QTest::keyClick(page->pathEdit(), Qt::Key_Escape);
    // Neither key moved to another page or closed the window.
    QCOMPARE(window_->pageCount(), std::size_t{1});
    QVERIFY(window_->isVisible());
  }

  void standardRoadToTheRecoveryMode() {
    ScanModePage *scanMode = toScanMode();
    QVERIFY(scanMode != nullptr);
    QVERIFY(scanMode->standardScan()->isChecked());
    // Do-not-skip only applies to the boot-sector scan, so it stays greyed while the standard scan
    // is chosen.
    QVERIFY(!scanMode->doNotSkip()->isEnabled());
    QCOMPARE(scanMode->workerBar()->status(), QString::fromLatin1(kChooseModeText));
    screenshot("3-scan-mode-page");
    clickNext();
    auto *list = current<VolumeListPage>();
    QVERIFY(list != nullptr);
    // The listing runs on a worker, so the QTRY forms poll until the rows and the status arrive.
    QTRY_COMPARE(list->list()->topLevelItemCount(), 2);
    QTRY_COMPARE(list->workerBar()->status(), QString::fromLatin1(kSelectVolumeStatus));
    const QTreeWidgetItem *ntfs = list->list()->topLevelItem(0);
    QCOMPARE(ntfs->text(1), QStringLiteral("NTFS"));
    // Column 3 holds the start sector: NTFS at 2048 and FAT32 at 34816.
    QCOMPARE(ntfs->text(3), QStringLiteral("2048"));
    QCOMPARE(list->list()->topLevelItem(1)->text(1), QStringLiteral("FAT32"));
    QCOMPARE(list->list()->topLevelItem(1)->text(3), QStringLiteral("34816"));

    // Next without a row.
    clickNext();
    QCOMPARE(dialogs_.shown.back().text, QStringLiteral("please select a valid volume."));

    selectRow(list->list(), 0);
    QCOMPARE(list->selectedVolumeLabel()->text(), QStringLiteral("0"));
    QCOMPARE(list->startSector()->value(), 2048U);
    // The end sector is inclusive: 2048 + 32768 − 1 = 34815, so the FAT32 volume begins at the
    // very next sector, 34816.
    QCOMPARE(list->endSector()->value(), 2048U + 32768 - 1);
    QCOMPARE(list->treatAs()->currentText(), QStringLiteral("NTFS"));
    screenshot("4-volume-list-page");
    clickNext();
    auto *modes = current<RecoveryModePage>();
    QVERIFY(modes != nullptr);
    // The recovery-mode page was handed the volume of the selected row.
    QCOMPARE(modes->volume().startSector, 2048U);
    QVERIFY(modes->standard()->isChecked());
    QVERIFY(modes->advanced()->isVisible());
    QVERIFY(modes->deep()->isVisible());
    clickOption(modes->advanced());
    QVERIFY(modes->maxEdit()->isVisible());
    // Only the advanced mode brings up the max field; the formatted box stays hidden for NTFS.
    QVERIFY(!modes->formattedBox()->isVisible()); // NTFS has no formatted box
    screenshot("5-recovery-mode-page");

    // Back through every page, each shown as it was left.
    clickBack();
    // The same page object comes back, with its selection, so Back pops pages rather than
    // rebuilding them.
    QCOMPARE(current<VolumeListPage>(), list);
    QCOMPARE(list->list()->currentItem(), list->list()->topLevelItem(0));
    clickBack();
    QCOMPARE(current<ScanModePage>(), scanMode);
    clickBack();
    QVERIFY(current<ImagePage>() != nullptr);
    QCOMPARE(current<ImagePage>()->pathEdit()->text(), kSample);
    // Back from the scan-mode page leaves only the image page, whose path is kept.
    QCOMPARE(window_->pageCount(), std::size_t{1});
  }

  void recoveryModesFollowTheFileSystem() {
    VolumeListPage *list = toVolumeList();
    QVERIFY(list != nullptr);
    selectRow(list->list(), 1); // FAT32
    clickNext();
    auto *modes = current<RecoveryModePage>();
    QVERIFY(modes != nullptr);
    QVERIFY(modes->advanced()->isVisible());
    // For FAT32 the deep mode is hidden, whereas the NTFS volume in the previous test showed it.
    QVERIFY(!modes->deep()->isVisible());
    clickOption(modes->advanced());
    QVERIFY(modes->formattedBox()->isVisible());
    clickOption(modes->formattedBox());
    // Ticking the box is what makes driveFormatted report true.
    QVERIFY(modes->driveFormatted());
    // Any change of mode clears it.
    clickOption(modes->standard());
    QVERIFY(!modes->driveFormatted());
    QVERIFY(!modes->formattedBox()->isChecked());
  }

  // The sample's disk with the FAT32 volume's boot sector and its backup copy zeroed: the volume
  // list still shows the volume by its partition, and the recovery-mode page starts in the
  // advanced mode, saying where the advanced mode would start.
  void aVolumeWithoutItsBootSectorStartsInTheAdvancedMode() {
    QTemporaryDir dir;
    QProcess process;
    // The command-line program writes the sample as a raw disk named after the input with ".img"
    // added; this test then damages that copy.
    process.start(QStringLiteral(QUILLON_CLI), {"image", kSample, "--out", dir.path()});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const std::string raw = dir.filePath("sample.vmdk.img").toStdString();
    std::vector<std::uint8_t> bytes = test::readFileBytes(raw);
    // Byte offsets are sector × 512: 34816 gives 17825792 and 34822 gives 17828864, one full
    // sector each.
    for (const std::size_t sector : {34816U, 34816U + 6}) { // the boot sector and its backup
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(sector * 512), 512, 0);
    }
    test::writeFileBytes(raw, bytes);

    auto *image = current<ImagePage>();
    // Fixed Disk comes first, since changing the disk type clears the path.
    clickOption(image->fixedDisk());
    dialogs_.file = QString::fromStdString(raw);
    QTest::mouseClick(image->browseButton(), Qt::LeftButton);
    clickNext();
    QVERIFY(current<ScanModePage>() != nullptr);
    clickNext();
    auto *list = current<VolumeListPage>();
    QVERIFY(list != nullptr);
    // The FAT32 row is still listed, from its partition entry, even though its boot sector is
    // zeroed.
    QTRY_COMPARE(list->list()->topLevelItemCount(), 2);
    QCOMPARE(list->list()->topLevelItem(1)->text(1), QStringLiteral("FAT32"));
    selectRow(list->list(), 1);
    clickNext();
    auto *modes = current<RecoveryModePage>();
    QVERIFY(modes != nullptr);
    // The advice note appears only after work on the damaged volume, hence the long 30-second
    // timeout.
    QTRY_VERIFY_WITH_TIMEOUT(modes->adviceNote()->isVisible(), 30000);
    QVERIFY(modes->advanced()->isChecked());
    QVERIFY(!modes->standard()->isChecked());
    QVERIFY2(modes->adviceNote()->text().contains(QStringLiteral("table found at sector 32")),
             qPrintable(modes->adviceNote()->text()));
    clickNext();
    auto *advanced = current<AdvancedInputPage>();
    QVERIFY(advanced != nullptr);
    // Waiting until the advanced page's worker has finished keeps cleanup from closing the window
    // in the middle of a run.
    QTRY_VERIFY_WITH_TIMEOUT(advanced->outcome().has_value() && !advanced->worker().running(),
                             60000);
  }

  void customVolumeReachesTheNextPage() {
    VolumeListPage *list = toVolumeList();
    QVERIFY(list != nullptr);
    selectRow(list->list(), 1);
    // Custom settings must be ticked so that the edited start, end and type, rather than the row's
    // values, make up the chosen volume.
    clickOption(list->customSettings());
    list->startSector()->setValue(4096);
    // The range is inclusive: 4096 to 5595 is 1500 sectors, the count checked below.
    list->endSector()->setValue(4096 + 1499);
    list->treatAs()->setCurrentText(QStringLiteral("EXTX"));
    // The up-down steps: up adds one, down takes one away.
    list->startSector()->stepBy(1);
    list->startSector()->stepBy(-1);
    QCOMPARE(list->startSector()->value(), 4096U);
    clickNext();
    auto *modes = current<RecoveryModePage>();
    QVERIFY(modes != nullptr);
    // The combo shows "EXTX", but the chosen volume carries the spelling "extX".
    QCOMPARE(list->selectedVolume()->fsType, std::string("extX"));
    QCOMPARE(modes->volume().startSector, 4096U);
    QCOMPARE(modes->volume().sectorCount, 1500U);
    // For this file-system type, neither the advanced nor the deep mode is offered.
    QVERIFY(!modes->advanced()->isVisible());
    QVERIFY(!modes->deep()->isVisible());
    // Back returns to the list page with the custom settings intact, so only the type is changed
    // below.
    clickBack();

    // RAW leads to raw recovery whatever the listed type.
    list->treatAs()->setCurrentText(QStringLiteral("RAW"));
    clickNext();
    // RAW picks the raw recovery page instead of the recovery-mode page.
    QCOMPARE(list->selectedVolume()->fsType, std::string("RAW"));
    auto *raw = current<RawRecoveryPage>();
    QVERIFY(raw != nullptr);
    QCOMPARE(raw->workerBar()->status(),
             QStringLiteral("Please select parse button to scan the default file."));
    clickBack();
    QCOMPARE(current<VolumeListPage>(), list);
  }

  void bootSectorScanListsRowsAndStops() {
    ScanModePage *scanMode = toScanMode();
    // Choosing the boot-sector scan is what enables do-not-skip.
    clickOption(scanMode->advanceScan());
    QVERIFY(scanMode->doNotSkip()->isEnabled());
    clickOption(scanMode->doNotSkip());
    clickNext();
    auto *list = current<VolumeListPage>();
    QVERIFY(list != nullptr);
    // Both conditions must hold: the worker has stopped and the "populated" box was shown, within
    // 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!list->worker().running() && dialogs_.texts().contains(kPopulatedText),
                             20000);
    QVERIFY(dialogs_.shown.back().caption.isEmpty());
    // At least two rows, because the boot-sector scan may list more than the two partition
    // entries.
    QVERIFY(list->list()->topLevelItemCount() >= 2);
    QCOMPARE(list->list()->topLevelItem(0)->text(1), QStringLiteral("NTFS"));
    QVERIFY(list->addCustomButton()->isEnabled());
    QVERIFY(window_->nextButton()->isEnabled());

    // Add Custom Volume appends a row, selects it and ticks the custom settings.
    const int rows = list->list()->topLevelItemCount();
    QTest::mouseClick(list->addCustomButton(), Qt::LeftButton);
    QCOMPARE(list->list()->topLevelItemCount(), rows + 1);
    // The appended row's type text is "CUSTOM " with a trailing space.
    QCOMPARE(list->list()->currentItem()->text(1), QStringLiteral("CUSTOM "));
    QVERIFY(list->customSettings()->isChecked());
  }

  void stopEndsALongBootSectorScan() {
    // A 3 GiB raw disk whose only volumes lie in its last 64 MiB: a scan stopped early lists none.
    QTemporaryDir dir;
    {
      // A session is used directly, with no window, only to produce the raw image of the sample.
      NullProgress progress;
      WorkerControl control;
      Session session(progress, control);
      std::filesystem::path raw;
      QVERIFY(
          session
              .saveDiskImage(ReaderChoice{}, kSample.toStdString(), dir.path().toStdString(), raw)
              .ok);
      const QString big = dir.filePath("big.img");
      QFile in(QString::fromStdString(raw.string()));
      QVERIFY(in.open(QIODevice::ReadOnly));
      const QByteArray disk = in.readAll();
      QFile out(big);
      QVERIFY(out.open(QIODevice::WriteOnly));
      // 3 << 30 is 3221225472 bytes. Seeking to that minus the 67108864-byte image and writing
      // there leaves a file of exactly 3 GiB whose gap before the image reads back as zeros.
      const qint64 size = 3LL << 30;
      QVERIFY(out.seek(size - disk.size()));
      QCOMPARE(out.write(disk), disk.size());
    }
    auto *image = current<ImagePage>();
    clickOption(image->fixedDisk());
    dialogs_.file = dir.filePath("big.img");
    QTest::mouseClick(image->browseButton(), Qt::LeftButton);
    clickNext();
    auto *scanMode = current<ScanModePage>();
    clickOption(scanMode->advanceScan());
    clickNext();
    auto *list = current<VolumeListPage>();
    // Polls until the scan has begun, so the next checks see the running state.
    QTRY_VERIFY(list->worker().running());
    QVERIFY(!window_->backButton()->isEnabled());
    // While the worker runs, both navigation buttons are disabled.
    QVERIFY(!window_->nextButton()->isEnabled());
    QTRY_VERIFY(!list->workerBar()->status().isEmpty());
    screenshot("6-volume-list-scanning");
    QTest::mouseClick(list->workerBar()->stopButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!list->worker().running(), 20000);
    QCOMPARE(list->list()->topLevelItemCount(), 0);
    // After the stop, Back is enabled again.
    QVERIFY(window_->backButton()->isEnabled());
  }

  void saveImageWritesWhatTheCommandLineWrites() {
    ScanModePage *page = toScanMode();
    // The save button stays disabled until Save Disk Image is ticked.
    QVERIFY(!page->saveImageButton()->isEnabled());
    clickOption(page->saveDiskImage());
    // Ticking Save Disk Image brings up the disk-space box.
    QCOMPARE(dialogs_.shown.back().text, QString::fromLatin1(kDiskSpaceText));
    QVERIFY(page->saveImageButton()->isEnabled());
    QTemporaryDir gui;
    QTemporaryDir cli;
    dialogs_.folder = gui.path();
    QTest::mouseClick(page->saveImageButton(), Qt::LeftButton);
    QCOMPARE(dialogs_.lastFolderTitle, QStringLiteral("Please select the folder."));
    // The output name is the image's file name with ".img" added, inside the chosen folder.
    QCOMPARE(page->outputPath()->text(), gui.filePath("sample.vmdk.img"));
    QTRY_VERIFY_WITH_TIMEOUT(!page->worker().running(), 20000);
    QCOMPARE(page->workerBar()->status(),
             QStringLiteral("Image Saved,Choose any one of the mode and click next."));
    QVERIFY(window_->nextButton()->isEnabled());

    QProcess process;
    process.start(QStringLiteral(QUILLON_CLI), {"image", kSample, "--out", cli.path()});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QFile a(gui.filePath("sample.vmdk.img"));
    QFile b(cli.filePath("sample.vmdk.img"));
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    // 64 << 20 is 67108864 bytes, the sample's 64 MiB disk, and both outputs must match byte for
    // byte.
    QCOMPARE(a.size(), qint64{64} << 20);
    QVERIFY(a.readAll() == b.readAll());

    // A second save into the same folder does not replace the first.
    QTest::mouseClick(page->saveImageButton(), Qt::LeftButton);
    // The second save gets a "1" prefix instead of overwriting sample.vmdk.img.
    QCOMPARE(page->outputPath()->text(), gui.filePath("1sample.vmdk.img"));
    QTRY_VERIFY_WITH_TIMEOUT(!page->worker().running(), 20000);
  }

  void saveImageWithoutRoomSaysSo() {
    ScanModePage *page = toScanMode();
    clickOption(page->saveDiskImage());
    QTemporaryDir out;
    dialogs_.folder = out.path();
    {
      // The limit holds only inside this block, until the save worker has finished; 1 MiB is far
      // below the 64 MiB image.
      const test::FileSizeLimit limit(1U << 20); // below the disk's size
      QVERIFY(limit.ok());
      QTest::mouseClick(page->saveImageButton(), Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(!page->worker().running(), 20000);
    }
    QCOMPARE(dialogs_.shown.back().text,
             QStringLiteral("Insufficient Disk Space in saving Location"));
    // The failed save leaves no output file behind.
    QVERIFY(!QFile::exists(out.filePath("sample.vmdk.img")));
  }

  void closeAsksFirst() {
    toScanMode();
    // The scripted service answers the close question with No, so the window must stay open.
    dialogs_.answers = {MessageAnswer::No};
    window_->close();
    QCOMPARE(dialogs_.shown.back().text, QStringLiteral("Do you want to Close Application ?"));
    QCOMPARE(dialogs_.shown.back().icon, MessageIcon::Question);
    QCOMPARE(dialogs_.shown.back().buttons, MessageButtons::YesNo);
    QVERIFY(window_->isVisible());
    // Two pages, image and scan mode, are still on the stack after the refused close.
    QCOMPARE(window_->pageCount(), std::size_t{2});
    dialogs_.answers = {MessageAnswer::Yes};
    window_->close();
    QVERIFY(!window_->isVisible());
  }

  void helpMenuManualAndAbout() {
    const QList<QAction *> items = window_->helpButton()->menu()->actions();
    // Two actions: Help first, then About.
    QCOMPARE(items.size(), 2); // no homepage was configured: the item is hidden
    QCOMPARE(items.front()->text(), QStringLiteral("Help"));
    QCOMPARE(items.back()->text(), QStringLiteral("About"));
    // Triggering Help opens a text browser whose object name is "manual", found among the window's
    // children.
    items.front()->trigger();
    auto *manual = window_->findChild<QTextBrowser *>(QStringLiteral("manual"));
    QVERIFY(manual != nullptr);
    QVERIFY(manual->toPlainText().contains("Which recovery mode"));
    items.back()->trigger();
    auto *about = window_->findChild<QDialog *>(QStringLiteral("about"));
    QVERIFY(about != nullptr);
    QStringList texts;
    for (const QLabel *label : about->findChildren<QLabel *>()) {
      texts << label->text();
    }
    QVERIFY(texts.join('\n').contains("Quillon(Full) v3.02"));
    // The version macro is a string literal joined to "Version " by the compiler.
    QVERIFY(texts.join('\n').contains("Version " QUILLON_VERSION));
    about->close();
  }

  // Every control a user reaches has a name a screen reader can say, and Tab reaches it.
  void everyControlIsNamedAndReachedByTab() {
    // Tabs through the current page, collecting each widget that takes focus, then checks every
    // visible, enabled control against that set and for a speakable name.
    const auto check = [this](const QString &page) {
      QSet<QWidget *> reached;
      QWidget *first = nullptr;
      window_->activateWindow();
      window_->currentPage()->setFocus();
      // The 200-press cap ends the loop even if the focus chain never comes back to its first
      // widget.
      for (int i = 0; i < 200; ++i) {
        QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget()
                                                               : window_.get(),
                        Qt::Key_Tab);
        QWidget *w = QApplication::focusWidget();
        // Stop once focus is lost or wraps back to the first widget reached, which closes the
        // cycle.
        if (w == nullptr || w == first) {
          break;
        }
        if (first == nullptr) {
          first = w;
        }
        reached.insert(w);
      }
      for (QWidget *w : window_->findChildren<QWidget *>()) {
        const bool control = qobject_cast<QAbstractButton *>(w) != nullptr ||
                             qobject_cast<QLineEdit *>(w) != nullptr ||
                             qobject_cast<QComboBox *>(w) != nullptr ||
                             qobject_cast<QAbstractSpinBox *>(w) != nullptr ||
                             qobject_cast<QAbstractItemView *>(w) != nullptr;
        // Skipped: header views, hidden or disabled widgets, and widgets inside a line edit, spin
        // box or combo box, which the parent control stands for.
        if (!control || qobject_cast<QHeaderView *>(w) != nullptr ||
            !w->isVisibleTo(window_.get()) || !w->isEnabled() ||
            qobject_cast<QLineEdit *>(w->parentWidget()) != nullptr ||
            qobject_cast<QAbstractSpinBox *>(w->parentWidget()) != nullptr ||
            qobject_cast<QComboBox *>(w->parentWidget()) != nullptr) {
          continue;
        }
        const auto *button = qobject_cast<QAbstractButton *>(w);
        // A button's own text counts as its name; other controls need an accessible name.
        const bool named = !w->accessibleName().isEmpty() || (button && !button->text().isEmpty());
        QVERIFY2(named, qPrintable(page + ": " + w->metaObject()->className()));
        // Tab enters a group of radio buttons at its checked one; the arrows move within it.
        const auto *radio = qobject_cast<QRadioButton *>(w);
        const bool groupReached =
            radio != nullptr && std::any_of(reached.begin(), reached.end(), [&](QWidget *r) {
              return qobject_cast<QRadioButton *>(r) != nullptr &&
                     r->parentWidget() == w->parentWidget();
            });
        // A control passes if Tab reached it, its focus proxy, or, for a radio button, another
        // radio button under the same parent.
        QVERIFY2(reached.contains(w) || reached.contains(w->focusProxy()) || groupReached,
                 qPrintable(page + ": Tab does not reach the " + w->metaObject()->className() +
                            " " + (button ? button->text() : w->accessibleName())));
      }
    };
    chooseSample();
    check("image page");
    clickNext();
    check("scan-mode page");
    clickNext();
    (void)QTest::qWaitFor(
        [&] { return current<VolumeListPage>()->list()->topLevelItemCount() == 2; });
    selectRow(current<VolumeListPage>()->list(), 0);
    // Ticking custom settings enables the sector and type editors, so they are checked too.
    clickOption(current<VolumeListPage>()->customSettings());
    check("volume list page");
    clickNext();
    check("recovery-mode page");
  }

  void theChainOfASnapshotLayerAndItsStates() {
    QTemporaryDir dir;
    // The fixture archive is unpacked into the temporary folder, giving the snapshot-layer files
    // opened below.
    QVERIFY(test::extractArchive(QStringLiteral(QUILLON_FIXTURES "/chains.tar.xz").toStdString(),
                                 dir.path().toStdString()));
    auto *page = current<ImagePage>();
    dialogs_.file = dir.filePath("top.vmdk");
    QTest::mouseClick(page->browseButton(), Qt::LeftButton);
    QVERIFY(page->chainGroup()->isVisible());
    // Three rows for the chain top → mid → base, the newest first.
    QCOMPARE(page->chainList()->count(), 3);
    QVERIFY(page->chainList()->item(0)->text().startsWith("top.vmdk"));
    QVERIFY(page->chainList()->item(0)->text().endsWith("parent mid.vmdk"));
    QVERIFY(page->chainList()->item(2)->text().endsWith("base"));
    QVERIFY(saveScreenshot(*window_, "15-image-page-chain"));
    // The oldest state is opened by choosing its row.
    page->chainList()->setCurrentRow(2);
    // Choosing row 2 changes the context's chosen image to base.vmdk.
    QCOMPARE(QString::fromStdString(context_->chosen.path.filename().string()),
             QStringLiteral("base.vmdk"));

    // The chosen file's parent was moved: the page asks for it, and the chain opens through it.
    QVERIFY(QFile::rename(dir.filePath("mid.vmdk"), dir.filePath("moved.vmdk")));
    // Yes answers the question asking whether to locate the missing parent.
    dialogs_.answers = {MessageAnswer::Yes};
    dialogs_.file = dir.filePath("top.vmdk");
    const QString moved = dir.filePath("moved.vmdk");
    // When the question box appears, the hook swaps the file the next file dialog returns, so the
    // locate dialog yields moved.vmdk.
    dialogs_.onMessage = [this, moved](const Shown &) { dialogs_.file = moved; };
    QTest::mouseClick(page->browseButton(), Qt::LeftButton);
    // The hook is cleared so later boxes leave dialogs_.file alone.
    dialogs_.onMessage = nullptr;
    QVERIFY(dialogs_.shown.back().text.startsWith("cannot find the parent of top.vmdk"));
    QVERIFY(dialogs_.shown.back().text.endsWith("Locate the parent file?"));
    QCOMPARE(page->chainList()->count(), 3);
    QVERIFY(page->chainList()->item(1)->text().startsWith("moved.vmdk"));
    // The context records the located file as the parent used by the reader.
    QCOMPARE(context_->chosen.reader.parent->filename().string(), std::string("moved.vmdk"));
  }

  void aTruncatedImageIsNamedOnceOnTheImagePage() {
    QTemporaryDir dir;
    const std::vector<std::uint8_t> whole = test::readFileBytes(kSample.toStdString());
    const QString cut = dir.filePath("cut.vmdk");
    // The copy keeps only the first half of the sample's bytes.
    test::writeFileBytes(cut.toStdString(), std::vector<std::uint8_t>(
                                                whole.begin(), whole.begin() + whole.size() / 2));
    auto *page = current<ImagePage>();
    dialogs_.file = cut;
    QTest::mouseClick(page->browseButton(), Qt::LeftButton);
    // The truncation warning is shown in the page's note, not in a message box.
    QVERIFY(page->openNote()->isVisible());
    QVERIFY(page->openNote()->text().startsWith("warning: image is truncated: "));
    QVERIFY(!page->chainGroup()->isVisible());
    QVERIFY(saveScreenshot(*window_, "16-image-page-truncated"));
    // Opening it for the next pages does not say it again in a box.
    const std::size_t boxes = dialogs_.shown.size();
    std::string error;
    QVERIFY(context_->openChosenImage(error));
    QCOMPARE(dialogs_.shown.size(), boxes);
  }

  void internalSnapshotsAreStatesToChoose() {
    QTemporaryDir dir;
    QVERIFY(test::extractArchive(QStringLiteral(QUILLON_FIXTURES "/qcow2.tar.xz").toStdString(),
                                 dir.path().toStdString()));
    auto *page = current<ImagePage>();
    dialogs_.file = dir.filePath("snap.qcow2");
    QTest::mouseClick(page->browseButton(), Qt::LeftButton);
    QVERIFY(page->chainGroup()->isVisible());
    QCOMPARE(page->chainList()->count(), 2);
    // Row 0 is the file's current state; row 1 is its internal snapshot.
    QVERIFY(page->chainList()->item(0)->text().endsWith("the current state"));
    QVERIFY(page->chainList()->item(1)->text().startsWith("snapshot 1 \"snap1\" of snap.qcow2"));
    page->chainList()->setCurrentRow(1);
    // Choosing row 1 sets the reader's snapshot to "1".
    QCOMPARE(context_->chosen.reader.snapshot, std::string("1"));
    // The snapshot is what the session opens.
    std::string error;
    QVERIFY(context_->openChosenImage(error));
    std::vector<std::uint8_t> state0 =
        test::readFileBytes(dir.filePath("state0.raw").toStdString());
    std::vector<std::uint8_t> got(state0.size());
    QVERIFY(context_->session.disk()->readAt(0, got));
    // The opened disk's leading bytes match the fixture's state0.raw, so the session reads the
    // snapshot rather than the current state.
    QVERIFY(got == state0);
    page->chainList()->setCurrentRow(0);
    // Returning to row 0 clears the snapshot choice.
    QVERIFY(context_->chosen.reader.snapshot.empty());
  }

  void dropAndCommandLineChooseTheImage() {
    auto *page = current<ImagePage>();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(kSample)});
    // The enter event must be accepted, or a real drag would never deliver the drop.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(page, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(page, &drop);
    // The dropped URL fills the path and loads the information, as browsing would.
    QCOMPARE(page->pathEdit()->text(), kSample);
    QVERIFY(page->informationGroup()->isVisible());
    QVERIFY(window_->nextButton()->isEnabled());
  }

  void closingDuringAScanStopsItFirst() {
    QTemporaryDir dir;
    // 3 GiB of zeros keeps the boot-sector scan running long enough to close during it.
    chooseZeroDisk(dir.filePath("zeros.img"), 3LL << 30);
    clickNext();
    clickOption(current<ScanModePage>()->advanceScan());
    clickNext();
    auto *list = current<VolumeListPage>();
    QTRY_VERIFY(list->worker().running());
    // Yes confirms the close question.
    dialogs_.answers = {MessageAnswer::Yes};
    window_->close();
    // Checked straight after close, without waiting, so close must have stopped the worker before
    // returning.
    QVERIFY(!list->worker().running());
    QVERIFY(!window_->isVisible());
  }

  void stopDuringTheImageSaveLeavesAShorterFile() {
    QTemporaryDir dir;
    // A 2 GiB disk of zeros makes the save slow enough to stop in the middle.
    chooseZeroDisk(dir.filePath("zeros.img"), 2LL << 30);
    clickNext();
    auto *page = current<ScanModePage>();
    clickOption(page->saveDiskImage());
    QTemporaryDir out;
    dialogs_.folder = out.path();
    QTest::mouseClick(page->saveImageButton(), Qt::LeftButton);
    QTRY_VERIFY(page->worker().running());
    QVERIFY(!window_->nextButton()->isEnabled());
    // The status shows progress text in megabytes once copying is under way.
    QTRY_VERIFY(page->workerBar()->status().contains(" MB of "));
    screenshot("7-scan-mode-saving");
    // No is the answer to the stop question, so the save should go on.
    dialogs_.answers = {MessageAnswer::No};
    QTest::mouseClick(page->workerBar()->stopButton(), Qt::LeftButton);
    QCOMPARE(dialogs_.shown.back().text, QString::fromLatin1(kStopQuestionText));
    // The save may also have finished meanwhile, leaving the full 2 GiB file.
    QVERIFY(page->worker().running() ||
            QFileInfo(out.filePath("zeros.img.img")).size() == (qint64{2} << 30));
    dialogs_.answers = {MessageAnswer::Yes};
    // Only a save still running is stopped; one that already ended needs no click.
    if (page->worker().running()) {
      QTest::mouseClick(page->workerBar()->stopButton(), Qt::LeftButton);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!page->worker().running(), 60000);
    // A stopped save reports the same status as a completed one.
    QCOMPARE(page->workerBar()->status(),
             QStringLiteral("Image Saved,Choose any one of the mode and click next."));
    // The stopped save leaves a file shorter than the 2 GiB disk.
    QVERIFY(QFileInfo(out.filePath("zeros.img.img")).size() < (qint64{2} << 30));
    QVERIFY(window_->nextButton()->isEnabled());
  }

  void oneInstanceAtATime() {
    QTemporaryDir dir;
    {
      // The first lock is held until the end of the block, so the second one in the same folder is
      // refused.
      const SingleInstance first(dir.path());
      QVERIFY(first.acquired());
      const SingleInstance second(dir.path());
      QVERIFY(!second.acquired());
    }
    // A lock left by a process that no longer runs is taken over.
    QFile stale(QDir(dir.path()).filePath("quillon.lock"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    // The lock text is three lines: a number, the program name and this machine's host name.
    stale.write("999999999\nquillon\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    stale.close();
    // A temporary object is enough: acquiring succeeds despite the existing lock file.
    QVERIFY(SingleInstance(dir.path()).acquired());

    // Two programs: the second one says so and ends.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLON_LOCK_DIR", dir.path());
    // Both programs run offscreen, use the temporary lock folder and are told not to wait for a
    // user.
    env.insert("QUILLON_NONINTERACTIVE", "1");
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(QUILLON_GUI_PROGRAM), {});
    QVERIFY(first.waitForStarted());
    // The second program starts only once the lock file exists, so the first has taken the lock.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QDir(dir.path()).filePath("quillon.lock")), 10000);
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QUILLON_GUI_PROGRAM), {});
    QVERIFY(second.waitForFinished(20000));
    // The second program ends on its own with exit code 1 and the another-instance text on
    // standard error.
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(second.readAllStandardError().contains(kAnotherInstanceText));
    // The first program is still running and holding the lock, so it is killed and waited for.
    first.kill();
    first.waitForFinished();
  }
};

} // namespace
} // namespace quillon::ui

// QTEST_MAIN creates the application and runs the test slots; the moc include supplies the
// Q_OBJECT code for a class defined in this .cpp file.
QTEST_MAIN(quillon::ui::WizardTest)
#include "wizard_test.moc"
