// ext2Class::freeRanges: the blocks the groups' block bitmaps mark free.
#include "fs/ext/ext2.h"
#include "fs/ext/ext_layout.h"

#include "core/byte_ranges.h"
#include "core/worker_control.h"

#include <algorithm>

namespace quillon {

using namespace ext;

bool ext2Class::freeRanges(RangeList &out, std::string &why) {
  if (!attachReader() || geometry.volumeSize == 0 || !findSuperblock()) {
    why = "no ext superblock was found";
    return false;
  }
  if (!readGroupDescriptors()) {
    why = "its group descriptors cannot be read";
    return false;
  }
  const ExtGeometry &g = geometry;
  const std::uint64_t unitBlocks = std::max<std::uint32_t>(1, g.clusterRatio);
  const std::uint64_t unitBytes = unitBlocks * g.blockSize;
  std::vector<std::uint8_t> bitmap(g.blockSize);
  for (std::uint64_t group = 0; group < groups.size(); ++group) {
    if (!control_.checkpoint()) {
      why = "stopped";
      return false;
    }
    const std::uint64_t first = g.firstDataBlock + group * g.blocksPerGroup;
    if (first >= g.blocksCount) {
      break;
    }
    const std::uint64_t blocks = std::min<std::uint64_t>(g.blocksPerGroup, g.blocksCount - first);
    const ExtGroup &d = groups[group];
    bool added = true;
    if (g.hasGroupChecksums() && (d.flags & kBgBlockUninit) != 0) {
      // A bitmap never written: nothing in the group has been allocated.
      added = out.add(first * g.blockSize, blocks * g.blockSize);
    } else {
      if (!g.validBlock(d.blockBitmap) || !reader_.readAt(d.blockBitmap * g.blockSize, bitmap)) {
        why = "the block bitmap of group " + std::to_string(group) + " cannot be read";
        return false;
      }
      added = out.addClearBits(bitmap, (blocks + unitBlocks - 1) / unitBlocks, false, 0, unitBytes,
                               first * g.blockSize);
    }
    if (!added) {
      why = "its free space lies in too many pieces";
      return false;
    }
  }
  return true;
}

} // namespace quillon
