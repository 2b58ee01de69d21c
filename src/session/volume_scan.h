// VolumeScan: one volume opened for browsing, whatever its file system. It owns the file
// system's parser, its browse adapter and the found-item tree, runs the scan in the chosen
// recovery mode (with the advanced mode's choices) and lists the advanced mode's candidates.
// Both front ends drive a volume through it, so the rules of which mode each file system has,
// what the advanced choices mean and what a failed scan says are written once.
#pragma once

#include "browse/fs_browser.h"
#include "core/item_tree.h"
#include "core/worker_control.h"
#include "volumes/volume_record.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class Progress;
class readWriteInterface;

enum class ScanMode { Standard, Advanced, Deep };

// What the advanced input page (or the command line) chose.
struct AdvancedChoice {
  std::size_t candidate = 0;                      // the allocation-table or MFT candidate
  std::optional<std::uint32_t> sectorsPerCluster; // the file system's default when absent
  std::optional<std::size_t> heap;                // exFAT: the cluster-heap candidate
};

struct ScanOptions {
  ScanMode mode = ScanMode::Standard;
  AdvancedChoice advanced;
  bool formatted = false; // FAT family: the drive was formatted, chains are not trusted
  // What a stop ends. The wizard keeps what was found (the tree is filled); the command line
  // ends the run and lists nothing.
  StopRule stopRule = StopRule::EndsPhase;
  // The end of the scan is told as the wizard tells it (a message box and the status line);
  // the command line prints its own.
  bool endMessages = false;
};

struct ScanOutcome {
  enum class Status {
    Scanned, // the tree's top level is filled
    Stopped, // a stop came; under StopRule::EndsPhase the tree shows what was found
    Failed,  // the volume could not be read in this mode
    Refused, // the options do not apply to this file system (a usage error)
  };
  Status status = Status::Scanned;
  std::string what;    // what failed ("cannot read the NTFS volume"), for Failed and Stopped
  std::string why;     // why
  bool listed = false; // the tree shows what was found (Scanned, or Stopped under EndsPhase)
};

// One table of candidates as the advanced input page offers them.
struct CandidateTable {
  std::string header;      // the column the offsets go under ("Table Offset", "Heap Offset", ...)
  std::string labelFormat; // each candidate's label, with %d for its index ("FAT32_ENTRY:%d")
  std::vector<std::uint64_t> offsets;
  std::string pageLabelFormat; // the label in the advanced input page's list (labelFormat if empty)
};

// One cluster size the advanced input page offers: its text and the sectors per cluster it
// stands for.
struct ClusterChoice {
  std::string text;
  std::uint32_t sectorsPerCluster = 0;
  // Worked out from the volume itself; the text then says from what ("4 (from 37 folders)").
  bool inferred = false;
};

// The mode to start a volume in, as far as a quick look tells: the standard mode, unless the
// file system's own records cannot be read and the advanced mode finds what it needs.
struct ModeAdvice {
  ScanMode mode = ScanMode::Standard;
  // What the advanced mode would start from ("table found at sector 132, 4 sectors per cluster
  // inferred"); empty for the standard mode.
  std::string found;
};

struct CandidateOutcome {
  bool offered = true;                // false: this file system has no advanced mode
  std::string why;                    // why it is not offered
  std::vector<CandidateTable> tables; // the tables' candidates; an exFAT volume's heaps second
  // The cluster sizes offered, in the page's order (the boot sector's own first when it is
  // sound).
  std::vector<ClusterChoice> clusterChoices;
  // What the cluster choices count, as the command line heads them.
  std::string clusterHeader = "Sectors per cluster";
  // The label of the candidate list on the advanced input page.
  std::string entriesLabel = "TFS :";
};

class VolumeScan {
public:
  VolumeScan(const VolumeRecord &volume, Progress &progress, WorkerControl &control)
      : volume_(volume), progress_(progress), control_(control) {}
  virtual ~VolumeScan() = default;
  VolumeScan(const VolumeScan &) = delete;
  VolumeScan &operator=(const VolumeScan &) = delete;

  // Runs the scan on the calling thread and fills the tree's top level. A stop of an earlier
  // run is forgotten.
  ScanOutcome scan(const ScanOptions &options) {
    control_.beginRun(options.stopRule);
    const ScanOutcome outcome = runScan(options);
    if (options.endMessages) {
      reportEnd(outcome);
    }
    return outcome;
  }
  // Searches for up to maximum candidates of the advanced mode (3 when below 1). A stop ends
  // the search and the candidates found so far are offered. With endMessages the search ends
  // as the advanced input page tells it (how many were found, "Parsing done...").
  CandidateOutcome candidates(std::int64_t maximum, bool endMessages = false) {
    control_.beginRun(StopRule::EndsPhase);
    endMessages_ = endMessages;
    return findCandidates(maximum < 1 ? 3 : maximum);
  }

  // Which mode reads the volume (a bounded look: the boot sector, then the first 128 MiB).
  [[nodiscard]] virtual ModeAdvice adviseMode() { return {}; }

  [[nodiscard]] FsBrowser &browser() { return *browser_; }
  [[nodiscard]] ItemTree &tree() { return tree_; }
  [[nodiscard]] const VolumeRecord &volume() const { return volume_; }

protected:
  virtual ScanOutcome runScan(const ScanOptions &options) = 0;
  virtual CandidateOutcome findCandidates(std::int64_t maximum);
  // Tells the end of a scan: "Scanning process completed..." and "Processing done..." unless
  // the file system has texts of its own.
  virtual void reportEnd(const ScanOutcome &outcome);

  // The outcome of a scan that ran: Stopped when a stop came while it ran (begun: the control's
  // stop count before it), Failed with why when it found nothing, else Scanned. The tree's top
  // level is filled (unless the scan filled it itself) when something was found and the run's
  // rule keeps what a stopped scan found.
  ScanOutcome finish(std::uint64_t begun, bool scanned, std::string why, bool fill = true);
  [[nodiscard]] ScanOutcome failed(std::string why) const;
  [[nodiscard]] static ScanOutcome refused(std::string why);

  VolumeRecord volume_;
  Progress &progress_;
  WorkerControl &control_;
  bool endMessages_ = false; // the candidate search tells its end (the advanced input page)
  ItemTree tree_;
  std::unique_ptr<FsBrowser> browser_;
};

// A VolumeScan over one parser class and its browse adapter: the parser reads the volume, the
// adapter shows it. The file systems' scans derive from it.
template <typename Parser, typename Browser> class ParserScan : public VolumeScan {
public:
  ParserScan(readWriteInterface &disk, const VolumeRecord &volume, Progress &progress,
             WorkerControl &control)
      : VolumeScan(volume, progress, control),
        parser_(std::make_unique<Parser>(disk, progress, control, volume)) {
    browser_ = std::make_unique<Browser>(*parser_);
  }

protected:
  std::unique_ptr<Parser> parser_;
};

// Opens the volume for its file system (volume.kind); nullptr when no file system of that kind
// can be read.
[[nodiscard]] std::unique_ptr<VolumeScan> openVolumeScan(readWriteInterface &disk,
                                                         const VolumeRecord &volume,
                                                         Progress &progress,
                                                         WorkerControl &control);

} // namespace quillon
