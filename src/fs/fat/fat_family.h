// What the FAT16/FAT32 parser (FatVolume) and the exFAT parser (Fat64Class) share: the cached
// allocation table, the bytes of a volume that can be read, reading the whole volume piece by
// piece (the advanced mode's searches and entry scans), and the advanced mode's table built
// from the positions the entry scan found, with its placeholder records "DUMMY ENTRY" (record
// 0, the root) and "ORPHAN ENTRY" (record 1, what no folder claims).
#pragma once

#include "core/byte_order.h"
#include "core/worker_control.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon {

class VolumeView;

namespace fat {

inline constexpr char kDummyName[] = "DUMMY ENTRY";
inline constexpr char kOrphanName[] = "ORPHAN ENTRY";
inline constexpr std::uint32_t kOrphanIndex = 1;
inline constexpr std::uint8_t kOrphanAttributes = 0x10; // a folder

// Bytes of a volume starting at the reader's base offset that can be read: volumeSize cut to the
// end of the disk; the rest of the disk when volumeSize is 0.
[[nodiscard]] std::uint64_t readableVolumeBytes(const VolumeView &reader,
                                                std::uint64_t volumeSize);

// Reads the first total bytes of the volume in pieces of chunkBytes, each with up to tailBytes
// more (for a record that crosses into the next piece), and gives each to visit(start, bytes,
// length): bytes holds the piece and its tail, length is the piece's own. Reading ends when visit
// returns false, or at a stop request after the piece visited. What cannot be read reads as
// zeros.
void readVolumeInChunks(const VolumeView &reader, std::uint64_t total, std::uint64_t chunkBytes,
                        std::size_t tailBytes, WorkerControl &control,
                        const std::function<bool(std::uint64_t, Bytes, std::uint64_t)> &visit);

// Where an allocation table lies: offset and size in bytes from the volume start, the width of
// its entries, and how far into the volume may be read for it.
struct TablePlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  unsigned entryBytes = 4;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  bool operator==(const TablePlace &) const = default;
};

// An allocation table read in blocks, each block once until the table moves, so that following
// a chain costs one read per block rather than one per link. A block that cannot be read reads
// as zeros. It is guarded, so a preview, a save and the GUI may follow chains at once.
class AllocationTableCache {
public:
  // The raw entry of cluster c (little-endian, 2 or 4 bytes); nullopt when it lies outside the
  // table or past the limit.
  [[nodiscard]] std::optional<std::uint32_t> entry(const VolumeView &reader,
                                                   const TablePlace &place, std::uint64_t c);
  void clear() {
    std::lock_guard lock(mutex_);
    blocks_.clear();
  }

private:
  static constexpr std::uint64_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kMaxBlocks = 1024;
  std::mutex mutex_;
  TablePlace place_;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
};

// Records 0 and 1 of an advanced-mode table: dummy becomes "DUMMY ENTRY", the root (its own
// parent); orphan becomes "ORPHAN ENTRY", a folder at the root level. The callers give what the
// records carry besides.
template <typename Entry>
void appendPlaceholders(std::vector<Entry> &entries, Entry dummy, Entry orphan) {
  dummy.name = kDummyName;
  dummy.parentIndex = 0;
  dummy.selfIndex = 0;
  orphan.name = kOrphanName;
  orphan.attributes = kOrphanAttributes;
  orphan.parentIndex = 0;
  orphan.selfIndex = kOrphanIndex;
  entries.push_back(std::move(dummy));
  entries.push_back(std::move(orphan));
}

// The advanced mode's table from the positions the entry scan found, in volume order: take(p)
// gives the record at p, or nothing when p is no record or already is one (a folder's walk took
// it); rootLevel(p) says whether it lies in the root directory, else it goes under ORPHAN ENTRY;
// walk(index) walks a new folder record's contents into the table. A stop ends it with what was
// built.
template <typename Entry, typename Take, typename RootLevel, typename Walk>
void placeFoundRecords(std::vector<Entry> &entries, const std::vector<std::uint64_t> &positions,
                       WorkerControl &control, Take take, RootLevel rootLevel, Walk walk) {
  for (const std::uint64_t p : positions) {
    if (!control.checkpoint()) {
      break;
    }
    std::optional<Entry> entry = take(p);
    if (!entry) {
      continue;
    }
    entry->parentIndex = rootLevel(p) ? 0 : kOrphanIndex;
    entry->selfIndex = static_cast<std::uint32_t>(entries.size());
    entries.push_back(std::move(*entry));
    walk(entries.size() - 1);
  }
}

} // namespace fat
} // namespace quillon
