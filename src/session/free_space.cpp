// Reading a volume's free space through its file system's parser.
#include "session/free_space.h"

#include "carving/raw_recovery.h"
#include "core/progress.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "disk/volume_view.h"
#include "fs/ext/ext2.h"
#include "fs/fat/exfat.h"
#include "fs/fat/fat16.h"
#include "fs/fat/fat32.h"
#include "fs/hfsplus/hfsplus.h"
#include "fs/ntfs/ntfs.h"
#include "session/fs_registry.h"
#include "session/session.h"
#include "volumes/boot_sector.h"

#include <array>

namespace quillon {

namespace {

constexpr std::size_t kFirstSectors = 2048; // the boot sector and what lies 1024 bytes in

template <typename Parser>
bool parserFreeRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                      RangeList &out, std::string &why) {
  NullProgress quiet;
  Parser parser(disk, quiet, control, volume);
  if constexpr (std::is_same_v<Parser, Fat16Class> || std::is_same_v<Parser, Fat32Class>) {
    if (!parser.readBootSector()) {
      why = "its boot sector is not a " + volume.fsType + " boot sector";
      return false;
    }
  }
  return parser.freeRanges(out, why);
}

} // namespace

bool freeNtfsRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                    RangeList &out, std::string &why) {
  return parserFreeRanges<ntfs>(disk, volume, control, out, why);
}

bool freeFatRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                   RangeList &out, std::string &why) {
  return volume.kind == FsKind::Fat32
             ? parserFreeRanges<Fat32Class>(disk, volume, control, out, why)
             : parserFreeRanges<Fat16Class>(disk, volume, control, out, why);
}

bool freeExFatRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                     RangeList &out, std::string &why) {
  return parserFreeRanges<Fat64Class>(disk, volume, control, out, why);
}

bool freeExtRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                   RangeList &out, std::string &why) {
  return parserFreeRanges<ext2Class>(disk, volume, control, out, why);
}

bool freeHfsRanges(readWriteInterface &disk, const VolumeRecord &volume, WorkerControl &control,
                   RangeList &out, std::string &why) {
  return parserFreeRanges<HFSP>(disk, volume, control, out, why);
}

FsKind fileSystemAt(const readWriteInterface &disk, std::uint64_t startSector) {
  const VolumeView view(disk, startSector * kSectorSize, restOfDisk(disk, startSector));
  std::array<std::uint8_t, kFirstSectors> first{};
  if (!view.readAt(0, first)) {
    return FsKind::Other;
  }
  const Bytes head(first);
  switch (classifyBootSector(head.first(kSectorSize), FatSizeRule::Walk, false).kind) {
  case BootKind::Ntfs:
    return FsKind::Ntfs;
  case BootKind::Fat16:
    return FsKind::Fat16;
  case BootKind::Fat32:
    return FsKind::Fat32;
  case BootKind::ExFat:
    return FsKind::ExFat;
  default:
    break;
  }
  const Bytes at1024 = head.subspan(kExtSuperblockOffset);
  if (isHfsPlusHeader(at1024)) {
    return FsKind::HfsPlus;
  }
  if (extVolumeSectors(at1024)) {
    return FsKind::Ext;
  }
  return FsKind::Other;
}

FreeSpace readFreeSpace(readWriteInterface &disk, const VolumeRecord &volume,
                        WorkerControl &control) {
  FreeSpace out;
  VolumeRecord typed = volume;
  if (fileSystemFor(typed.kind) == nullptr) {
    typed.kind = fileSystemAt(disk, volume.startSector);
    typed.fsType = std::string(fsTypeTextOf(typed.kind));
  }
  const FileSystemEntry *fs = fileSystemFor(typed.kind);
  if (fs == nullptr || !fs->freeRanges) {
    out.why = "no file system that can be read starts it";
    return out;
  }
  out.fsName = std::string(fs->name);
  RangeList ranges;
  if (!fs->freeRanges(disk, typed, control, ranges, out.why)) {
    return out;
  }
  // Nothing past the volume's end is free space of it.
  const std::uint64_t size = volume.sizeBytes();
  std::vector<ByteRange> kept = ranges.take();
  std::erase_if(kept, [&](const ByteRange &r) { return r.offset >= size; });
  if (!kept.empty() && kept.back().length > size - kept.back().offset) {
    kept.back().length = size - kept.back().offset;
  }
  for (const ByteRange &r : kept) {
    out.bytes += r.length;
  }
  out.ranges = std::move(kept);
  return out;
}

std::string freeSpaceNote(const FreeSpace &space) {
  if (!space.ranges) {
    return format("The file system of this volume cannot be read (%s), so all of it is carved.",
                  space.why.c_str());
  }
  return format("Only the free space of the %s volume is carved: %llu bytes in %zu pieces.",
                space.fsName.c_str(), static_cast<unsigned long long>(space.bytes),
                space.ranges->size());
}

std::optional<FreeSpace> carveVolume(const Session &session, RawRecovery &raw,
                                     const VolumeRecord &volume, bool freeOnly, ItemTree &tree,
                                     VolumeBytes &bytes, Progress &progress) {
  std::optional<FreeSpace> free;
  if (freeOnly) {
    progress.setStatus("Reading the free space of the volume...");
    free = session.freeSpace(volume, raw.control);
    if (free->ranges) {
      progress.setStatus(freeSpaceNote(*free));
    } else {
      progress.inform("warning: " + freeSpaceNote(*free));
    }
  }
  raw.carvingWorker(tree, bytes, progress, free && free->ranges ? &*free->ranges : nullptr);
  return free;
}

} // namespace quillon
