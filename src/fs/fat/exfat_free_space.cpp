// Fat64Class::freeRanges: the clusters the allocation bitmap (named in the root directory)
// marks free.
#include "fs/fat/exfat.h"

#include "core/byte_ranges.h"
#include "core/worker_control.h"

#include <algorithm>

namespace quillon {

namespace {

constexpr std::size_t kBitmapFirstCluster = 20;
constexpr std::size_t kBitmapLength = 24;
constexpr std::uint8_t kEndOfDirectory = 0x00;

} // namespace

bool Fat64Class::freeRanges(RangeList &out, std::string &why) {
  if (!readBootSector()) {
    why = "its boot sector is not an exFAT boot sector";
    return false;
  }
  if (!loadRootDirectory()) {
    why = "its root directory cannot be read";
    return false;
  }
  // The first allocation-bitmap entry of the root directory.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> bitmap;
  for (std::size_t at = 0; at + kExFatEntrySize <= rootBuffer.size(); at += kExFatEntrySize) {
    const std::uint8_t type = rootBuffer[at];
    if (type == kEndOfDirectory) {
      break;
    }
    if (type == kExFatBitmapEntry) {
      const Bytes entry = Bytes(rootBuffer).subspan(at, kExFatEntrySize);
      bitmap.emplace(le32(entry, kBitmapFirstCluster), le64(entry, kBitmapLength));
      break;
    }
  }
  rootBuffer.clear();
  visitedDirOffsets.clear();
  const std::uint64_t needed = (clusterCount + 7) / 8;
  if (!bitmap || !clusterValid(bitmap->first) || bitmap->second < needed) {
    why = "its allocation bitmap cannot be found";
    return false;
  }
  // The bitmap's clusters, through its chain (contiguous where the table records none).
  std::vector<std::uint8_t> piece(clusterSize);
  std::uint32_t cluster = bitmap->first;
  std::uint64_t unit = 0;
  for (std::uint64_t read = 0; read < needed; read += clusterSize) {
    if (!control_.checkpoint()) {
      why = "stopped";
      return false;
    }
    if (!clusterValid(cluster) || !reader_.readAt(clusterOffset(cluster), piece)) {
      why = "its allocation bitmap cannot be read";
      return false;
    }
    const std::uint64_t bits = std::min<std::uint64_t>(clusterSize * 8, clusterCount - unit);
    if (!out.addClearBits(piece, bits, false, unit, clusterSize, heapOffset)) {
      why = "its free space lies in too many pieces";
      return false;
    }
    unit += bits;
    const std::uint32_t next = nextCluster(cluster);
    cluster = chainEnds(next) ? cluster + 1 : next;
  }
  return true;
}

} // namespace quillon
