// The table of readable file systems and the shared parts of VolumeScan.
#include "session/fs_registry.h"

#include "browse/ntfs_workers.h"
#include "core/progress.h"

#include "browse/tree_growth.h"
#include "core/worker_control.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quillon {

const std::vector<FileSystemEntry> &fileSystems() {
  using enum ScanMode;
  static const std::vector<FileSystemEntry> table = {
      {FsKind::Ntfs, "NTFS", {Standard, Advanced, Deep}, openNtfsScan, freeNtfsRanges},
      {FsKind::Fat16, "FAT16", {Standard, Advanced}, openFatScan, freeFatRanges},
      {FsKind::Fat32, "FAT32", {Standard, Advanced}, openFatScan, freeFatRanges},
      {FsKind::ExFat, "exFAT", {Standard, Advanced}, openExFatScan, freeExFatRanges},
      {FsKind::Ext, "ext2/3/4", {Standard}, openExtScan, freeExtRanges},
      {FsKind::HfsPlus, "HFS+", {Standard, Deep}, openHfsScan, freeHfsRanges},
  };
  return table;
}

bool FileSystemEntry::offers(ScanMode mode) const {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

const FileSystemEntry *fileSystemFor(FsKind kind) {
  for (const FileSystemEntry &e : fileSystems()) {
    if (e.kind == kind) {
      return &e;
    }
  }
  return nullptr;
}

std::optional<FsKind> fsKindFromName(std::string_view name) {
  std::string t(name);
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (t == "NTFS") {
    return FsKind::Ntfs;
  }
  if (t == "FAT16") {
    return FsKind::Fat16;
  }
  if (t == "FAT32") {
    return FsKind::Fat32;
  }
  if (t == "FAT64" || t == "EXFAT") {
    return FsKind::ExFat;
  }
  if (t == "EXTX" || t == "EXT2" || t == "EXT3" || t == "EXT4") {
    return FsKind::Ext;
  }
  if (t == "HFS+") {
    return FsKind::HfsPlus;
  }
  return std::nullopt;
}

std::unique_ptr<VolumeScan> openVolumeScan(readWriteInterface &disk, const VolumeRecord &volume,
                                           Progress &progress, WorkerControl &control) {
  const FileSystemEntry *fs = fileSystemFor(volume.kind);
  return fs != nullptr ? fs->open(disk, volume, progress, control) : nullptr;
}

CandidateOutcome VolumeScan::findCandidates(std::int64_t) {
  CandidateOutcome out;
  out.offered = false;
  out.why = "the candidate search reads NTFS and FAT-family volumes";
  return out;
}

ScanOutcome VolumeScan::finish(std::uint64_t begun, bool scanned, std::string why, bool fill) {
  const bool stopped = control_.stopRequests() != begun || control_.stopRequested();
  const bool keep = scanned && (!stopped || control_.stopRule() == StopRule::EndsPhase);
  if (keep && fill) {
    fillTopLevel(*browser_, tree_);
  }
  if (stopped) {
    return ScanOutcome{ScanOutcome::Status::Stopped, "scan stopped",
                       keep ? "the files found so far are listed" : "no files were listed", keep};
  }
  if (!scanned) {
    return failed(std::move(why));
  }
  return ScanOutcome{ScanOutcome::Status::Scanned, {}, {}, true};
}

void VolumeScan::reportEnd(const ScanOutcome &) {
  progress_.inform(kScanCompletedText);
  progress_.setStatus(kProcessingDoneText);
}

ScanOutcome VolumeScan::failed(std::string why) const {
  return ScanOutcome{ScanOutcome::Status::Failed, "cannot read the " + volume_.fsType + " volume",
                     std::move(why)};
}

ScanOutcome VolumeScan::refused(std::string why) {
  return ScanOutcome{ScanOutcome::Status::Refused, {}, std::move(why)};
}

} // namespace quillon
