// The volume list page.
#include "ui/pages/volume_list_page.h"

#include "session/wizard_rules.h"
#include "ui/app/dialog_service.h"
#include "ui/app/wizard_context.h"
#include "ui/pages/raw_recovery_page.h"
#include "ui/pages/recovery_mode_page.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/sector_spin_box.h"
#include "ui/widgets/worker_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace quillon::ui {
namespace {

// Column 0 of each row keeps the index into volumes_ of its record; after Filter Entries, row
// positions no longer match indices, so every lookup reads this role.
constexpr int kRecordRole = Qt::UserRole;

QString text(const std::string &s) { return QString::fromStdString(s); }

} // namespace

// The filter, Add Custom and custom-settings controls start disabled and are enabled when listing
// ends; discover() is queued to run after construction.
VolumeListPage::VolumeListPage(WizardContext &context, const Discovery &discovery,
                               QWidget *parent)
    : WizardPage(context, tr("Choose the volume"), parent), discovery_(discovery),
      list_(new QTreeWidget(this)),
      filter_(makeButton(tr("Filter Entries"), "filter", this, tr("Filter volume entries."))),
      addCustom_(makeButton(tr("Add Custom Volume"), "add", this, tr("Add Custom Volume entry."))),
      custom_(new QCheckBox(tr("Custom Settings For Selected Volume "), this)),
      customGroup_(new QGroupBox(this)), selectedLabel_(new QLabel(this)),
      start_(new SectorSpinBox(this)), end_(new SectorSpinBox(this)),
      treatAs_(new QComboBox(this)),
      bar_(new WorkerBar(context.progress, context.control, false, this)) {
  auto *layout = new QVBoxLayout(this);
  auto *listGroup = new QGroupBox(tr("Volume List:"), this);
  auto *listLayout = new QVBoxLayout(listGroup);
  list_->setHeaderLabels({tr("Volume"), tr("File System"), tr("Volume Size"), tr("Start Sector")});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAlternatingRowColors(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setAccessibleName(tr("Volume List:"));
  // With last-section stretch off, the four columns share the width equally.
  list_->header()->setStretchLastSection(false);
  for (int column = 0; column < 4; ++column) {
    list_->header()->setSectionResizeMode(column, QHeaderView::Stretch);
  }
  listLayout->addWidget(list_);
  auto *listButtons = new QHBoxLayout;
  listButtons->addWidget(filter_);
  listButtons->addWidget(addCustom_);
  listButtons->addStretch(1);
  listLayout->addLayout(listButtons);
  layout->addWidget(listGroup, 1);

  layout->addWidget(custom_);
  auto *grid = new QGridLayout(customGroup_);
  grid->addWidget(new QLabel(tr("Selected Volume :"), customGroup_), 0, 0);
  selectedLabel_->setAccessibleName(tr("Selected Volume :"));
  grid->addWidget(selectedLabel_, 0, 1);
  auto *startLabel = new QLabel(tr("Start Sector:"), customGroup_);
  startLabel->setBuddy(start_);
  start_->setAccessibleName(startLabel->text());
  grid->addWidget(startLabel, 1, 0);
  grid->addWidget(start_, 1, 1);
  auto *endLabel = new QLabel(tr("End Sector :"), customGroup_);
  endLabel->setBuddy(end_);
  end_->setAccessibleName(endLabel->text());
  grid->addWidget(endLabel, 1, 2);
  grid->addWidget(end_, 1, 3);
  auto *typeLabel = new QLabel(tr("Treat file system as:"), customGroup_);
  typeLabel->setBuddy(treatAs_);
  treatAs_->setAccessibleName(typeLabel->text());
  // A combo index is a position in kTreatAsItems, which is what rowClicked gets from
  // treatAsItemFor.
  for (const std::string_view item : kTreatAsItems) {
    treatAs_->addItem(QString::fromLatin1(item.data(), static_cast<qsizetype>(item.size())));
  }
  // Index -1 leaves the combo blank, and createNext then leaves settings.treatAs unset.
  treatAs_->setCurrentIndex(-1);
  grid->addWidget(typeLabel, 2, 0);
  grid->addWidget(treatAs_, 2, 1);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  layout->addWidget(customGroup_);
  layout->addWidget(bar_);

  connect(list_, &QTreeWidget::itemSelectionChanged, this, &VolumeListPage::rowSelected);
  connect(list_, &QTreeWidget::itemClicked, this, &VolumeListPage::rowClicked);
  connect(custom_, &QCheckBox::toggled, this, &VolumeListPage::enableCustomControls);
  connect(addCustom_, &QPushButton::clicked, this, &VolumeListPage::addCustomVolume);
  connect(filter_, &QPushButton::clicked, this, &VolumeListPage::filterEntries);
  // Only scanBootSectors starts worker_, so scanFinished follows only the boot-sector scan.
  connect(&worker_, &Worker::finished, this, &VolumeListPage::scanFinished);

  custom_->setEnabled(false);
  enableCustomControls(false);
  addCustom_->setEnabled(false);
  filter_->setEnabled(false);
  // Discovery starts once the page is on screen.
  QTimer::singleShot(0, this, &VolumeListPage::discover);
}

// The worker's lambda captures this, so it must have ended before the members are destroyed.
VolumeListPage::~VolumeListPage() { stopWork(); }

void VolumeListPage::discover() {
  std::string error;
  // When the image cannot be opened, no rows are listed and Custom Settings stays disabled; Filter
  // is enabled anyway, and Add Custom only in scan mode.
  if (!context_.openChosenImage(error)) {
    bar_->setRunning(false);
    (void)dialogs().message(this, tr(kFileNotOpenedText) + "\n" + text(error), appTitle(),
                            MessageIcon::Information, MessageButtons::YesNo);
    filter_->setEnabled(true);
    addCustom_->setEnabled(discovery_.options.scan);
    endListing();
    return;
  }
  if (discovery_.options.scan) {
    scanBootSectors();
  } else {
    listStandard();
  }
}

void VolumeListPage::listStandard() {
  // Add Custom is hidden for partition-table listing, so custom volumes come only from the
  // boot-sector scan.
  addCustom_->hide();
  list_->clear();
  // Runs on the GUI thread and returns only after every volume is found.
  const quillon::Discovery result = context_.session.discoverVolumes(discovery_.options);
  volumes_ = result.volumes;
  for (std::size_t i = 0; i < volumes_.size(); ++i) {
    // Each record is numbered by its place in discovery order, and row i goes to position i, so
    // before filtering the Volume column reads "0", "1", and so on.
    volumes_[i].number = std::to_string(i);
    addRow(static_cast<int>(i), i);
  }
  custom_->setEnabled(!volumes_.empty());
  filter_->setEnabled(true);
  bar_->setStatus(tr(kFinishedScanningText));
  endListing();
}

void VolumeListPage::scanBootSectors() {
  addCustom_->setEnabled(false);
  setNextEnabled(false);
  setBackEnabled(false);
  list_->clear();
  volumes_.clear();
  bar_->setRunning(true);
  // The options are copied into the lambda, so the worker never reads discovery_.
  const DiscoveryOptions options = discovery_.options;
  worker_.start([this, options] {
    (void)context_.session.discoverVolumes(options, [this](const VolumeRecord &record) {
      QMetaObject::invokeMethod(this, [this, record] { appendFound(record); },
                                Qt::QueuedConnection);
    });
  });
}

void VolumeListPage::appendFound(const VolumeRecord &record) {
  volumes_.push_back(record);
  // The new record is the last in volumes_, and its row is appended after the rows already shown.
  addRow(list_->topLevelItemCount(), volumes_.size() - 1);
}

void VolumeListPage::scanFinished() {
  setBackEnabled(true);
  // Back and Next, turned off when the scan began, come back here with the other list controls.
  informNoCaption(this, tr(kPopulatedText));
  bar_->setStatus(tr(kFinishedScanningText));
  custom_->setEnabled(!volumes_.empty());
  addCustom_->setEnabled(true);
  filter_->setEnabled(true);
  setNextEnabled(true);
  endListing();
}

void VolumeListPage::endListing() {
  bar_->setRunning(false);
  bar_->setStatus(tr(kSelectVolumeStatus));
}

// position is where the row goes in the widget, and record is an index into volumes_; the two
// differ once rows are filtered.
void VolumeListPage::addRow(int position, std::size_t record) {
  const VolumeRecord &r = volumes_[record];
  auto *item = new QTreeWidgetItem({text(r.number), text(r.fsType), text(r.volumeSizeText),
                                    QString::number(static_cast<qulonglong>(r.startSector))});
  item->setData(0, kRecordRole, static_cast<qulonglong>(record));
  item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
  list_->insertTopLevelItem(position, item);
}

const VolumeRecord *VolumeListPage::selectedRecord() const {
  const QList<QTreeWidgetItem *> rows = list_->selectedItems();
  if (rows.isEmpty()) {
    return nullptr;
  }
  const auto index = static_cast<std::size_t>(rows.front()->data(0, kRecordRole).toULongLong());
  // An index past the end of volumes_ yields nullptr rather than a record.
  return index < volumes_.size() ? &volumes_[index] : nullptr;
}

void VolumeListPage::rowSelected() {
  const VolumeRecord *record = selectedRecord();
  if (record == nullptr) {
    return;
  }
  // The label copies column 0 of the row, which after filtering is the record's index.
  selectedLabel_->setText(list_->selectedItems().front()->text(0));
  start_->setValue(record->startSector);
  end_->setValue(endSectorOf(*record));
}

void VolumeListPage::rowClicked(QTreeWidgetItem *item) {
  if (item == nullptr) {
    return;
  }
  const auto index = static_cast<std::size_t>(item->data(0, kRecordRole).toULongLong());
  if (index < volumes_.size()) {
    const std::optional<std::size_t> at = treatAsItemFor(volumes_[index]);
    // A volume with no matching item blanks the combo (-1).
    treatAs_->setCurrentIndex(at ? static_cast<int>(*at) : -1);
  }
}

void VolumeListPage::enableCustomControls(bool enabled) { customGroup_->setEnabled(enabled); }

void VolumeListPage::addCustomVolume() {
  // The record gets number volumes_.size(), e.g. "3" when three exist, and is appended as the last
  // row even in a filtered list.
  VolumeRecord record = makeVolumeRecord(kCustomTypeText, 0, 0); // size text "0"
  record.number = std::to_string(volumes_.size());
  volumes_.push_back(record);
  const int position = list_->topLevelItemCount();
  addRow(position, volumes_.size() - 1);
  // Selecting the row fires rowSelected, which fills start and end from the record; both are then
  // set to 0 explicitly.
  list_->setCurrentItem(list_->topLevelItem(position));
  start_->setValue(0);
  end_->setValue(0);
  custom_->setEnabled(true);
  custom_->setChecked(true);
  enableCustomControls(true);
}

void VolumeListPage::filterEntries() {
  list_->clear();
  // The list is rebuilt from volumes_ each time, not from the rows now shown, and column 0 is
  // replaced with each record's index.
  for (const std::size_t i : filteredEntries(volumes_)) {
    addRow(list_->topLevelItemCount(), i);
    list_->topLevelItem(list_->topLevelItemCount() - 1)->setText(0, QString::number(i));
  }
}

WizardPage *VolumeListPage::createNext() {
  CustomSettings settings;
  settings.ticked = custom_->isChecked();
  settings.startSector = start_->value();
  settings.endSector = end_->value();
  if (treatAs_->currentIndex() >= 0) {
    settings.treatAs = treatAs_->currentText().toStdString();
  }
  // selectedRecord() may be nullptr when no row is selected; volumeListNext then decides, and the
  // Nowhere case shows its message.
  const VolumeListNext next =
      volumeListNext(selectedRecord(), settings, context_.session.diskSectors());
  switch (next.go) {
  case VolumeListNext::Go::Nowhere:
    if (next.messageHasCaption) {
      inform(this, text(next.message));
    } else {
      informNoCaption(this, text(next.message));
    }
    return nullptr;
  case VolumeListNext::Go::RawRecovery:
    // selected_ changes only when a next page is created, which matches the header's promise.
    selected_ = next.volume;
    return new RawRecoveryPage(context_, next.volume);
  case VolumeListNext::Go::RecoveryMode:
    break;
  }
  selected_ = next.volume;
  return new RecoveryModePage(context_, next.volume);
}

// stopAndWait goes through context_.control, which the WorkerBar also uses.
void VolumeListPage::stopWork() { worker_.stopAndWait(context_.control); }

} // namespace quillon::ui
