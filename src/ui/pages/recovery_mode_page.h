// The recovery-mode page: Standard, Advanced or Deep for the chosen volume, offering only the
// modes its file system has, and starting in the mode the engine advises for it (the advanced
// mode for a FAT-family volume whose boot sector is lost). Next leads to the advanced input page or
// the scan page.
#pragma once

#include "core/worker_control.h"
#include "session/volume_scan.h"
#include "ui/app/worker.h"
#include "ui/pages/wizard_page.h"
#include "volumes/volume_record.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace quillon::ui {

class RecoveryModePage final : public WizardPage {
  Q_OBJECT
public:
  RecoveryModePage(WizardContext &context, const VolumeRecord &volume, QWidget *parent = nullptr);
  // A look still running is stopped: leaving the page does not wait for it to read on.
  ~RecoveryModePage() override;

  WizardPage *createNext() override;
  // Stops the look for the advised mode and waits for it.
  void stopWork() override;

  [[nodiscard]] ScanMode recoveryMode() const { return mode_; }
  // "Is Drive Formated..?": the FAT family's chains are not trusted.
  [[nodiscard]] bool driveFormatted() const { return formatted_; }
  [[nodiscard]] const VolumeRecord &volume() const { return volume_; }
  // The advanced mode's "Max File Systems to Find" (3 when the field holds no number).
  [[nodiscard]] std::int64_t maxFileSystems() const;

  [[nodiscard]] QRadioButton *standard() const { return standard_; }
  [[nodiscard]] QRadioButton *advanced() const { return advanced_; }
  [[nodiscard]] QRadioButton *deep() const { return deep_; }
  [[nodiscard]] QCheckBox *formattedBox() const { return formattedBox_; }
  [[nodiscard]] QLineEdit *maxEdit() const { return maxEdit_; }
  // Why the advanced mode is chosen at the start (hidden when the standard mode is).
  [[nodiscard]] QLabel *adviceNote() const { return adviceNote_; }
  // The look that finds which mode reads the volume; it runs while the page is shown.
  [[nodiscard]] Worker &adviceWorker() { return adviceWorker_; }

private:
  void choose(ScanMode mode);
  void userChoice(ScanMode mode);
  // Takes the advice once the look has ended; a mode the user chose meanwhile stays.
  void adviceFound();

  VolumeRecord volume_;
  ScanMode mode_ = ScanMode::Standard;
  bool formatted_ = false;
  QRadioButton *standard_;
  QRadioButton *advanced_;
  QLabel *maxLabel_;
  QLineEdit *maxEdit_;
  QLabel *maxNote_;
  QCheckBox *formattedBox_;
  QRadioButton *deep_;
  QLabel *advancedNote_ = nullptr;
  QLabel *adviceNote_ = nullptr;
  bool userChose_ = false;
  ModeAdvice advice_;
  WorkerControl adviceControl_;
  Worker adviceWorker_; // after its control: joined before the control goes
};

} // namespace quillon::ui
