// The scan-mode page.
#include "ui/pages/scan_mode_page.h"

#include "disk/image_save.h"
#include "session/wizard_rules.h"
#include "ui/app/dialog_service.h"
#include "ui/app/wizard_context.h"
#include "ui/pages/volume_list_page.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/worker_bar.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

namespace quillon::ui {

// Every child widget is created with this page as its Qt parent, so the page owns and deletes
// them. The bar shares the wizard's progress and stop control, so a stop from the bar reaches
// whatever the worker runs.
ScanModePage::ScanModePage(WizardContext &context, QWidget *parent)
    : WizardPage(context, tr("How are the volumes to be found?"), parent),
      drive_(new QLabel(this)), standard_(new QRadioButton(tr("Standard Scan"), this)),
      gpt_(new QCheckBox(tr("GPT format"), this)),
      advance_(new QRadioButton(tr("Advance Scan"), this)),
      doNotSkip_(new QCheckBox(tr("Do not Skip Volume Size While Parsing in Advance  Scan "), this)),
      custom_(new QCheckBox(tr("Custom Setting:"), this)),
      fromLabel_(new QLabel(tr("Starting Sector:"), this)), from_(new QLineEdit(this)),
      toLabel_(new QLabel(tr("Ending Sector:"), this)), to_(new QLineEdit(this)),
      saveImage_(new QCheckBox(tr("Save Disk Image:"), this)), output_(new QLineEdit(this)),
      saveButton_(makeButton(tr("Save Image"), "save", this)),
      bar_(new WorkerBar(context.progress, context.control, false, this)) {
  auto *layout = new QVBoxLayout(this);
  auto *driveRow = new QHBoxLayout;
  driveRow->addWidget(new QLabel(tr("Currently Selected Drive :"), this));
  drive_->setText(QString::fromStdString(context.chosen.path.string()));
  drive_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  drive_->setAccessibleName(tr("Currently Selected Drive :"));
  driveRow->addWidget(drive_, 1);
  layout->addLayout(driveRow);

  // Column 0 of the grid is a 16-pixel indent, so the options under each mode sit in column 1 with
  // their notes to the right, and column 3 takes the spare width.
  auto *modes = new QGroupBox(tr("Scan Mode"), this);
  auto *grid = new QGridLayout(modes);
  grid->addWidget(standard_, 0, 0, 1, 2);
  grid->addWidget(gpt_, 1, 1);
  auto *gptNote = new QLabel(tr("(* Check If Partition type is GPT)"), modes);
  grid->addWidget(gptNote, 1, 2, 1, 2);
  grid->addWidget(advance_, 2, 0, 1, 2);
  grid->addWidget(doNotSkip_, 3, 1, 1, 3);
  grid->addWidget(custom_, 4, 1);
  // One validator serves both sector fields. "\d*" accepts only digits, and it also accepts an
  // empty field, which createNext then passes to typedNumber as it stands.
  const auto *digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")),
                                                       this);
  for (QLineEdit *edit : {from_, to_}) {
    edit->setValidator(digits);
    edit->setText(QStringLiteral("0"));
  }
  from_->setAccessibleName(fromLabel_->text());
  to_->setAccessibleName(toLabel_->text());
  fromLabel_->setBuddy(from_);
  toLabel_->setBuddy(to_);
  grid->addWidget(fromLabel_, 5, 1);
  grid->addWidget(from_, 5, 2);
  grid->addWidget(toLabel_, 6, 1);
  grid->addWidget(to_, 6, 2);
  grid->setColumnMinimumWidth(0, 16);
  grid->setColumnStretch(3, 1);
  layout->addWidget(modes);

  auto *image = new QGroupBox(tr("Disk Image"), this);
  auto *imageLayout = new QHBoxLayout(image);
  imageLayout->addWidget(saveImage_);
  output_->setReadOnly(true);
  output_->setAccessibleName(tr("Image file"));
  output_->setPlaceholderText(tr("The raw image file written"));
  imageLayout->addWidget(output_, 1);
  imageLayout->addWidget(saveButton_);
  layout->addWidget(image);
  layout->addStretch(1);
  bar_->setStatus(QString::fromLatin1(kChooseModeText));
  bar_->setStopQuestion([this] { return askYesNo(this, QString::fromLatin1(kStopQuestionText)); });
  layout->addWidget(bar_);

  // Only the standard button is connected. The two radio buttons share a parent and so are
  // exclusive, which means choosing Advance also toggles Standard off and still calls modeChanged.
  connect(standard_, &QRadioButton::toggled, this, &ScanModePage::modeChanged);
  connect(custom_, &QCheckBox::toggled, this, &ScanModePage::modeChanged);
  // clicked fires only on user clicks, not on setChecked. The disk-space reminder appears on every
  // click, whether it checks or unchecks the box.
  connect(saveImage_, &QCheckBox::clicked, this, [this](bool checked) {
    inform(this, QString::fromLatin1(kDiskSpaceText));
    saveButton_->setEnabled(checked);
  });
  connect(saveButton_, &QPushButton::clicked, this, &ScanModePage::saveImage);
  connect(&worker_, &Worker::finished, this, &ScanModePage::saveFinished);
  // The page starts in the standard mode with the save button off, so the GPT box is enabled and
  // every advance-scan option is disabled.
  saveButton_->setEnabled(false);
  standard_->setChecked(true);
  modeChanged();
  // The reminder comes once the page is on screen.
  QTimer::singleShot(0, this, [this] { inform(this, QString::fromLatin1(kDiskSpaceText)); });
}

// Stops a running image copy before the widgets and the worker are destroyed.
ScanModePage::~ScanModePage() { stopWork(); }

// GPT applies only to the standard mode, and the skip and custom options apply only to the advance
// mode. The sector range needs both Advance and Custom, so Advance with Custom unchecked leaves
// all four range widgets disabled.
void ScanModePage::modeChanged() {
  const bool advance = advance_->isChecked();
  gpt_->setEnabled(!advance);
  doNotSkip_->setEnabled(advance);
  custom_->setEnabled(advance);
  const bool range = advance && custom_->isChecked();
  for (QWidget *w : std::initializer_list<QWidget *>{fromLabel_, from_, toLabel_, to_}) {
    w->setEnabled(range);
  }
}

WizardPage *ScanModePage::createNext() {
  VolumeListPage::Discovery discovery;
  discovery.options.scan = advance_->isChecked();
  // A GPT box left checked before switching to Advance is ignored, because disabling the box does
  // not clear it.
  discovery.options.gpt = gpt_->isChecked() && !discovery.options.scan;
  // Found volumes are skipped unless both the advance mode and Do-not-skip are chosen, so a
  // standard scan always skips them.
  discovery.options.skipFoundVolumes = !(discovery.options.scan && doNotSkip_->isChecked());
  // Without Custom, the sector range keeps the values Discovery starts with.
  if (discovery.options.scan && custom_->isChecked()) {
    discovery.options.fromSector = typedNumber(from_->text().toStdString());
    discovery.options.toSector = typedNumber(to_->text().toStdString());
  }
  return new VolumeListPage(context_, discovery);
}

void ScanModePage::saveImage() {
  const QString folder = dialogs().chooseFolder(this, tr("Please select the folder."));
  // A cancelled folder dialog returns an empty string, and the page is left as it was.
  if (folder.isEmpty()) {
    return;
  }
  const std::filesystem::path target = folder.toStdString();
  const std::filesystem::path output = imageOutputPath(target, context_.chosen.path);
  output_->setText(QString::fromStdString(output.string()));
  setSaving(true);
  // The worker gets its own copy of the chosen image, so it never reads context_.chosen while it
  // runs.
  const ImageChoice chosen = context_.chosen;
  worker_.start([this, chosen, target] {
    std::filesystem::path written;
    (void)context_.session.saveDiskImage(chosen.reader, chosen.path, target, written);
  });
}

void ScanModePage::saveFinished() { setSaving(false); }

void ScanModePage::setSaving(bool saving) {
  bar_->setRunning(saving);
  setNextEnabled(!saving);
  setBackEnabled(!saving);
  // The save button comes back only when no copy is running and Save Disk Image is still checked.
  saveButton_->setEnabled(!saving && saveImage_->isChecked());
  saveImage_->setEnabled(!saving);
}

// Stops the copy through the shared wizard control and blocks until the worker has ended.
void ScanModePage::stopWork() { worker_.stopAndWait(context_.control); }

} // namespace quillon::ui
