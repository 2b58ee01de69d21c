// The scan-mode page: how the volumes are found (the partition tables or a scan for boot
// sectors, with its options), and the copy of the whole disk into a raw image file.
#pragma once

#include "ui/app/worker.h"
#include "ui/pages/wizard_page.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quillon::ui {

class WorkerBar;

// The texts are plain char arrays, and each use turns them into a QString with
// QString::fromLatin1.
inline constexpr char kDiskSpaceText[] =
    "Make sure you have sufficient disk space at saving location of Image File";
inline constexpr char kChooseModeText[] = "Choose any one of the mode and click next....";
inline constexpr char kStopQuestionText[] = "Are you sure to stop the running process?";

class ScanModePage final : public WizardPage {
  Q_OBJECT
public:
  explicit ScanModePage(WizardContext &context, QWidget *parent = nullptr);
  ~ScanModePage() override;

  WizardPage *createNext() override;
  void stopWork() override;

  // These accessors hand out the child widgets, which the page still owns through Qt parenting.
  [[nodiscard]] QRadioButton *standardScan() const { return standard_; }
  [[nodiscard]] QRadioButton *advanceScan() const { return advance_; }
  [[nodiscard]] QCheckBox *gptFormat() const { return gpt_; }
  [[nodiscard]] QCheckBox *doNotSkip() const { return doNotSkip_; }
  [[nodiscard]] QCheckBox *customSetting() const { return custom_; }
  [[nodiscard]] QLineEdit *startingSector() const { return from_; }
  [[nodiscard]] QLineEdit *endingSector() const { return to_; }
  [[nodiscard]] QCheckBox *saveDiskImage() const { return saveImage_; }
  [[nodiscard]] QPushButton *saveImageButton() const { return saveButton_; }
  [[nodiscard]] QLineEdit *outputPath() const { return output_; }
  [[nodiscard]] WorkerBar *workerBar() const { return bar_; }
  // Runs the disk-image copy started by Save Image, and at most one copy runs at a time, because
  // the page's controls stay disabled while it runs.
  [[nodiscard]] Worker &worker() { return worker_; }

private:
  // Keeps the enabled state of the mode options in step with the radio buttons and the Custom box.
  void modeChanged();
  void saveImage();
  void saveFinished();
  // Locks the navigation and the image controls while a copy runs, and unlocks them when it ends.
  void setSaving(bool saving);

  QLabel *drive_;
  QRadioButton *standard_;
  QCheckBox *gpt_;
  QRadioButton *advance_;
  QCheckBox *doNotSkip_;
  QCheckBox *custom_;
  QLabel *fromLabel_;
  QLineEdit *from_;
  QLabel *toLabel_;
  QLineEdit *to_;
  QCheckBox *saveImage_;
  QLineEdit *output_;
  QPushButton *saveButton_;
  WorkerBar *bar_;
  // Declared after the widget pointers. The destructor stops it explicitly before the page's
  // children are deleted.
  Worker worker_;
};

} // namespace quillon::ui
