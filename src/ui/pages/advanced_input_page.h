// The advanced input page: searches the chosen volume for its metadata's candidate places (MFT
// records, allocation tables, exFAT cluster heaps) on a worker, offers them with the cluster
// sizes, and hands the choice with the volume's parser to the scan page.
#pragma once

#include "session/volume_scan.h"
#include "ui/app/worker.h"
#include "ui/pages/wizard_page.h"
#include "volumes/volume_record.h"

#include <memory>
#include <optional>

class QComboBox;
class QLabel;

namespace quillon::ui {

class WorkerBar;

inline constexpr char kNoCandidatesText[] =
    "No candidate was found on this volume, so it cannot be read in the advanced mode. Go back "
    "and try the standard mode, or treat the volume as RAW to carve its files.";

class AdvancedInputPage final : public WizardPage {
  Q_OBJECT
public:
  // maxFileSystems: how many candidates to search for; formatted: the FAT family's chains are
  // not trusted.
  AdvancedInputPage(WizardContext &context, const VolumeRecord &volume,
                    std::int64_t maxFileSystems, bool formatted, QWidget *parent = nullptr);
  ~AdvancedInputPage() override;

  WizardPage *createNext() override;
  void stopWork() override;

  [[nodiscard]] QComboBox *entries() const { return entries_; }
  [[nodiscard]] QLabel *entriesLabel() const { return entriesLabel_; }
  [[nodiscard]] QComboBox *clusters() const { return clusters_; }
  [[nodiscard]] QComboBox *heaps() const { return heaps_; }
  [[nodiscard]] WorkerBar *workerBar() const { return bar_; }
  [[nodiscard]] Worker &worker() { return worker_; }
  [[nodiscard]] const std::optional<CandidateOutcome> &outcome() const { return outcome_; }

private:
  void startSearch();
  void searchFinished();

  VolumeRecord volume_;
  std::int64_t maximum_;
  bool formatted_;
  std::shared_ptr<VolumeScan> scan_;
  std::optional<CandidateOutcome> outcome_;
  QLabel *entriesLabel_;
  QComboBox *entries_;
  QLabel *clustersLabel_;
  QComboBox *clusters_;
  QLabel *heapsLabel_;
  QComboBox *heaps_;
  WorkerBar *bar_;
  Worker worker_;
};

} // namespace quillon::ui
