// Opening and scanning NTFS volumes: the standard and deep modes run worker A, the advanced mode
// searches for MFT candidates and runs worker B from the chosen one.
#include "browse/ntfs_browser.h"
#include "browse/ntfs_workers.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "fs/ntfs/ntfs.h"
#include "fs/ntfs/ntfs_tree.h"
#include "session/fs_registry.h"

#include <algorithm>

namespace quillon {
namespace {

constexpr NtfsScanOptions kQuiet{.endMessages = false};

NtfsScanOptions workerOptions(const ScanOptions &options) {
  return NtfsScanOptions{.endMessages = options.endMessages};
}

class NtfsScan final : public ParserScan<ntfs, NtfsBrowser> {
public:
  using ParserScan::ParserScan;

  ScanOutcome runScan(const ScanOptions &options) override {
    const std::uint64_t begun = control_.stopRequests();
    if (options.mode == ScanMode::Advanced) {
      const auto wanted = static_cast<std::int64_t>(options.advanced.candidate);
      // A search the advanced input page ran already is not run again.
      const std::int64_t found =
          static_cast<std::int64_t>(parser_->candidates.size()) > wanted
              ? static_cast<std::int64_t>(parser_->candidates.size())
              : runNtfsCandidateSearch(*parser_, std::max<std::int64_t>(3, wanted + 1), kQuiet);
      if (control_.endPhase() == PhaseEnd::RunStopped) {
        return finish(begun, false, {});
      }
      if (wanted >= found) {
        return ScanOutcome{ScanOutcome::Status::Failed,
                           "no MFT candidate " + std::to_string(wanted),
                           std::to_string(found) + " candidates were found"};
      }
      // Without a size given, the one the candidate's place and runs tell (or the boot
      // sector's) stands: a default would replace it.
      runNtfsWorkerB(*parser_, tree_, wanted, options.advanced.sectorsPerCluster.value_or(0),
                     workerOptions(options));
    } else {
      parser_->mode = options.mode == ScanMode::Deep ? NtfsMode::Deep : NtfsMode::Standard;
      runNtfsWorkerA(*parser_, tree_, workerOptions(options));
    }
    ScanOutcome outcome = finish(begun, !ntfsTopLevel(*parser_).empty(),
                                 options.mode == ScanMode::Standard
                                     ? "no MFT was found (--mode deep scans the volume for MFT "
                                       "records)"
                                     : "no MFT records were found",
                                 false);
    if (outcome.status == ScanOutcome::Status::Failed) {
      outcome.what = "cannot read the NTFS volume"; // however the volume's type was written
    }
    return outcome;
  }

  // The workers tell the end themselves.
  void reportEnd(const ScanOutcome &) override {}

  CandidateOutcome findCandidates(std::int64_t maximum) override {
    const std::int64_t found =
        runNtfsCandidateSearch(*parser_, maximum, NtfsScanOptions{.endMessages = endMessages_});
    CandidateTable table{"Record Offset", "MFT_ENTRY:%d", {}, {}};
    for (std::int64_t i = 0; i < found && static_cast<std::size_t>(i) < parser_->candidates.size();
         ++i) {
      table.offsets.push_back(parser_->candidates[static_cast<std::size_t>(i)].recordOffset);
    }
    CandidateOutcome out;
    out.tables.push_back(std::move(table));
    // The first candidate's place and runs tell its volume's cluster size: offered first.
    std::vector<std::uint32_t> sizes;
    if (!parser_->candidates.empty() && parser_->selectMftCandidate(0) &&
        parser_->clusterSize >= kSectorSize) {
      sizes.push_back(static_cast<std::uint32_t>(parser_->clusterSize / kSectorSize));
    }
    for (const std::uint32_t spc : {8U, 4U, 2U, 16U, 32U, 64U, 1U, 128U}) {
      if (std::find(sizes.begin(), sizes.end(), spc) == sizes.end()) {
        sizes.push_back(spc);
      }
    }
    for (const std::uint32_t spc : sizes) {
      out.clusterChoices.push_back({std::to_string(spc), spc});
    }
    return out;
  }
};

} // namespace

std::unique_ptr<VolumeScan> openNtfsScan(readWriteInterface &disk, const VolumeRecord &volume,
                                         Progress &progress, WorkerControl &control) {
  return std::make_unique<NtfsScan>(disk, volume, progress, control);
}

} // namespace quillon
