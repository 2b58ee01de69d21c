// Opening and scanning FAT16, FAT32 and exFAT volumes: the standard mode reads the boot sector,
// the advanced mode scans for directory entries with the chosen allocation-table candidate and
// cluster size (and on exFAT the chosen cluster heap). Files that FAT32 and exFAT volumes of
// Windows hold in their Recycle Bin get their names back.
#include "browse/exfat_browser.h"
#include "browse/fat_browser.h"
#include "browse/recycle_bin.h"
#include "core/progress.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "fs/fat/exfat.h"
#include "fs/fat/fat16.h"
#include "fs/fat/fat32.h"
#include "session/fs_registry.h"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace quillon {
namespace {

constexpr char kNoDeepModeText[] = "the deep mode reads NTFS volumes; use --mode standard or "
                                   "advanced";
constexpr char kHeapOnlyExFatText[] = "--heap applies to exFAT volumes only";

// What a failed standard scan adds when the advanced mode can start.
std::string tryAdvancedText(const ModeAdvice &advice) {
  return advice.mode == ScanMode::Advanced ? "; try --mode advanced (" + advice.found + ")"
                                           : std::string();
}

// Table candidates searched for the advanced mode: enough to reach the chosen one.
std::int64_t candidatesToFind(const AdvancedChoice &choice) {
  return std::max<std::int64_t>(3, static_cast<std::int64_t>(choice.candidate) + 1);
}

// FAT16 and FAT32 differ only in their parser class.
template <typename Parser> class FatScan final : public ParserScan<Parser, FatBrowser> {
  using Base = ParserScan<Parser, FatBrowser>;
  using Base::browser_, Base::control_, Base::endMessages_, Base::parser_, Base::progress_,
      Base::tree_, Base::volume_, Base::failed, Base::finish, Base::refused;

public:
  using Base::Base;

  ScanOutcome runScan(const ScanOptions &options) override {
    if (options.mode == ScanMode::Deep) {
      return failed(kNoDeepModeText);
    }
    if (options.advanced.heap) {
      return refused(kHeapOnlyExFatText);
    }
    const std::uint64_t begun = control_.stopRequests();
    parser_->driveFormatted = options.formatted;
    bool scanned = false;
    std::string why = "its boot sector does not describe a " + volume_.fsType + " volume";
    if (options.mode == ScanMode::Standard) {
      scanned = parser_->standardScan();
      if (!scanned) {
        why += tryAdvancedText(adviseMode());
      }
    } else {
      const AdvancedChoice &choice = options.advanced;
      (void)parser_->readBootSector();
      // A search the advanced input page ran already is not run again.
      const auto found = parser_->fatCandidates.size() > choice.candidate
                             ? parser_->fatCandidates
                             : parser_->findFatCandidates(candidatesToFind(choice));
      if (control_.endPhase() == PhaseEnd::RunStopped) {
        return finish(begun, false, {});
      }
      // Without a cluster size chosen, the boot sector's, or the one the folders found say.
      scanned = parser_->advancedScan(choice.candidate, choice.sectorsPerCluster);
      why = format("no allocation table candidate %lld (%zu were found)",
                   static_cast<long long>(choice.candidate), found.size());
    }
    ScanOutcome outcome = finish(begun, scanned, std::move(why));
    if (outcome.listed && kFat32) {
      renameRecycleBinFiles(*browser_, tree_); // FAT32 volumes of Windows
    }
    return outcome;
  }

  CandidateOutcome findCandidates(std::int64_t maximum) override {
    const bool bootOk = parser_->readBootSector();
    if (endMessages_) {
      progress_.setStatus("Finding Fat entries....");
    }
    (void)parser_->findFatCandidates(maximum);
    const std::size_t found = parser_->fatCandidates.size();
    if (found == 0 && kFat32) {
      progress_.inform("NO FAT  FAT32-ENTRY found ..");
    } else if (endMessages_) {
      progress_.inform(format("Number of %s found = %d . Please select the choice from combo box "
                              "and click Parse button to proceed.",
                              kFat32 ? "FAT32-ENTRY" : "FAT-ENTRY", static_cast<int>(found)));
    }
    if (endMessages_) {
      progress_.setStatus("Parsing done.Click Next to continue.");
    }
    CandidateOutcome out;
    out.tables.push_back(CandidateTable{
        "Table Offset", kFat32 ? "FAT32_ENTRY:%d" : "FAT_ENTRY:%d", parser_->fatCandidates, {}});
    // The boot sector's own cluster size first, when it is sound, then the usual sizes.
    if (bootOk && parser_->bootGeometry) {
      const auto spc = static_cast<std::uint32_t>(parser_->bootGeometry->clusterSize / 512);
      if (spc != 0 && spc % 2 == 0) {
        out.clusterChoices.push_back({std::to_string(spc), spc});
      }
    }
    // Without a sound boot sector, the size the folders found agree on comes first.
    if (!bootOk) {
      if (const std::optional<fat::InferredLayout> layout = parser_->quickLayout()) {
        const std::uint32_t spc = layout->sectorsPerCluster();
        out.clusterChoices.push_back({fat::evidenceText(spc, layout->folders), spc, true});
      }
    }
    // One sector per cluster comes last: mkfs.fat makes such volumes, and without their boot
    // sector they must still be readable.
    const auto usual = kFat32 ? std::vector<std::uint32_t>{2, 4, 16, 32, 64, 8, 1}
                              : std::vector<std::uint32_t>{4, 8, 16, 2, 32, 64, 128, 1};
    for (const std::uint32_t spc : usual) {
      out.clusterChoices.push_back({std::to_string(spc), spc});
    }
    if (!kFat32) {
      out.entriesLabel = "Total fat16 Entries Found:";
    }
    return out;
  }

  ModeAdvice adviseMode() override {
    if (parser_->readBootSector()) {
      return {};
    }
    const std::optional<std::string> found = parser_->advancedModeHint();
    return found ? ModeAdvice{ScanMode::Advanced, *found} : ModeAdvice{};
  }

private:
  static constexpr bool kFat32 = std::is_same_v<Parser, Fat32Class>;
};

class ExFatScan final : public ParserScan<Fat64Class, ExFatBrowser> {
public:
  using ParserScan::ParserScan;

  ScanOutcome runScan(const ScanOptions &options) override {
    if (options.mode == ScanMode::Deep) {
      return failed(kNoDeepModeText);
    }
    const std::uint64_t begun = control_.stopRequests();
    parser_->driveFormatted = options.formatted;
    bool scanned = false;
    std::string why = "its boot sector does not describe a " + volume_.fsType + " volume";
    if (options.mode == ScanMode::Standard) {
      scanned = parser_->runStandardScan();
      if (!scanned) {
        why += tryAdvancedText(adviseMode());
      }
    } else {
      const AdvancedChoice &choice = options.advanced;
      const std::int64_t wanted = std::max<std::int64_t>(
          candidatesToFind(choice), static_cast<std::int64_t>(choice.heap.value_or(0)) + 1);
      // A search the advanced input page ran already is not run again.
      const bool searched = parser_->fatCandidates.size() > choice.candidate &&
                            (!choice.heap || parser_->heapCandidates.size() > *choice.heap);
      if (!searched) {
        parser_->runCandidateSearch(wanted);
        // A heap chosen by number is one of the list `candidates` and the advanced input page
        // offer, which without a sound boot sector includes what the folders' layout gives.
        if (choice.heap && !parser_->trustedClusterShift) {
          (void)parser_->quickLayout();
        }
      }
      if (control_.endPhase() == PhaseEnd::RunStopped) {
        return finish(begun, false, {});
      }
      // Without a cluster size chosen, the boot sector's, or the one the folders found say.
      std::optional<unsigned> shift;
      if (choice.sectorsPerCluster) {
        const std::uint32_t spc = *choice.sectorsPerCluster;
        if (!std::has_single_bit(spc)) {
          return refused("--sectors-per-cluster must be a power of two on exFAT volumes");
        }
        shift = static_cast<unsigned>(std::countr_zero(spc));
      }
      scanned = parser_->runAdvancedScan(choice.candidate, shift, choice.heap);
      advancedRan_ = true;
      why = format("no allocation table candidate %lld or heap candidate (%zu and %zu were found)",
                   static_cast<long long>(choice.candidate), parser_->fatCandidates.size(),
                   parser_->heapCandidates.size());
    }
    ScanOutcome outcome = finish(begun, scanned, std::move(why));
    if (outcome.listed) {
      renameRecycleBinFiles(*browser_, tree_); // exFAT volumes of Windows
    }
    return outcome;
  }

  // The advanced scan tells its end itself.
  void reportEnd(const ScanOutcome &outcome) override {
    if (!advancedRan_) {
      VolumeScan::reportEnd(outcome);
    }
  }

  CandidateOutcome findCandidates(std::int64_t maximum) override {
    parser_->runCandidateSearch(maximum);
    if (endMessages_) {
      progress_.inform(format("Number of FAT64-ENTRY found = %d and Number of HeapOffset-ENTRY "
                              "found =  %d  . Please select the choice from ( Entry and Heap ) "
                              "Combobox and click Parse button to proceed.",
                              static_cast<int>(parser_->fatCandidates.size()),
                              static_cast<int>(parser_->heapCandidates.size())));
    }
    CandidateOutcome out;
    out.tables.push_back(
        CandidateTable{"Table Offset", "FAT64_ENTRY:%d", parser_->fatCandidates, {}});
    out.tables.push_back(
        CandidateTable{"Heap Offset", "HEAP:%d", parser_->heapCandidates, "HEAP_OFFSET_ENTRY:%d"});
    // exFAT clusters are chosen by their shift: 2^shift sectors. Without a sound boot sector,
    // the shift the folders found agree on comes first.
    if (!parser_->trustedClusterShift) {
      if (const std::optional<fat::InferredLayout> layout = parser_->quickLayout()) {
        const std::uint32_t spc = layout->sectorsPerCluster();
        out.clusterChoices.push_back(
            {fat::evidenceText(static_cast<std::uint32_t>(std::countr_zero(spc)), layout->folders),
             spc, true});
        // The heaps offered now include the one the up-case table gives at that size.
        out.tables[1].offsets = parser_->heapCandidates;
      }
    }
    for (const unsigned shift : parser_->offeredClusterShifts()) {
      out.clusterChoices.push_back({std::to_string(shift), 1U << shift});
    }
    out.entriesLabel = "Total fat64 Entries Found:";
    out.clusterHeader = "Cluster shift (2^shift sectors per cluster)";
    return out;
  }

  ModeAdvice adviseMode() override {
    parser_->attachReader();
    if (parser_->readBootSector()) {
      return {};
    }
    const std::optional<std::string> found = parser_->advancedModeHint();
    return found ? ModeAdvice{ScanMode::Advanced, *found} : ModeAdvice{};
  }

private:
  bool advancedRan_ = false;
};

} // namespace

std::unique_ptr<VolumeScan> openFatScan(readWriteInterface &disk, const VolumeRecord &volume,
                                        Progress &progress, WorkerControl &control) {
  if (volume.kind == FsKind::Fat32) {
    return std::make_unique<FatScan<Fat32Class>>(disk, volume, progress, control);
  }
  return std::make_unique<FatScan<Fat16Class>>(disk, volume, progress, control);
}

std::unique_ptr<VolumeScan> openExFatScan(readWriteInterface &disk, const VolumeRecord &volume,
                                          Progress &progress, WorkerControl &control) {
  return std::make_unique<ExFatScan>(disk, volume, progress, control);
}

} // namespace quillon
