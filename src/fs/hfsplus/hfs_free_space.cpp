// HFSP::freeRanges: the allocation blocks the allocation file marks free.
#include "fs/hfsplus/hfs_layout.h"
#include "fs/hfsplus/hfsplus.h"

#include "core/byte_ranges.h"
#include "core/worker_control.h"
#include "volumes/boot_sector.h"

#include <algorithm>

namespace quillon {

using namespace hfs;

namespace {

// The allocation file's fork data in the volume header, and its catalog node ID.
constexpr std::size_t kVhAllocationFork = 0x70;
constexpr std::uint32_t kAllocationFileId = 6;
// The bitmap is read this many bytes at a time.
constexpr std::uint64_t kBitmapPiece = 1 << 20;

} // namespace

bool HFSP::freeRanges(RangeList &out, std::string &why) {
  attachVolume();
  if (!readVolumeHeader() || !isHfsPlusHeader(volumeHeader) || !validBlockSize(blockSize)) {
    why = "its volume header is not an HFS+ volume header";
    return false;
  }
  // A fragmented allocation file keeps its further extents in the extents-overflow file.
  (void)listExtentsOverflow();
  const HfsFork fork = parseFork(volumeHeader, kVhAllocationFork);
  const std::vector<HfsRun> runs = forkRuns(fork, kAllocationFileId, kHfsDataFork);
  const std::uint64_t needed = (std::uint64_t{totalBlocks} + 7) / 8;
  // Every byte of the bitmap must lie somewhere: a part no extent places would read as zeros,
  // which would mark its blocks free.
  std::uint64_t placed = 0;
  for (const HfsRun &r : runs) {
    if (r.zeros || r.forkOffset != placed) {
      break;
    }
    placed += r.length;
  }
  if (placed < needed) {
    why = "its allocation file cannot be read";
    return false;
  }
  std::vector<std::uint8_t> piece;
  std::uint64_t unit = 0;
  for (std::uint64_t at = 0; at < needed; at += piece.size()) {
    if (!control_.checkpoint()) {
      why = "stopped";
      return false;
    }
    piece.assign(static_cast<std::size_t>(std::min(kBitmapPiece, needed - at)), 0xFF);
    if (!readFork(runs, at, piece)) {
      why = "its allocation file cannot be read";
      return false;
    }
    const std::uint64_t bits = std::min<std::uint64_t>(piece.size() * 8, totalBlocks - unit);
    if (!out.addClearBits(piece, bits, true, unit, blockSize)) {
      why = "its free space lies in too many pieces";
      return false;
    }
    unit += bits;
  }
  return true;
}

} // namespace quillon
