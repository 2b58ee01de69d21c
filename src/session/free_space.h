// The free space of a volume: the clusters its file system marks free, as ranges of the volume
// that the carving engine can be limited to, so that the files a volume still lists are not
// found again. The file system is the one the volume record names, or, for a volume carved as
// RAW, the one its first sectors name.
#pragma once

#include "core/byte_ranges.h"
#include "volumes/volume_record.h"

#include <optional>
#include <string>
#include <vector>

namespace quillon {

class ItemTree;
class Progress;
class RawRecovery;
class Session;
class VolumeBytes;
class WorkerControl;
class readWriteInterface;

struct FreeSpace {
  std::optional<std::vector<ByteRange>> ranges; // nullopt: the file system cannot be read
  std::string fsName;                           // the file system read ("NTFS", ...), or empty
  std::string why;                              // why the free space is not known
  std::uint64_t bytes = 0;                      // free bytes
};

// The file system whose boot sector (or superblock, or volume header) starts the volume at
// startSector; Other when none is recognised.
[[nodiscard]] FsKind fileSystemAt(const readWriteInterface &disk, std::uint64_t startSector);

// Reads the allocation map of the volume's file system: NTFS's $Bitmap, the FAT16 or FAT32
// table, exFAT's allocation bitmap, ext's block bitmaps or HFS+'s allocation file. A stop
// leaves the free space unknown.
[[nodiscard]] FreeSpace readFreeSpace(readWriteInterface &disk, const VolumeRecord &volume,
                                      WorkerControl &control);

// What a front end says before carving: how much free space is carved, or why all of the
// volume is.
[[nodiscard]] std::string freeSpaceNote(const FreeSpace &space);

// Raw recovery's carving run over volume, of its free space alone when freeOnly is set: the
// free space is read first and its note put on the status line, or, when the file system cannot
// be read, a warning says so and all of the volume is carved. Returns the free space read
// (nothing without freeOnly).
std::optional<FreeSpace> carveVolume(const Session &session, RawRecovery &raw,
                                     const VolumeRecord &volume, bool freeOnly, ItemTree &tree,
                                     VolumeBytes &bytes, Progress &progress);

} // namespace quillon
