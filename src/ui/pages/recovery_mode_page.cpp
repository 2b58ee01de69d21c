// The recovery-mode page.
#include "ui/pages/recovery_mode_page.h"

#include "session/wizard_rules.h"
#include "ui/app/dialog_service.h"
#include "ui/app/wizard_context.h"
#include "ui/pages/advanced_input_page.h"
#include "ui/pages/scan_page.h"
#include "ui/widgets/icons.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

namespace quillon::ui {

RecoveryModePage::RecoveryModePage(WizardContext &context, const VolumeRecord &volume,
                                   QWidget *parent)
    : WizardPage(context, tr("Choose the recovery mode"), parent), volume_(volume),
      standard_(new QRadioButton(tr("Standard"), this)),
      advanced_(new QRadioButton(tr("Advanced"), this)),
      maxLabel_(new QLabel(tr("Please Enter Max File Systems to Find :"), this)),
      maxEdit_(new QLineEdit(QStringLiteral("3"), this)),
      maxNote_(new QLabel(tr("( By  Default  it's  = 3 )"), this)),
      formattedBox_(new QCheckBox(tr("Is Drive Formated..?"), this)),
      deep_(new QRadioButton(tr("Deep"), this)) {
  auto *layout = new QVBoxLayout(this);
  auto *summary = new QLabel(
      tr("Volume %1: %2, %3 sectors from sector %4")
          .arg(QString::fromStdString(volume.number), QString::fromStdString(volume.fsType))
          .arg(static_cast<qulonglong>(volume.sectorCount))
          .arg(static_cast<qulonglong>(volume.startSector)),
      this);
  summary->setAccessibleName(tr("Chosen volume"));
  layout->addWidget(summary);

  auto *group = new QGroupBox(tr("Select Recovery Mode"), this);
  auto *grid = new QGridLayout(group);
  grid->addWidget(standard_, 0, 0, 1, 3);
  auto *standardNote = makeNote(tr("Reads the file system's own records: existing and deleted "
                                   "files of a sound volume."),
                                group);
  grid->addWidget(standardNote, 1, 1, 1, 2);
  grid->addWidget(advanced_, 2, 0, 1, 3);
  advancedNote_ = makeNote(tr("Searches the volume for the file system's tables first, when its "
                              "boot sector or table is damaged or the drive was reformatted."),
                           group);
  grid->addWidget(advancedNote_, 3, 1, 1, 2);
  maxLabel_->setBuddy(maxEdit_);
  maxEdit_->setAccessibleName(maxLabel_->text());
  maxEdit_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,6}")), this));
  maxEdit_->setMaximumWidth(80);
  grid->addWidget(maxLabel_, 4, 1);
  grid->addWidget(maxEdit_, 4, 2, Qt::AlignLeft);
  grid->addWidget(maxNote_, 5, 1, 1, 2);
  grid->addWidget(formattedBox_, 6, 1, 1, 2);
  grid->addWidget(deep_, 7, 0, 1, 3);
  auto *deepNote = makeNote(tr("Scans the whole volume for the file system's records: for a "
                               "lost MFT or a broken catalog."),
                            group);
  grid->addWidget(deepNote, 8, 1, 1, 2);
  grid->setColumnMinimumWidth(0, 16);
  grid->setColumnStretch(2, 1);
  layout->addWidget(group);
  adviceNote_ = makeNote(QString(), this);
  adviceNote_->setAccessibleName(tr("Advised mode"));
  adviceNote_->setVisible(false);
  layout->addWidget(adviceNote_);
  layout->addWidget(new QLabel(tr("Chose Any Recovery Mode And Click Next....."), this));
  layout->addStretch(1);

  const std::vector<ScanMode> modes = offeredModes(volume_);
  const auto offers = [&](ScanMode m) {
    return std::find(modes.begin(), modes.end(), m) != modes.end();
  };
  advanced_->setVisible(offers(ScanMode::Advanced));
  advancedNote_->setVisible(offers(ScanMode::Advanced));
  deep_->setVisible(offers(ScanMode::Deep));
  deepNote->setVisible(offers(ScanMode::Deep));

  connect(standard_, &QRadioButton::clicked, this, [this] { userChoice(ScanMode::Standard); });
  connect(advanced_, &QRadioButton::clicked, this, [this] { userChoice(ScanMode::Advanced); });
  connect(deep_, &QRadioButton::clicked, this, [this] { userChoice(ScanMode::Deep); });
  connect(formattedBox_, &QCheckBox::toggled, this, [this](bool on) { formatted_ = on; });
  choose(ScanMode::Standard);
  // The engine says which mode reads the volume; a volume whose boot sector is lost starts in
  // the advanced mode, with what it found. Finding that may read a few hundred MiB of a
  // damaged volume, so it runs on a thread of its own while the page is shown.
  connect(&adviceWorker_, &Worker::finished, this, &RecoveryModePage::adviceFound);
  // A stop ends the whole look, not only the phase it is in.
  adviceControl_.beginRun(StopRule::EndsRun);
  Session &session = context_.session;
  adviceWorker_.start(
      [this, looked = volume_, &session] { advice_ = session.adviseMode(looked, adviceControl_); });
}

RecoveryModePage::~RecoveryModePage() { adviceControl_.requestStop(); }

void RecoveryModePage::stopWork() {
  adviceControl_.requestStop();
  adviceWorker_.wait();
}

void RecoveryModePage::userChoice(ScanMode mode) {
  userChose_ = true;
  choose(mode);
}

void RecoveryModePage::adviceFound() {
  const std::vector<ScanMode> modes = offeredModes(volume_);
  const bool offered = std::find(modes.begin(), modes.end(), ScanMode::Advanced) != modes.end();
  if (advice_.mode != ScanMode::Advanced || !offered) {
    return;
  }
  adviceNote_->setText(tr("The standard mode cannot read this volume: its boot sector is lost. "
                          "The advanced mode can (%1).")
                           .arg(QString::fromStdString(advice_.found)));
  adviceNote_->setVisible(true);
  if (!userChose_) {
    choose(ScanMode::Advanced);
  }
}

void RecoveryModePage::choose(ScanMode mode) {
  mode_ = mode;
  formatted_ = false;
  formattedBox_->setChecked(false);
  const bool advanced = mode == ScanMode::Advanced;
  maxLabel_->setVisible(advanced);
  maxEdit_->setVisible(advanced);
  maxNote_->setVisible(advanced);
  formattedBox_->setVisible(advanced && offersFormattedBox(volume_));
  standard_->setChecked(mode == ScanMode::Standard);
  advanced_->setChecked(advanced);
  deep_->setChecked(mode == ScanMode::Deep);
}

std::int64_t RecoveryModePage::maxFileSystems() const {
  const std::uint64_t typed = typedNumber(maxEdit_->text().toStdString());
  return typed == 0 ? 3 : static_cast<std::int64_t>(typed);
}

WizardPage *RecoveryModePage::createNext() {
  // The mode is chosen: the look for advice must not run beside the next page's work.
  adviceControl_.requestStop();
  if (mode_ == ScanMode::Advanced) {
    return new AdvancedInputPage(context_, volume_, maxFileSystems(), formatted_);
  }
  ScanOptions options;
  options.mode = mode_;
  options.formatted = formatted_;
  return new ScanPage(context_, volume_, options);
}

} // namespace quillon::ui
