// The image page: the kind of disk (dynamic or fixed), the VMDK options, the image file and
// what its header says. Next leads to the scan-mode page.
#pragma once

#include "ui/pages/wizard_page.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quillon::ui {

inline constexpr char kImageFileFilter[] = "Virtual disks (*.vmdk *.vhd *.vdi);;All files (*)";

class ImagePage final : public WizardPage {
  Q_OBJECT
public:
  explicit ImagePage(WizardContext &context, QWidget *parent = nullptr);

  WizardPage *createNext() override;
  [[nodiscard]] bool hasBack() const override { return false; }

  // Chooses the image as "..." does after the file dialog (also for a dropped file and the
  // command line's image).
  void chooseImage(const QString &path);

  [[nodiscard]] QRadioButton *dynamicDisk() const { return dynamic_; }
  [[nodiscard]] QRadioButton *fixedDisk() const { return fixed_; }
  [[nodiscard]] QCheckBox *split() const { return split_; }
  [[nodiscard]] QCheckBox *descriptor() const { return descriptor_; }
  [[nodiscard]] QComboBox *extentType() const { return extentType_; }
  [[nodiscard]] QLineEdit *pathEdit() const { return path_; }
  [[nodiscard]] QPushButton *browseButton() const { return browse_; }
  [[nodiscard]] QGroupBox *informationGroup() const { return information_; }
  // The value shown beside an information label ("File Format Version:", "Size of HDD:", ...).
  [[nodiscard]] QString informationValue(const QString &label) const;

protected:
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;

private:
  void dynamicClicked();
  void fixedClicked();
  void descriptorToggled(bool checked);
  void browse();
  void showInformation(bool shown);

  QRadioButton *fixed_;
  QRadioButton *dynamic_;
  QCheckBox *split_;
  QComboBox *extentType_;
  QCheckBox *descriptor_;
  QLineEdit *path_;
  QPushButton *browse_;
  QGroupBox *information_;
  QLabel *version_;
  QLabel *size_;
  QLabel *sectors_;
  QLabel *heads_;
  QLabel *cylinders_;
  QLabel *container_;
  QString chosenPath_; // the path chosen with "..." (empty until then)
};

} // namespace quillon::ui
