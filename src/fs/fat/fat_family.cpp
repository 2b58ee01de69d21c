// The FAT family's shared pieces: readable volume bytes and the allocation-table cache.
#include "fs/fat/fat_family.h"

#include "core/byte_order.h"
#include "disk/reader.h"

#include <algorithm>

namespace quillon::fat {

std::uint64_t readableVolumeBytes(const readWriteInterface &reader, std::uint64_t volumeSize) {
  const std::uint64_t disk = reader.sectorCount() * kSectorSize;
  const std::uint64_t available = disk > reader.baseOffset ? disk - reader.baseOffset : 0;
  return volumeSize == 0 ? available : std::min(volumeSize, available);
}

std::optional<std::uint32_t> AllocationTableCache::entry(readWriteInterface &reader,
                                                         const TablePlace &place, std::uint64_t c) {
  if (place != place_) {
    blocks_.clear();
    place_ = place;
  }
  const unsigned width = place.entryBytes;
  if (width != 2 && width != 4) {
    return std::nullopt;
  }
  // Bounded before anything is added, so that no sum wraps.
  if (c > place.size / width) {
    return std::nullopt;
  }
  const std::uint64_t at = c * width;
  if (at + width > place.size || place.offset > place.limit ||
      at + width > place.limit - place.offset) {
    return std::nullopt;
  }
  const std::uint64_t blockIndex = at / kBlockBytes;
  auto found = blocks_.find(blockIndex);
  if (found == blocks_.end()) {
    if (blocks_.size() >= kMaxBlocks) {
      blocks_.clear();
    }
    const std::uint64_t start = blockIndex * kBlockBytes;
    std::vector<std::uint8_t> block(std::min(kBlockBytes, place.size - start));
    (void)reader.readAt(place.offset + start, block); // a failed read leaves zeros
    found = blocks_.emplace(blockIndex, std::move(block)).first;
  }
  const Bytes block = found->second;
  const std::size_t inBlock = at % kBlockBytes;
  return width == 2 ? le16(block, inBlock) : le32(block, inBlock);
}

} // namespace quillon::fat
