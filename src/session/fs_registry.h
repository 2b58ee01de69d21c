// The file systems the engine reads, in one table: each kind's name, the recovery modes it
// offers, whether the advanced mode has candidates to choose from, and how a volume of that
// kind is opened. Adding a file system adds one line here.
#pragma once

#include "core/byte_ranges.h"
#include "session/volume_scan.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct FileSystemEntry {
  FsKind kind = FsKind::Other;
  std::string_view name; // as people call it: "NTFS", "exFAT", "ext2/3/4", "HFS+"
  std::vector<ScanMode> modes;
  std::function<std::unique_ptr<VolumeScan>(readWriteInterface &, const VolumeRecord &, Progress &,
                                            WorkerControl &)>
      open;
  // Adds the free space the file system's allocation map gives, in volume order; false with why
  // when it cannot be read (free_space.cpp).
  std::function<bool(readWriteInterface &, const VolumeRecord &, WorkerControl &, RangeList &,
                     std::string &)>
      freeRanges;

  [[nodiscard]] bool offers(ScanMode mode) const;
};

// Every file system that can be read.
[[nodiscard]] const std::vector<FileSystemEntry> &fileSystems();
// The entry of a kind; nullptr when it cannot be read.
[[nodiscard]] const FileSystemEntry *fileSystemFor(FsKind kind);

// The kind a file-system name given by hand stands for (case does not matter): NTFS, FAT16,
// FAT32, FAT64 or EXFAT, EXTX or EXT2/EXT3/EXT4, HFS+. nullopt for any other name.
[[nodiscard]] std::optional<FsKind> fsKindFromName(std::string_view name);

// The volume openers of each file system (fs_scans_*.cpp).
std::unique_ptr<VolumeScan> openNtfsScan(readWriteInterface &disk, const VolumeRecord &volume,
                                         Progress &progress, WorkerControl &control);
std::unique_ptr<VolumeScan> openFatScan(readWriteInterface &disk, const VolumeRecord &volume,
                                        Progress &progress, WorkerControl &control);
std::unique_ptr<VolumeScan> openExFatScan(readWriteInterface &disk, const VolumeRecord &volume,
                                          Progress &progress, WorkerControl &control);
std::unique_ptr<VolumeScan> openExtScan(readWriteInterface &disk, const VolumeRecord &volume,
                                        Progress &progress, WorkerControl &control);
std::unique_ptr<VolumeScan> openHfsScan(readWriteInterface &disk, const VolumeRecord &volume,
                                        Progress &progress, WorkerControl &control);

// The free-space readers of each file system (free_space.cpp).
bool freeNtfsRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                    RangeList &out, std::string &why);
bool freeFatRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                   RangeList &out, std::string &why);
bool freeExFatRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                     RangeList &out, std::string &why);
bool freeExtRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                   RangeList &out, std::string &why);
bool freeHfsRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                   RangeList &out, std::string &why);

} // namespace quillon
