// The volume list page: finds the volumes of the chosen image (the partition tables on the GUI
// thread, or the boot-sector scan on a worker that adds rows while it runs), lets the user pick
// one, correct it by hand or add a custom volume, and hands the chosen one on.
#pragma once

#include "session/session.h"
#include "ui/app/worker.h"
#include "ui/pages/wizard_page.h"
#include "volumes/volume_record.h"

#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace quillon::ui {

class SectorSpinBox;
class WorkerBar;

inline constexpr char kFileNotOpenedText[] = "file not opened..";
inline constexpr char kFinishedScanningText[] = "Finished Scanning.";
inline constexpr char kSelectVolumeStatus[] = "Select volume and click next button...";
inline constexpr char kPopulatedText[] = "populated partitions....";
inline constexpr char kCustomTypeText[] = "CUSTOM ";

class VolumeListPage final : public WizardPage {
  Q_OBJECT
public:
  struct Discovery {
    DiscoveryOptions options; // options.scan: the boot-sector scan
  };

  VolumeListPage(WizardContext &context, const Discovery &discovery, QWidget *parent = nullptr);
  ~VolumeListPage() override;

  WizardPage *createNext() override;
  void stopWork() override;

  // The record of the row chosen by the last successful Next.
  [[nodiscard]] const std::optional<VolumeRecord> &selectedVolume() const { return selected_; }
  [[nodiscard]] const std::vector<VolumeRecord> &volumes() const { return volumes_; }

  [[nodiscard]] QTreeWidget *list() const { return list_; }
  [[nodiscard]] QPushButton *filterButton() const { return filter_; }
  [[nodiscard]] QPushButton *addCustomButton() const { return addCustom_; }
  [[nodiscard]] QCheckBox *customSettings() const { return custom_; }
  [[nodiscard]] QLabel *selectedVolumeLabel() const { return selectedLabel_; }
  [[nodiscard]] SectorSpinBox *startSector() const { return start_; }
  [[nodiscard]] SectorSpinBox *endSector() const { return end_; }
  [[nodiscard]] QComboBox *treatAs() const { return treatAs_; }
  [[nodiscard]] WorkerBar *workerBar() const { return bar_; }
  [[nodiscard]] Worker &worker() { return worker_; }

private:
  void discover();
  void listStandard();
  void scanBootSectors();
  void scanFinished();
  void addRow(int position, std::size_t record);
  void appendFound(const VolumeRecord &record);
  void rowSelected();
  void rowClicked(QTreeWidgetItem *item);
  void enableCustomControls(bool enabled);
  void addCustomVolume();
  void filterEntries();
  void endListing();
  [[nodiscard]] const VolumeRecord *selectedRecord() const;

  Discovery discovery_;
  std::vector<VolumeRecord> volumes_;
  std::optional<VolumeRecord> selected_;
  QTreeWidget *list_;
  QPushButton *filter_;
  QPushButton *addCustom_;
  QCheckBox *custom_;
  QGroupBox *customGroup_;
  QLabel *selectedLabel_;
  SectorSpinBox *start_;
  SectorSpinBox *end_;
  QComboBox *treatAs_;
  WorkerBar *bar_;
  Worker worker_;
};

} // namespace quillon::ui
