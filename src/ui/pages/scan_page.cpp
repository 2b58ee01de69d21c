// The scan page.
#include "ui/pages/scan_page.h"

#include "browse/preview.h"
#include "browse/save_folder.h"
#include "browse/search.h"
#include "browse/tree_growth.h"
#include "core/text_format.h"
#include "ui/app/dialog_service.h"
#include "ui/app/wizard_context.h"
#include "ui/models/file_list_model.h"
#include "ui/models/item_tree_model.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/worker_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon::ui {
namespace {

QString qText(const std::string &s) { return QString::fromStdString(s); }

// "ROOT\Docs\a.txt": a search row's path as the list shows it.
std::string shownPath(const std::vector<std::string> &names) {
  // The names are joined under the root text with backslashes. An empty list gives the root text
  // alone.
  std::string path = kRootItemText;
  for (const std::string &name : names) {
    path += "\\" + name;
  }
  return path;
}

// For example, fsType "NTFS" at start sector 2048 reads "NTFS · <size> from sector 2048". A volume
// with a number gets "Volume <n> · " in front of that.
QString volumeText(const VolumeRecord &v) {
  const QString what = QObject::tr("%1 · %2 from sector %3")
                           .arg(qText(v.fsType), qText(sizeText(v.sizeBytes())))
                           .arg(static_cast<qulonglong>(v.startSector));
  return v.number.empty() ? what : QObject::tr("Volume %1 · %2").arg(qText(v.number), what);
}

} // namespace

ScanPage::ScanPage(WizardContext &context, const VolumeRecord &volume, const ScanOptions &options,
                   QWidget *parent)
    : ScanPage(context, volume, options, parent, nullptr) {}

// A null scan gives an empty record to the main constructor, which then asks the session to open
// that record.
ScanPage::ScanPage(WizardContext &context, std::shared_ptr<VolumeScan> scan,
                   const ScanOptions &options, QWidget *parent)
    : ScanPage(context, scan ? scan->volume() : VolumeRecord{}, options, parent, scan) {}

ScanPage::ScanPage(WizardContext &context, const VolumeRecord &volume, const ScanOptions &options,
                   QWidget *parent, std::shared_ptr<VolumeScan> scan)
    : WizardPage(context, tr("Browse and save what was found"), parent), volume_(volume),
      options_(options), scan_(std::move(scan)), volumeData_(new QLineEdit(this)),
      split_(new QSplitter(this)), tree_(new QTreeView(this)),
      treeModel_(new ItemTreeModel(this)), nameFilter_(new QLineEdit(this)),
      deletedOnly_(new QCheckBox(tr("Deleted only"), this)), list_(new QTreeView(this)),
      listModel_(new FileListModel(this)), filter_(new FileListFilter(this)),
      header_(new CheckHeader(this)), preview_(new PreviewPane(this)),
      pattern_(new QLineEdit(this)), search_(makeButton(tr("Search"), "search", this)),
      output_(new QLineEdit(this)),
      browse_(makeButton(QStringLiteral("..."), "browse", this, tr("Choose the output folder"))),
      save_(makeButton(tr("Save"), "save", this)),
      bar_(new WorkerBar(context.progress, context.control, true, this)) {
  // buildPage runs first, because it also fixes the stop rule and end messages in options_ before
  // any scan uses them.
  buildPage();
  if (!scan_) {
    scan_ = context_.session.openVolume(volume_);
  }
  // Back stays off until a scan outcome exists, because setWorking enables it only when outcome_
  // is set.
  setBackEnabled(false);
  // When the volume cannot be opened, no scan starts. The message waits until the page is on
  // screen, and Back is enabled so the user can leave.
  if (!scan_) {
    QTimer::singleShot(0, this, [this] {
      informNoCaption(this, tr(kNotValidDriveText));
      bar_->setStatus(tr(kNotValidDriveStatus));
      setBackEnabled(true);
    });
    return;
  }
  // The scan starts from the event loop, after construction has returned and the page is shown.
  QTimer::singleShot(0, this, &ScanPage::startScan);
}

void ScanPage::buildPage() {
  options_.stopRule = StopRule::EndsPhase;
  options_.endMessages = true;
  auto *layout = new QVBoxLayout(this);
  auto *top = new QHBoxLayout;
  auto *dataLabel = new QLabel(tr("Volume Data:"), this);
  dataLabel->setBuddy(volumeData_);
  volumeData_->setReadOnly(true);
  volumeData_->setAccessibleName(dataLabel->text());
  volumeData_->setText(volumeText(volume_));
  top->addWidget(dataLabel);
  top->addWidget(volumeData_, 1);
  layout->addLayout(top);

  tree_->setModel(treeModel_);
  tree_->setHeaderHidden(true);
  tree_->setUniformRowHeights(true);
  tree_->setAccessibleName(tr("Found folders and files"));
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  split_->addWidget(tree_);

  auto *right = new QSplitter(Qt::Vertical, split_);
  auto *listBox = new QWidget(right);
  auto *listLayout = new QVBoxLayout(listBox);
  listLayout->setContentsMargins(0, 0, 0, 0);
  auto *filterRow = new QHBoxLayout;
  nameFilter_->setPlaceholderText(tr("Show names containing…"));
  nameFilter_->setAccessibleName(tr("Filter names"));
  nameFilter_->setClearButtonEnabled(true);
  filterRow->addWidget(nameFilter_, 1);
  filterRow->addWidget(deletedOnly_);
  listLayout->addLayout(filterRow);
  filter_->setSourceModel(listModel_);
  list_->setModel(filter_);
  list_->setHeader(header_);
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAlternatingRowColors(true);
  list_->setSortingEnabled(true);
  // A sort column of -1 keeps the model's own order until the user clicks a header.
  list_->sortByColumn(-1, Qt::AscendingOrder);
  list_->setAccessibleName(tr("File(s) List"));
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Columns as wide as their texts: a time, a size, the attribute letters.
  const QFontMetrics metrics(list_->font());
  const int timeWidth = metrics.horizontalAdvance(QStringLiteral("00/00/0000  00:00 PM")) + 24;
  // There is one width per column of kListColumns, in order: the name, three times, the size and
  // the attributes.
  const int widths[] = {170,
                        timeWidth,
                        timeWidth,
                        timeWidth,
                        metrics.horizontalAdvance(QStringLiteral("1023.99 MB")) + 24,
                        metrics.horizontalAdvance(QStringLiteral("Attribute")) + 40};
  for (std::size_t c = 0; c < kListColumns.size(); ++c) {
    list_->setColumnWidth(static_cast<int>(c), widths[c]);
  }
  header_->setStretchLastSection(true);
  listLayout->addWidget(list_, 1);
  right->addWidget(listBox);
  right->addWidget(preview_);
  right->setStretchFactor(0, 3);
  right->setStretchFactor(1, 2);
  split_->addWidget(right);
  split_->setStretchFactor(0, 1);
  split_->setStretchFactor(1, 3);
  split_->setSizes({260, 840});
  layout->addWidget(split_, 1);

  auto *controls = new QGridLayout;
  auto *searchLabel = new QLabel(QString::fromLatin1(kSearchLabelText), this);
  searchLabel->setBuddy(pattern_);
  pattern_->setAccessibleName(tr("Search pattern"));
  pattern_->setPlaceholderText(tr("A regular expression: jpg|png, ^report"));
  controls->addWidget(new QLabel(tr("Search:"), this), 0, 0);
  controls->addWidget(pattern_, 0, 1);
  controls->addWidget(search_, 0, 2);
  controls->addWidget(searchLabel, 0, 3);
  auto *outLabel = new QLabel(tr("Output folder:"), this);
  outLabel->setBuddy(output_);
  output_->setAccessibleName(outLabel->text());
  output_->setPlaceholderText(tr("Where saved files go"));
  controls->addWidget(outLabel, 1, 0);
  controls->addWidget(output_, 1, 1);
  controls->addWidget(browse_, 1, 2);
  controls->addWidget(save_, 1, 3, Qt::AlignLeft);
  controls->setColumnStretch(1, 1);
  layout->addLayout(controls);
  layout->addWidget(bar_);

  connect(tree_, &QTreeView::clicked, this, &ScanPage::treeClicked);
  connect(tree_, &QTreeView::doubleClicked, this, &ScanPage::treeDoubleClicked);
  connect(list_, &QTreeView::clicked, this, &ScanPage::listClicked);
  connect(list_, &QTreeView::customContextMenuRequested, this, &ScanPage::listMenu);
  // Checking a folder changes every item below it; the list follows once, after all of them.
  connect(treeModel_, &ItemTreeModel::dataChanged, this, [this] {
    if (!listSyncQueued_) {
      listSyncQueued_ = true;
      QTimer::singleShot(0, this, [this] {
        listSyncQueued_ = false;
        listModel_->treeChecksChanged();
      });
    }
  });
  // The header checkbox shows checked only when every list row is checked, and toggling it checks
  // or unchecks them all.
  connect(listModel_, &FileListModel::checksChanged, this,
          [this] { header_->setChecked(listModel_->allChecked()); });
  connect(header_, &CheckHeader::toggled, listModel_, &FileListModel::setAllChecked);
  connect(nameFilter_, &QLineEdit::textChanged, filter_, &FileListFilter::setNameText);
  connect(deletedOnly_, &QCheckBox::toggled, filter_, &FileListFilter::setDeletedOnly);
  connect(search_, &QPushButton::clicked, this, &ScanPage::startSearch);
  connect(pattern_, &QLineEdit::returnPressed, this, &ScanPage::startSearch);
  connect(save_, &QPushButton::clicked, this, &ScanPage::startSave);
  connect(browse_, &QPushButton::clicked, this, &ScanPage::chooseOutputFolder);
  connect(bar_, &WorkerBar::paused, this, [this] { bar_->setStatus(tr(kPauseStatus)); });
  connect(bar_, &WorkerBar::resumed, this, [this] { bar_->setStatus(tr(kResumeStatus)); });
  connect(bar_, &WorkerBar::stopRequested, this, [this] { bar_->setStatus(tr(kStopStatus)); });
  // One worker runs the scan, searches and saves. scanning_ tells the scan's end apart from the
  // other two, which both end in saveFinished.
  connect(&worker_, &Worker::finished, this, [this] {
    if (scanning_) {
      scanFinished();
      return;
    }
    // Search rows show whole paths: the name column takes their width, when there are few
    // enough rows to measure.
    if (listModel_->holdsSearchResults() && listModel_->rowCount() <= 5000) {
      list_->resizeColumnToContents(0);
    }
    saveFinished();
  });

}

ScanPage::~ScanPage() { stopWork(); }

// Only the main worker counts as busy. A running preview read is handled separately by showPreview
// and refuseWhileBusy.
bool ScanPage::busy() const { return worker_.running(); }

// While working, the tree, the list, search and save are disabled. Back is enabled only when idle
// and after the scan has produced an outcome.
void ScanPage::setWorking(bool working) {
  bar_->setRunning(working);
  setBackEnabled(!working && outcome_.has_value());
  for (QWidget *w : std::initializer_list<QWidget *>{tree_, list_, search_, save_, pattern_}) {
    w->setEnabled(!working);
  }
}

void ScanPage::startScan() {
  scanning_ = true;
  setWorking(true);
  preview_->showMessage(tr("The volume is being scanned."));
  worker_.start([this] {
    ScanOutcome outcome = scan_->scan(options_);
    // The outcome is copied into a queued call, so outcome_ is written only on the GUI thread.
    QMetaObject::invokeMethod(this, [this, outcome] { outcome_ = outcome; }, Qt::QueuedConnection);
  });
}

void ScanPage::scanFinished() {
  scanning_ = false;
  // If no outcome arrived, the scan counts as stopped, with empty what and why texts.
  if (!outcome_) {
    outcome_ = ScanOutcome{ScanOutcome::Status::Stopped, {}, {}, false};
  }
  ItemTree &tree = scan_->tree();
  FsBrowser &browser = scan_->browser();
  // Nothing is checked until the user checks it: Save then writes what was checked, or the
  // selected folder.
  if (tree.rootItem() != kNoItem) {
    tree.setChecked(tree.rootItem(), false);
  }
  // Expanding a folder grows it through the browser. The captured references stay valid because
  // scan_ keeps the scan alive for the page's lifetime.
  treeModel_->setTree(&tree, [&browser, &tree](ItemHandle item) { expanding(browser, tree, item); });
  const QModelIndex root = treeModel_->indexOf(tree.rootItem());
  if (root.isValid()) {
    tree_->expand(root);
    tree_->setCurrentIndex(root);
  }
  setWorking(false);
  preview_->clear();
  // A failed scan shows its "what: why" text in the status line. Other outcomes leave the status
  // as the scan set it.
  if (outcome_->status == ScanOutcome::Status::Failed) {
    bar_->setStatus(qText(outcome_->what + ": " + outcome_->why));
  }
}

void ScanPage::treeClicked(const QModelIndex &index) {
  if (busy() || !scan_) {
    return;
  }
  const ItemHandle item = treeModel_->itemOf(index);
  ItemTree &tree = scan_->tree();
  // labelClick returns rows only when the list should change. flush passes any tree growth to the
  // view before the list is updated.
  auto rows = labelClick(scan_->browser(), tree, item);
  treeModel_->flush();
  if (rows) {
    listModel_->showTreeRows(&scan_->browser(), &tree, std::move(*rows));
  }
  if (tree.valid(item) && tree.icon(item) == IconKind::File) {
    showPreview(tree.data(item));
  }
}

void ScanPage::treeDoubleClicked(const QModelIndex &index) {
  if (busy() || !scan_) {
    return;
  }
  ItemTree &tree = scan_->tree();
  // A double-click may save the file into the output folder, even when that path is empty. The
  // result then reports the written path or the error.
  DoubleClickResult result =
      doubleClick(scan_->browser(), tree, treeModel_->itemOf(index), outputFolder());
  treeModel_->flush();
  if (result.rows) {
    listModel_->showTreeRows(&scan_->browser(), &tree, std::move(*result.rows));
  }
  if (result.saved) {
    const SaveResult &saved = *result.saved;
    if (saved.status == SaveStatus::Complete || saved.status == SaveStatus::Partial) {
      informNoCaption(this, QString::asprintf("file is dumped in path  :  %s   ",
                                              saved.path.string().c_str()));
    } else {
      inform(this, tr("The file could not be saved: %1").arg(qText(saved.error)));
    }
  }
}

void ScanPage::listClicked(const QModelIndex &index) {
  if (busy() || !scan_ || !index.isValid()) {
    return;
  }
  // The list view shows the filter proxy, so the index is mapped to the source row first. Search
  // rows, and rows whose item is not in the tree, use their own record.
  const int row = filter_->mapToSource(index).row();
  const ListRow &r = listModel_->row(row);
  const ItemTree &tree = scan_->tree();
  showPreview(listModel_->holdsSearchResults() || !tree.valid(r.item) ? r.record
                                                                       : tree.data(r.item));
}

void ScanPage::showPreview(const ItemData &record) {
  // Only one preview read runs at a time, and a click during a read is ignored.
  if (!scan_ || previewWorker_.running()) {
    return;
  }
  FsBrowser &browser = scan_->browser();
  // Folders, and records this browser does not own, clear the pane instead of being read.
  if (!browser.owns(record) || browser.info(record).folder) {
    preview_->clear();
    return;
  }
  const EntryInfo info = browser.info(record);
  preview_->showMessage(tr("Reading %1…").arg(qText(info.name)));
  previewWorker_.start([this, record, info, &browser] {
    const std::uint64_t size = browser.dataSize(record);
    // At most kPreviewLimit bytes are read. A 10-byte file gets a 10-byte buffer, and a larger
    // file gets the limit.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPreviewLimit)));
    std::string error;
    const bool described = browser.fileData(record, error).has_value();
    std::optional<std::size_t> got;
    if (described) {
      got = browser.read(record, 0, bytes);
    }
    // The check covers only the bytes actually read, and a read of 0 bytes never counts as zeros.
    const bool zeros = got && *got > 0 &&
                       std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*got),
                                   [](std::uint8_t b) { return b == 0; });
    QMetaObject::invokeMethod(
        this,
        [this, info, size, bytes = std::move(bytes), got, error, zeros, described]() mutable {
          const QString name = qText(info.name);
          // A file whose data is not described, or whose read failed, shows the error text, worded
          // by whether it was deleted.
          if (!described || !got) {
            preview_->showMessage(
                info.deleted
                    ? tr("The data of the deleted file %1 is gone: %2").arg(name, qText(error))
                    : tr("The data of %1 cannot be read: %2").arg(name, qText(error)));
            return;
          }
          if (zeros && info.deleted) {
            preview_->showMessage(tr("The data of the deleted file %1 is gone: its clusters hold "
                                     "only zeros now.")
                                      .arg(name));
            return;
          }
          // The buffer is trimmed to the bytes read, while the full size is passed so the pane can
          // show it.
          bytes.resize(*got);
          preview_->showFile(name, bytes, size);
        },
        Qt::QueuedConnection);
  });
}

void ScanPage::listMenu(const QPoint &at) {
  const QModelIndex index = list_->indexAt(at);
  if (!index.isValid() || busy() || !scan_) {
    return;
  }
  const int row = filter_->mapToSource(index).row();
  // The row is copied, because the menu's lambdas keep it after the model may have changed.
  const ListRow r = listModel_->row(row);
  const ItemTree &tree = scan_->tree();
  const ItemData record =
      listModel_->holdsSearchResults() || !tree.valid(r.item) ? r.record : tree.data(r.item);
  QMenu menu(this);
  menu.addAction(tr("Save…"), this, [this, record] {
    // With no output folder set, the user is asked for one. The second check covers a cancelled
    // dialog.
    if (outputFolder().empty()) {
      chooseOutputFolder();
    }
    if (outputFolder().empty()) {
      return;
    }
    // This save runs on the GUI thread and blocks until the one file is written.
    const SaveResult saved = scan_->browser().saveFile(record, outputFolder());
    if (saved.status == SaveStatus::Complete || saved.status == SaveStatus::Partial) {
      informNoCaption(this, QString::asprintf("file is dumped in path  :  %s   ",
                                              saved.path.string().c_str()));
    } else {
      inform(this, tr("The file could not be saved: %1").arg(qText(saved.error)));
    }
  });
  menu.addAction(tr("Copy path"), this, [this, r] {
    QString path = qText(r.columns[0]);
    // Search rows already hold the whole path in column 0. For tree rows, the parent names are
    // gathered upward, stopping below the root. For example, a.txt in Docs gives {"Docs","a.txt"}
    // and then the shown path.
    if (!listModel_->holdsSearchResults() && scan_->tree().valid(r.item)) {
      std::vector<std::string> names;
      for (ItemHandle at = scan_->tree().parent(r.item); at != kNoItem && at != scan_->tree().rootItem();
           at = scan_->tree().parent(at)) {
        names.insert(names.begin(), scan_->tree().text(at));
      }
      names.push_back(r.columns[0]);
      path = qText(shownPath(names));
    }
    QApplication::clipboard()->setText(path);
  });
  menu.exec(list_->viewport()->mapToGlobal(at));
}

bool ScanPage::refuseWhileBusy() {
  // Nothing starts before the scan outcome exists or while the worker runs. Otherwise the call
  // waits for any preview read to end before the caller starts a worker on the browser.
  if (busy() || !outcome_) {
    inform(this, QString::fromLatin1(kBusyText));
    return true;
  }
  previewWorker_.wait();
  return false;
}

std::filesystem::path ScanPage::outputFolder() const {
  // Surrounding spaces are dropped, and an empty field gives an empty path.
  return output_->text().trimmed().toStdString();
}

void ScanPage::chooseOutputFolder() {
  // A dialog that returns an empty string clears the field.
  output_->setText(dialogs().chooseFolder(this, tr(kChooseFolderTitle)));
}

void ScanPage::startSearch() {
  if (!scan_ || refuseWhileBusy()) {
    return;
  }
  const std::string pattern = pattern_->text().toStdString();
  // The list switches to search rows before the worker starts. Each hit is turned into a row on
  // the worker thread and appended in order through queued calls on the GUI thread.
  listModel_->startSearchRows(&scan_->browser());
  preview_->clear();
  setWorking(true);
  FsBrowser &browser = scan_->browser();
  const ItemTree &tree = scan_->tree();
  // A stop during the search ends the phase.
  context_.control.beginRun(StopRule::EndsPhase);
  worker_.start([this, pattern, &browser, &tree] {
    (void)searchTree(browser, tree, pattern, context_.progress, context_.control,
                     [this, &browser](const SearchHit &hit) {
                       ListRow row = detailRow(browser, hit.record, shownPath(hit.path));
                       const bool deleted = browser.info(hit.record).deleted;
                       QMetaObject::invokeMethod(
                           this, [this, row = std::move(row), deleted]() mutable {
                             listModel_->appendSearchRow(std::move(row), deleted);
                           },
                           Qt::QueuedConnection);
                     });
  });
}

void ScanPage::startSave() {
  if (!scan_ || refuseWhileBusy()) {
    return;
  }
  const std::filesystem::path out = outputFolder();
  if (out.empty()) {
    inform(this, QString::fromLatin1(kSelectOutputFolderText));
    return;
  }
  FsBrowser &browser = scan_->browser();
  const ItemTree &tree = scan_->tree();
  std::vector<SaveTarget> targets;
  // For example, three result rows with none checked means all three are saved.
  if (listModel_->holdsSearchResults()) {
    // The checked result rows, or all of them when none is checked.
    for (int r = 0; r < listModel_->rowCount(); ++r) {
      if (listModel_->rowChecked(r)) {
        targets.push_back({listModel_->row(r).record, {}});
      }
    }
    if (targets.empty()) {
      for (int r = 0; r < listModel_->rowCount(); ++r) {
        targets.push_back({listModel_->row(r).record, {}});
      }
    }
  } else {
    targets = checkedTargets(browser, tree);
  }
  // When nothing is checked, the folder or file selected in the tree is saved instead. A
  // placeholder, or an item the browser does not own, is not saved.
  if (targets.empty()) {
    const ItemHandle selected = treeModel_->itemOf(tree_->currentIndex());
    if (tree.valid(selected) && tree.icon(selected) != IconKind::Placeholder &&
        browser.owns(tree.data(selected))) {
      targets.push_back({tree.data(selected), {}});
    }
  }
  if (targets.empty()) {
    inform(this, tr("Check the folders and files to save, or select one in the tree."));
    return;
  }
  // Clearing scanning_ sends the worker's end to saveFinished. Clearing saveDone_ means a save
  // that ends otherwise shows no summary.
  scanning_ = false;
  saveDone_ = false;
  setWorking(true);
  // A stop during a save ends the whole run.
  context_.control.beginRun(StopRule::EndsRun);
  worker_.start([this, targets, out, &browser] {
    const SaveReport report = saveTargets(browser, targets, out, context_.progress, context_.control);
    const std::uint64_t problems = report.failures.size() + report.partial;
    // A stopped save still counts as done, so the summary reports what was written before the
    // stop.
    const bool done = report.status == SaveReport::Status::Done ||
                      report.status == SaveReport::Status::Stopped;
    QMetaObject::invokeMethod(
        this,
        [this, written = report.written, problems, done] {
          savedFiles_ = written;
          saveProblems_ = problems;
          saveDone_ = done;
        },
        Qt::QueuedConnection);
  });
}

void ScanPage::saveFinished() {
  setWorking(false);
  // The second status line is cleared after each search or save.
  context_.progress.setSecondStatus("");
  if (!saveDone_) {
    return;
  }
  // The counts are narrowed to int for Qt's %n plural form.
  QString text = tr("%n file(s) saved into %1.", nullptr, static_cast<int>(savedFiles_))
                     .arg(output_->text().trimmed());
  if (saveProblems_ != 0) {
    text += " " + tr("%n file(s) had parts that could not be read, or could not be written.",
                     nullptr, static_cast<int>(saveProblems_));
  }
  text += "\n" + tr("Open the folder?");
  if (askYesNo(this, text, MessageIcon::Information)) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(output_->text().trimmed()));
  }
}

// Both workers are stopped or waited for, so neither lambda, each of which uses this page,
// outlives it. The destructor relies on this.
void ScanPage::stopWork() {
  worker_.stopAndWait(context_.control);
  previewWorker_.wait();
}

} // namespace quillon::ui
