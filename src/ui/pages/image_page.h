// The image page: the kind of disk (dynamic or fixed), the VMDK options, the image file and
// what its header says. Next leads to the scan-mode page.
#pragma once

#include "ui/pages/wizard_page.h"

#include <filesystem>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace quillon::ui {

inline constexpr char kImageFileFilter[] =
    "Virtual disks (*.vmdk *.vhd *.vhdx *.vdi *.qcow2 *.qcow *.img);;All files (*)";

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
  // The snapshot chain of the chosen file, from it down to its base; a row chosen there is the
  // state that is opened.
  [[nodiscard]] QGroupBox *chainGroup() const { return chainGroup_; }
  [[nodiscard]] QListWidget *chainList() const { return chain_; }
  // What opening the image said: warnings, or why it cannot be opened.
  [[nodiscard]] QLabel *openNote() const { return chainNote_; }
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
  // Opens the chosen file's chain to show it; a parent that cannot be found is offered to be
  // located by hand.
  void showChain();
  void chooseLayer(int row);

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
  QGroupBox *chainGroup_;
  QListWidget *chain_;
  QLabel *chainNote_;
  // The states offered: the chain's files, top first, then the chosen file's internal snapshots.
  struct State {
    std::filesystem::path path;
    std::string snapshot; // an internal snapshot's ID; empty for a layer's current state
  };
  std::vector<State> states_;
  std::optional<std::filesystem::path> topParent_; // the parent named for the chosen file
  QString chosenPath_; // the path chosen with "..." (empty until then)
};

} // namespace quillon::ui
