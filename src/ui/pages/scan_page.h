// The scan page: scans the chosen volume on a worker (Pause, Resume, Stop), then shows what was
// found as a check-box tree beside a detail list with a preview of the selected file. Folders
// grow when they are opened; search runs on a worker; Save writes what is checked (or the
// selected folder) into the output folder on a worker.
#pragma once

#include "session/volume_scan.h"
#include "ui/app/worker.h"
#include "ui/pages/wizard_page.h"
#include "volumes/volume_record.h"

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTreeView;

namespace quillon::ui {

class CheckHeader;
class FileListFilter;
class FileListModel;
class ItemTreeModel;
class PreviewPane;
class WorkerBar;

inline constexpr char kNotValidDriveText[] = "not a valid drive.";
inline constexpr char kNotValidDriveStatus[] = "Not a valid Drive .Go back";
inline constexpr char kPauseStatus[] = "Pause button pressed";
inline constexpr char kResumeStatus[] = "Resume button pressed";
inline constexpr char kStopStatus[] = "stop button pressed.Please wait for the process to be stopped.";
inline constexpr char kChooseFolderTitle[] = "Please choose a folder.";

class ScanPage final : public WizardPage {
  Q_OBJECT
public:
  ScanPage(WizardContext &context, const VolumeRecord &volume, const ScanOptions &options,
           QWidget *parent = nullptr);
  // The advanced road: the volume's scan is the one whose candidates the advanced input page
  // searched, and options carry the choices made there.
  ScanPage(WizardContext &context, std::shared_ptr<VolumeScan> scan, const ScanOptions &options,
           QWidget *parent = nullptr);
  ~ScanPage() override;

  WizardPage *createNext() override { return nullptr; }
  [[nodiscard]] bool hasNext() const override { return false; }
  void stopWork() override;

  // The scan's result once it ended (nullopt while it runs).
  [[nodiscard]] const std::optional<ScanOutcome> &outcome() const { return outcome_; }
  [[nodiscard]] bool busy() const;

  [[nodiscard]] QTreeView *treeView() const { return tree_; }
  [[nodiscard]] QTreeView *listView() const { return list_; }
  [[nodiscard]] ItemTreeModel *treeModel() const { return treeModel_; }
  [[nodiscard]] FileListModel *listModel() const { return listModel_; }
  [[nodiscard]] FileListFilter *listFilter() const { return filter_; }
  [[nodiscard]] CheckHeader *listHeader() const { return header_; }
  [[nodiscard]] QLineEdit *nameFilter() const { return nameFilter_; }
  [[nodiscard]] QCheckBox *deletedOnly() const { return deletedOnly_; }
  [[nodiscard]] QLineEdit *searchField() const { return pattern_; }
  [[nodiscard]] QPushButton *searchButton() const { return search_; }
  [[nodiscard]] QLineEdit *outputField() const { return output_; }
  [[nodiscard]] QPushButton *browseButton() const { return browse_; }
  [[nodiscard]] QPushButton *saveButton() const { return save_; }
  [[nodiscard]] WorkerBar *workerBar() const { return bar_; }
  [[nodiscard]] PreviewPane *preview() const { return preview_; }
  [[nodiscard]] Worker &worker() { return worker_; }
  [[nodiscard]] Worker &previewWorker() { return previewWorker_; }
  [[nodiscard]] VolumeScan *volumeScan() const { return scan_.get(); }

private:
  ScanPage(WizardContext &context, const VolumeRecord &volume, const ScanOptions &options,
           QWidget *parent, std::shared_ptr<VolumeScan> scan);
  void buildPage();
  void startScan();
  void scanFinished();
  void treeClicked(const QModelIndex &index);
  void treeDoubleClicked(const QModelIndex &index);
  void listClicked(const QModelIndex &index);
  void listMenu(const QPoint &at);
  void startSearch();
  void startSave();
  void saveFinished();
  void showPreview(const ItemData &record);
  void setWorking(bool working);
  void chooseOutputFolder();
  [[nodiscard]] bool refuseWhileBusy();
  [[nodiscard]] std::filesystem::path outputFolder() const;

  VolumeRecord volume_;
  ScanOptions options_;
  std::shared_ptr<VolumeScan> scan_;
  std::optional<ScanOutcome> outcome_;
  bool scanning_ = false;
  std::uint64_t savedFiles_ = 0;
  std::uint64_t saveProblems_ = 0;
  bool saveDone_ = false;
  bool listSyncQueued_ = false;

  QLineEdit *volumeData_;
  QSplitter *split_;
  QTreeView *tree_;
  ItemTreeModel *treeModel_;
  QLineEdit *nameFilter_;
  QCheckBox *deletedOnly_;
  QTreeView *list_;
  FileListModel *listModel_;
  FileListFilter *filter_;
  CheckHeader *header_;
  PreviewPane *preview_;
  QLineEdit *pattern_;
  QPushButton *search_;
  QLineEdit *output_;
  QPushButton *browse_;
  QPushButton *save_;
  WorkerBar *bar_;
  Worker worker_;
  Worker previewWorker_;
};

} // namespace quillon::ui
