// gui_scale: how the scan page copes with a large volume, under the offscreen platform.
//   gui_scale IMAGE FOLDER
// IMAGE is a raw NTFS volume; FOLDER names a top-level folder of it. Prints:
//   - the scan's time and the longest gap between ticks of a 5 ms timer on the GUI thread
//     while the scan runs (the window must stay responsive);
//   - the time to open FOLDER (a label click: the tree grows it, the list gets its files) until
//     the window has painted it;
//   - the time to check ROOT and count what Save would write.
#include "browse/save_folder.h"
#include "core/progress.h"
#include "ui/app/main_window.h"
#include "ui/app/wizard_context.h"
#include "ui/models/file_list_model.h"
#include "ui/models/item_tree_model.h"
#include "ui/pages/scan_page.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <filesystem>

using namespace quillon;
using namespace quillon::ui;

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gui_scale IMAGE FOLDER\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QUILLON_NONINTERACTIVE", "1");
  QApplication app(argc, argv);
  WizardContext context;
  context.chosen.path = argv[1];
  std::string error;
  if (!context.openChosenImage(error)) {
    std::fprintf(stderr, "gui_scale: cannot open %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  MainWindow window(context);
  window.resize(1200, 800);
  const auto sectors = std::filesystem::file_size(argv[1]) / 512;
  ScanOptions options;
  auto *page = new ScanPage(context, makeVolumeRecord("NTFS", 0, sectors), options);
  window.start(page);
  window.show();

  // The scan, with the GUI thread's event loop watched.
  QElapsedTimer clock;
  QElapsedTimer sinceTick;
  qint64 longestGap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longestGap = std::max(longestGap, sinceTick.restart());
  });
  clock.start();
  sinceTick.start();
  ticker.start(5);
  while (!page->outcome().has_value() || page->busy()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  ticker.stop();
  std::printf("scan: %lld ms, longest gap of the GUI thread's event loop: %lld ms\n",
              static_cast<long long>(clock.elapsed()), static_cast<long long>(longestGap));

  // Opening the folder: the tree grows it, the list fills, the window paints.
  ItemTreeModel *model = page->treeModel();
  const QModelIndex root = model->index(0, 0);
  QModelIndex folder;
  for (int r = 0; r < model->rowCount(root); ++r) {
    if (model->index(r, 0, root).data().toString() == QString::fromLocal8Bit(argv[2])) {
      folder = model->index(r, 0, root);
    }
  }
  if (!folder.isValid()) {
    std::fprintf(stderr, "gui_scale: no folder %s at the top level\n", argv[2]);
    return 1;
  }
  clock.restart();
  emit page->treeView()->clicked(folder);
  page->treeView()->expand(folder);
  window.repaint();
  QCoreApplication::processEvents();
  std::printf("open %s: %lld ms (%d tree rows, %d list rows)\n", argv[2],
              static_cast<long long>(clock.elapsed()), model->rowCount(folder),
              page->listModel()->rowCount());

  // Checking ROOT and counting for Save.
  clock.restart();
  model->setData(root, Qt::Checked, Qt::CheckStateRole);
  FsBrowser &browser = page->volumeScan()->browser();
  std::uint64_t files = 0;
  for (const SaveTarget &t : checkedTargets(browser, page->volumeScan()->tree())) {
    files += countFiles(browser, t.record);
  }
  window.repaint();
  QCoreApplication::processEvents();
  std::printf("check ROOT and count for Save: %lld ms (%llu files)\n",
              static_cast<long long>(clock.elapsed()), static_cast<unsigned long long>(files));
  return 0;
}
