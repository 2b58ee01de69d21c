// The raw recovery page: carves files out of a volume by their signatures on a worker (Pause,
// Resume, Stop), shows the finds by category (each find with its size and whether its exact end
// was found) with the files of the clicked category and a preview of the selected find, and
// saves the checked (or the selected item's) finds. "Carve free space only" limits the run to
// the clusters the volume's file system marks free. Its Setting button opens the signature
// editor.
#pragma once

#include "carving/raw_recovery.h"
#include "core/item_tree.h"
#include "ui/app/worker.h"
#include "ui/pages/wizard_page.h"
#include "volumes/volume_record.h"

#include <memory>

class QCheckBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTreeView;

namespace quillon {
class VolumeBytes;
}

namespace quillon::ui {

class ItemTreeModel;
class PreviewPane;
class SignatureEditor;
class WorkerBar;

inline constexpr char kRawGroupText[] = "Click Parse button to add default file settings or "
                                        "create your own file to process raw recovery.";

class RawRecoveryPage final : public WizardPage {
  Q_OBJECT
public:
  RawRecoveryPage(WizardContext &context, const VolumeRecord &volume, QWidget *parent = nullptr);
  ~RawRecoveryPage() override;

  WizardPage *createNext() override { return nullptr; }
  [[nodiscard]] bool hasNext() const override { return false; }
  void stopWork() override;

  [[nodiscard]] QLineEdit *pathField() const { return path_; }
  [[nodiscard]] QPushButton *chooseButton() const { return choose_; }
  [[nodiscard]] QPushButton *parseButton() const { return parse_; }
  [[nodiscard]] QCheckBox *loadDefaultItems() const { return loadDefault_; }
  [[nodiscard]] QCheckBox *freeSpaceOnly() const { return freeOnly_; }
  [[nodiscard]] QPushButton *settingButton() const { return setting_; }
  [[nodiscard]] QTreeView *treeView() const { return tree_; }
  [[nodiscard]] ItemTreeModel *treeModel() const { return treeModel_; }
  [[nodiscard]] QListWidget *fileList() const { return list_; }
  [[nodiscard]] QLineEdit *outputField() const { return output_; }
  [[nodiscard]] QPushButton *saveButton() const { return save_; }
  [[nodiscard]] WorkerBar *workerBar() const { return bar_; }
  [[nodiscard]] PreviewPane *preview() const { return preview_; }
  [[nodiscard]] Worker &worker() { return worker_; }
  [[nodiscard]] Worker &previewWorker() { return previewWorker_; }
  [[nodiscard]] SignatureEditor *editor() const { return editor_; }
  [[nodiscard]] const RawRecovery &raw() const { return raw_; }

private:
  void parse();
  void carvingFinished();
  void treeClicked(const QModelIndex &index);
  void listChanged(QListWidgetItem *item);
  void showFind(ItemHandle item);
  void startSave();
  void saveFinished();
  void openEditor();
  void setWorking(bool working);

  VolumeRecord volume_;
  std::uint64_t volumeBytes_ = 0;
  std::unique_ptr<VolumeBytes> bytes_;
  RawRecovery raw_;
  ItemTree items_;
  bool carving_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t counted_ = 0;
  bool saveRan_ = false;

  QLineEdit *path_;
  QPushButton *choose_;
  QPushButton *parse_;
  QCheckBox *loadDefault_;
  QCheckBox *freeOnly_;
  QPushButton *setting_;
  QTreeView *tree_;
  ItemTreeModel *treeModel_;
  QListWidget *list_;
  PreviewPane *preview_;
  QLineEdit *output_;
  QPushButton *browse_;
  QPushButton *save_;
  WorkerBar *bar_;
  SignatureEditor *editor_ = nullptr;
  Worker worker_;
  Worker previewWorker_;
};

} // namespace quillon::ui
