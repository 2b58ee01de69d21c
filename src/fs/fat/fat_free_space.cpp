// FatVolume::freeRanges: the clusters whose allocation-table entries are 0.
#include "fs/fat/fat_common.h"

#include "core/byte_ranges.h"
#include "core/worker_control.h"

#include <algorithm>

namespace quillon::fat {

namespace {

// The table is read this many bytes at a time.
constexpr std::uint64_t kTablePiece = 1 << 20;
constexpr std::uint32_t kFat32EntryMask = 0x0FFFFFFF;

} // namespace

bool FatVolume::freeRanges(RangeList &out, std::string &why) {
  if (!bootGeometry || advancedMode) {
    why = "its boot sector has not been read";
    return false;
  }
  const Geometry &g = *bootGeometry;
  const std::uint64_t entries = std::uint64_t{g.maxCluster} + 1;
  std::vector<std::uint8_t> piece;
  for (std::uint64_t first = 2; first < entries;) {
    if (!control_.checkpoint()) {
      why = "stopped";
      return false;
    }
    const std::uint64_t count =
        std::min<std::uint64_t>(entries - first, kTablePiece / g.entryBytes);
    piece.assign(static_cast<std::size_t>(count * g.entryBytes), 0);
    if (!reader_.readAt(g.tableOffset + first * g.entryBytes, piece)) {
      why = "its allocation table cannot be read";
      return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t value =
          g.entryBytes == 4 ? le32(piece, static_cast<std::size_t>(i * 4)) & kFat32EntryMask
                            : le16(piece, static_cast<std::size_t>(i * 2));
      if (value == 0 &&
          !out.add(g.clusterOffset(static_cast<std::uint32_t>(first + i)), g.clusterSize)) {
        why = "its free space lies in too many pieces";
        return false;
      }
    }
    first += count;
  }
  return true;
}

} // namespace quillon::fat
