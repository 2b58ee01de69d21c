// The FAT family's shared pieces: readable volume bytes, reading a volume piece by piece, and
// the allocation-table cache.
#include "fs/fat/fat_family.h"

#include "core/byte_order.h"
#include "disk/volume_view.h"

#include <algorithm>

namespace quillon::fat {

std::uint64_t readableVolumeBytes(const VolumeView &reader, std::uint64_t volumeSize) {
  return volumeSize == 0 ? reader.size() : std::min(volumeSize, reader.size());
}

void readVolumeInChunks(const VolumeView &reader, std::uint64_t total, std::uint64_t chunkBytes,
                        std::size_t tailBytes, WorkerControl &control,
                        const std::function<bool(std::uint64_t, Bytes, std::uint64_t)> &visit) {
  if (chunkBytes == 0) {
    return;
  }
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t start = 0; start < total; start += chunkBytes) {
    const std::uint64_t length = std::min(chunkBytes, total - start);
    buffer.assign(std::min<std::uint64_t>(length + tailBytes, total - start), 0);
    (void)reader.readAt(start, buffer); // a failed read leaves zeros, which match nothing
    if (!visit(start, buffer, length) || !control.checkpoint()) {
      break;
    }
  }
}

std::optional<std::uint32_t> AllocationTableCache::entry(const VolumeView &reader,
                                                         const TablePlace &place, std::uint64_t c) {
  std::lock_guard lock(mutex_);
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
