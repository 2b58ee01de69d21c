// The advanced input page.
#include "ui/pages/advanced_input_page.h"

#include "core/text_format.h"
#include "ui/app/dialog_service.h"
#include "ui/app/wizard_context.h"
#include "ui/pages/scan_page.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/worker_bar.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon::ui {
namespace {

// The labels of a table's candidates, as its list shows them.
QStringList labelsOf(const CandidateTable &table) {
  const std::string &format =
      table.pageLabelFormat.empty() ? table.labelFormat : table.pageLabelFormat;
  QStringList labels;
  for (std::size_t i = 0; i < table.offsets.size(); ++i) {
    labels << QString::fromStdString(quillon::format(format.c_str(), static_cast<int>(i)));
  }
  return labels;
}

// The candidate's number in a label such as "MFT_ENTRY:10".
std::size_t numberOf(const QString &label) {
  return static_cast<std::size_t>(label.section(':', -1).toULongLong());
}

} // namespace

AdvancedInputPage::AdvancedInputPage(WizardContext &context, const VolumeRecord &volume,
                                     std::int64_t maxFileSystems, bool formatted, QWidget *parent)
    : WizardPage(context, tr("Choose where the volume's records lie"), parent), volume_(volume),
      maximum_(maxFileSystems < 1 ? 3 : maxFileSystems), formatted_(formatted),
      entriesLabel_(new QLabel(tr("TFS :"), this)), entries_(new QComboBox(this)),
      clustersLabel_(new QLabel(tr("Sector Per Cluster :"), this)), clusters_(new QComboBox(this)),
      heapsLabel_(new QLabel(tr("Heap Offset :"), this)), heaps_(new QComboBox(this)),
      bar_(new WorkerBar(context.progress, context.control, true, this)) {
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(
      tr("Volume %1: %2, %3 sectors from sector %4")
          .arg(QString::fromStdString(volume.number), QString::fromStdString(volume.fsType))
          .arg(static_cast<qulonglong>(volume.sectorCount))
          .arg(static_cast<qulonglong>(volume.startSector)),
      this));
  auto *group = new QGroupBox(tr("Advanced Input:"), this);
  auto *grid = new QGridLayout(group);
  const std::initializer_list<std::pair<QLabel *, QComboBox *>> rows = {
      {entriesLabel_, entries_}, {clustersLabel_, clusters_}, {heapsLabel_, heaps_}};
  int row = 0;
  for (const auto &[label, box] : rows) {
    label->setBuddy(box);
    box->setAccessibleName(label->text());
    box->setMinimumWidth(220);
    grid->addWidget(label, row, 0);
    grid->addWidget(box, row, 1);
    ++row;
  }
  grid->setColumnStretch(2, 1);
  layout->addWidget(group);
  layout->addWidget(makeNote(tr("The candidates are the places where the volume's tables were "
                                "found; the first ones are the likeliest. Choose one, the "
                                "cluster size, and press Next to read the volume from there."),
                             this));
  layout->addStretch(1);
  layout->addWidget(bar_);

  connect(bar_, &WorkerBar::paused, this, [this] { bar_->setStatus(tr("Pause button pressed")); });
  connect(bar_, &WorkerBar::resumed, this,
          [this] { bar_->setStatus(tr("Resume button pressed")); });
  connect(bar_, &WorkerBar::stopRequested, this, [this] {
    bar_->setStatus(tr("stop button pressed"));
    setBackEnabled(true);
  });
  connect(&worker_, &Worker::finished, this, &AdvancedInputPage::searchFinished);

  setNextEnabled(false);
  setBackEnabled(false);
  const bool exFat = volume_.kind == FsKind::ExFat;
  clustersLabel_->setVisible(true);
  heapsLabel_->setVisible(exFat);
  heaps_->setVisible(exFat);
  if (exFat) {
    clusters_->setToolTip(tr("exFAT cluster sizes are powers of two: 3 means 2^3 = 8 sectors "
                             "(4 KiB), 8 means 256 sectors (128 KiB)."));
  }
  scan_ = context_.session.openVolume(volume_);
  QTimer::singleShot(0, this, &AdvancedInputPage::startSearch);
}

AdvancedInputPage::~AdvancedInputPage() { stopWork(); }

void AdvancedInputPage::startSearch() {
  if (!scan_) {
    informNoCaption(this, tr("Please Restart the program to rebegin necessary initialisation..."));
    setBackEnabled(true);
    return;
  }
  if (volume_.kind == FsKind::Ntfs) {
    bar_->setStatus(tr("ntfs partition selected...."));
  }
  bar_->setRunning(true);
  const std::shared_ptr<VolumeScan> scan = scan_;
  const std::int64_t maximum = maximum_;
  worker_.start([this, scan, maximum] {
    CandidateOutcome found = scan->candidates(maximum, true);
    QMetaObject::invokeMethod(
        this, [this, found] { outcome_ = found; }, Qt::QueuedConnection);
  });
}

void AdvancedInputPage::searchFinished() {
  bar_->setRunning(false);
  setBackEnabled(true);
  if (!outcome_ || !outcome_->offered) {
    inform(this, QString::fromStdString(outcome_ ? outcome_->why : std::string()));
    return;
  }
  entriesLabel_->setText(QString::fromStdString(outcome_->entriesLabel));
  // The candidate list is sorted as text, as its sorted list control showed it.
  QStringList entries = labelsOf(outcome_->tables.front());
  entries.sort();
  entries_->addItems(entries);
  if (outcome_->tables.size() > 1) {
    heaps_->addItems(labelsOf(outcome_->tables[1]));
  }
  for (const ClusterChoice &c : outcome_->clusterChoices) {
    clusters_->addItem(QString::fromStdString(c.text), c.sectorsPerCluster);
  }
  if (entries_->count() == 0) {
    // No table is left, but the volume told its layout: the files can still be read, each as
    // contiguous clusters.
    const bool inferred =
        std::any_of(outcome_->clusterChoices.begin(), outcome_->clusterChoices.end(),
                    [](const ClusterChoice &c) { return c.inferred; });
    if (!inferred) {
      inform(this, tr(kNoCandidatesText));
      setNextEnabled(false);
      return;
    }
    entries_->addItem(tr("No table: files read as contiguous"));
  }
  entries_->setCurrentIndex(0);
  clusters_->setCurrentIndex(0);
  heaps_->setCurrentIndex(heaps_->count() > 0 ? 0 : -1);
  setNextEnabled(true);
}

WizardPage *AdvancedInputPage::createNext() {
  if (worker_.running() || entries_->currentIndex() < 0 || clusters_->currentIndex() < 0) {
    return nullptr;
  }
  ScanOptions options;
  options.mode = ScanMode::Advanced;
  options.formatted = formatted_;
  options.advanced.candidate = numberOf(entries_->currentText());
  options.advanced.sectorsPerCluster = clusters_->currentData().toUInt();
  if (heaps_->isVisible() && heaps_->currentIndex() >= 0) {
    options.advanced.heap = numberOf(heaps_->currentText());
  }
  return new ScanPage(context_, scan_, options);
}

void AdvancedInputPage::stopWork() { worker_.stopAndWait(context_.control); }

} // namespace quillon::ui
