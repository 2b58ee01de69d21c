// The raw recovery page.
#include "ui/pages/raw_recovery_page.h"

#include "browse/preview.h"
#include "carving/find_writer.h"
#include "carving/signature_file.h"
#include "carving/volume_bytes.h"
#include "session/free_space.h"
#include "ui/app/dialog_service.h"
#include "ui/app/wizard_context.h"
#include "ui/models/item_tree_model.h"
#include "ui/pages/signature_editor.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/preview_pane.h"
#include "ui/widgets/worker_bar.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSplitter>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

namespace quillon::ui {
namespace {

constexpr int kItemRole = Qt::UserRole;

} // namespace

RawRecoveryPage::RawRecoveryPage(WizardContext &context, const VolumeRecord &volume,
                                 QWidget *parent)
    : WizardPage(context, tr("Carve files by their signatures"), parent), volume_(volume),
      path_(new QLineEdit(this)),
      choose_(makeButton(QStringLiteral("..."), "browse", this, tr("Choose a signature file"))),
      parse_(makeButton(tr("Parse"), "search", this)),
      loadDefault_(new QCheckBox(tr("Load Default Items "), this)),
      freeOnly_(new QCheckBox(tr("Carve free space only"), this)),
      setting_(makeButton(tr("Setting"), "add", this, tr("Setting"))), tree_(new QTreeView(this)),
      treeModel_(new ItemTreeModel(this)), list_(new QListWidget(this)),
      preview_(new PreviewPane(this)), output_(new QLineEdit(this)),
      browse_(makeButton(QStringLiteral("..."), "browse", this, tr("Choose the output folder"))),
      save_(makeButton(tr("Save"), "save", this)),
      bar_(new WorkerBar(context.progress, raw_.control, true, this)) {
  auto *layout = new QVBoxLayout(this);
  auto *group = new QGroupBox(tr(kRawGroupText), this);
  auto *grid = new QGridLayout(group);
  auto *pathLabel = new QLabel(tr("Signature file:"), group);
  pathLabel->setBuddy(path_);
  path_->setAccessibleName(pathLabel->text());
  path_->setText(QString::fromStdString(defaultSignaturePath().string()));
  grid->addWidget(pathLabel, 0, 0);
  grid->addWidget(path_, 0, 1);
  grid->addWidget(choose_, 0, 2);
  grid->addWidget(parse_, 0, 3);
  loadDefault_->setChecked(true);
  freeOnly_->setToolTip(tr("Carve only the clusters the volume's file system marks free, so that "
                           "the files it still lists are not found again"));
  auto *boxes = new QHBoxLayout;
  boxes->addWidget(loadDefault_);
  boxes->addWidget(freeOnly_);
  boxes->addStretch(1);
  grid->addLayout(boxes, 1, 1);
  auto *settingRow = new QHBoxLayout;
  settingRow->addWidget(setting_);
  settingRow->addWidget(new QLabel(tr("[Add new signatures in \n new/existing file]"), group));
  grid->addLayout(settingRow, 1, 2, 1, 2);
  grid->setColumnStretch(1, 1);
  layout->addWidget(group);

  auto *split = new QSplitter(this);
  // Beside each find: its size, and whether the end of the file was found.
  treeModel_->setDetail([this](ItemHandle item) {
    const CarvingResult *find = raw_.findOf(items_, item);
    return find != nullptr ? QString::fromStdString(findSizeText(*find)) : QString();
  });
  tree_->setModel(treeModel_);
  tree_->setHeaderHidden(true);
  // Names and sizes are shown whole; a pane too narrow for them scrolls.
  tree_->header()->setStretchLastSection(false);
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree_->setAccessibleName(tr("Finds by category"));
  split->addWidget(tree_);
  auto *right = new QSplitter(Qt::Vertical, split);
  list_->setAccessibleName(tr("File(s) List"));
  right->addWidget(list_);
  right->addWidget(preview_);
  split->addWidget(right);
  split->setSizes({430, 470});
  layout->addWidget(split, 1);

  auto *saveRow = new QHBoxLayout;
  auto *outLabel = new QLabel(tr("Output folder:"), this);
  outLabel->setBuddy(output_);
  output_->setAccessibleName(outLabel->text());
  output_->setPlaceholderText(tr("Where carved files go"));
  saveRow->addWidget(outLabel);
  saveRow->addWidget(output_, 1);
  saveRow->addWidget(browse_);
  saveRow->addWidget(save_);
  layout->addLayout(saveRow);
  layout->addWidget(bar_);
  bar_->setStatus(tr(kRawIdleStatus));

  // The stretch of the disk the volume covers, cut at the disk's end.
  if (const auto stretch = context_.session.stretch(volume_.startSector, volume_.sizeBytes())) {
    volumeBytes_ = stretch->bytes;
  }
  bytes_ = context_.session.carvingBytes(volume_.startSector);

  connect(choose_, &QPushButton::clicked, this, [this] {
    const QString file = dialogs().openFile(this, tr("Choose a signature file"),
                                            tr("Signature files (*.txt *.dat);;All files (*)"));
    if (!file.isEmpty()) {
      path_->setText(file);
    }
  });
  connect(parse_, &QPushButton::clicked, this, &RawRecoveryPage::parse);
  connect(setting_, &QPushButton::clicked, this, &RawRecoveryPage::openEditor);
  connect(tree_, &QTreeView::clicked, this, &RawRecoveryPage::treeClicked);
  connect(list_, &QListWidget::itemChanged, this, &RawRecoveryPage::listChanged);
  connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
    if (item != nullptr) {
      showFind(static_cast<ItemHandle>(item->data(kItemRole).toULongLong()));
    }
  });
  connect(browse_, &QPushButton::clicked, this, [this] {
    output_->setText(dialogs().chooseFolder(this, tr("Please choose a folder.")));
  });
  connect(save_, &QPushButton::clicked, this, &RawRecoveryPage::startSave);
  connect(bar_, &WorkerBar::paused, this, [this] { bar_->setStatus(tr(kRawPauseStatus)); });
  connect(bar_, &WorkerBar::resumed, this, [this] { bar_->setStatus(tr(kRawResumeStatus)); });
  connect(bar_, &WorkerBar::stopRequested, this, [this] { bar_->setStatus(tr(kRawStopStatus)); });
  connect(&worker_, &Worker::finished, this, [this] {
    if (carving_) {
      carvingFinished();
    } else {
      saveFinished();
    }
  });
  save_->setEnabled(false);
}

RawRecoveryPage::~RawRecoveryPage() { stopWork(); }

void RawRecoveryPage::setWorking(bool working) {
  bar_->setRunning(working);
  setBackEnabled(!working);
  for (QWidget *w :
       std::initializer_list<QWidget *>{parse_, save_, tree_, list_, path_, freeOnly_}) {
    w->setEnabled(!working);
  }
}

void RawRecoveryPage::parse() {
  if (worker_.running() || !bytes_) {
    return;
  }
  RawParseInput input;
  input.loadDefaultItems = loadDefault_->isChecked();
  input.defaultFile = defaultSignaturePath();
  input.pathField = path_->text().trimmed().toStdString();
  input.volumeBytes = volumeBytes_;
  if (!raw_.parseSignatures(input, context_.progress)) {
    return;
  }
  previewWorker_.wait();
  // The tree is the worker's while it carves; the view shows it again afterwards.
  treeModel_->setTree(nullptr, {});
  list_->clear();
  preview_->clear();
  carving_ = true;
  setWorking(true);
  const bool freeOnly = freeOnly_->isChecked();
  worker_.start([this, freeOnly] {
    (void)carveVolume(context_.session, raw_, volume_, freeOnly, items_, *bytes_,
                      context_.progress);
  });
}

void RawRecoveryPage::carvingFinished() {
  carving_ = false;
  setWorking(false);
  treeModel_->setTree(&items_, {});
  for (const ItemHandle top : items_.children(kNoItem)) {
    tree_->expand(treeModel_->indexOf(top));
  }
  save_->setEnabled(items_.rootItem() != kNoItem);
}

void RawRecoveryPage::treeClicked(const QModelIndex &index) {
  const ItemHandle item = treeModel_->itemOf(index);
  // The clicked item's files: its children that are not categories.
  const QSignalBlocker quiet(list_);
  list_->clear();
  for (const ItemHandle child : items_.children(item)) {
    if (items_.icon(child) == IconKind::Folder) {
      continue;
    }
    auto *row = new QListWidgetItem(QString::fromStdString(items_.text(child)), list_);
    row->setData(kItemRole, static_cast<qulonglong>(child));
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(items_.isChecked(child) ? Qt::Checked : Qt::Unchecked);
    row->setIcon(ItemTreeModel::fileIcon(row->text()));
    if (const CarvingResult *find = raw_.findOf(items_, child)) {
      row->setToolTip(QString::fromStdString(findSizeText(*find)));
    }
  }
  showFind(item);
}

void RawRecoveryPage::listChanged(QListWidgetItem *row) {
  const auto item = static_cast<ItemHandle>(row->data(kItemRole).toULongLong());
  items_.setChecked(item, row->checkState() == Qt::Checked);
}

void RawRecoveryPage::showFind(ItemHandle item) {
  const CarvingResult *find = raw_.findOf(items_, item);
  if (find == nullptr || !bytes_ || worker_.running() || previewWorker_.running()) {
    if (find == nullptr) {
      preview_->clear();
    }
    return;
  }
  const QString name = QString::fromStdString(items_.text(item));
  const std::uint64_t start = find->start;
  const std::uint64_t size = find->size;
  previewWorker_.start([this, name, start, size] {
    std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kPreviewLimit)));
    const bool read = bytes_->read(start, bytes);
    QMetaObject::invokeMethod(
        this,
        [this, name, size, read, bytes = std::move(bytes)] {
          if (read) {
            preview_->showFile(name, bytes, size);
          } else {
            preview_->showMessage(tr("The bytes of %1 cannot be read.").arg(name));
          }
        },
        Qt::QueuedConnection);
  });
}

void RawRecoveryPage::startSave() {
  if (worker_.running()) {
    return;
  }
  const ItemHandle selected = treeModel_->itemOf(tree_->currentIndex());
  if (!items_.valid(selected)) {
    inform(this, tr(kSelectItemToSaveText));
    return;
  }
  if (output_->text().trimmed().isEmpty()) {
    output_->setText(dialogs().chooseFolder(this, tr("Please choose a folder.")));
    if (output_->text().trimmed().isEmpty()) {
      return;
    }
  }
  previewWorker_.wait();
  const std::filesystem::path folder = output_->text().trimmed().toStdString();
  carving_ = false;
  saveRan_ = false;
  setWorking(true);
  worker_.start([this, selected, folder] {
    const FindWriteReport report = raw_.save(items_, selected, *bytes_, folder, context_.progress);
    QMetaObject::invokeMethod(
        this,
        [this, written = report.written, counted = report.counted] {
          written_ = written;
          counted_ = counted;
          saveRan_ = true;
        },
        Qt::QueuedConnection);
  });
}

void RawRecoveryPage::saveFinished() {
  setWorking(false);
  if (!saveRan_ || counted_ == 0) {
    return;
  }
  if (askYesNo(this,
               tr("%1 of %2 finds written into %3.\nOpen the folder?")
                   .arg(written_)
                   .arg(counted_)
                   .arg(output_->text().trimmed()),
               MessageIcon::Information)) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(output_->text().trimmed()));
  }
}

void RawRecoveryPage::openEditor() {
  if (editor_ == nullptr) {
    editor_ = new SignatureEditor(this);
  }
  editor_->open();
}

void RawRecoveryPage::stopWork() {
  worker_.stopAndWait(raw_.control);
  previewWorker_.wait();
}

} // namespace quillon::ui
