// Builder of small VHDX images for the reader tests: identifier, two headers, two region
// tables, metadata (with a parent locator for a differencing image), the BAT with its sector
// bitmap entries, the stored blocks and, on request, a log of entries not yet replayed.
// A stored block holds diskPattern(x) ^ fill for each disk offset x it covers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

struct VhdxBlockLayout {
  std::uint8_t state = 6; // 6 fully present, 7 partially present, 2 zero, ...
  // Partially present: the sectors of the block (first, count) this file holds.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sectors{};
  std::uint64_t fileOffsetMiB = 0; // 0: placed by the builder
};

struct VhdxLayout {
  std::uint64_t diskSize = 8 * 1024 * 1024;
  std::uint32_t blockSize = 1024 * 1024;
  std::uint32_t logicalSectorSize = 512;
  bool leaveBlocksAllocated = false;
  std::map<std::uint64_t, VhdxBlockLayout> blocks{}; // others are not present
  // Non-empty: a differencing image with these parent locator entries.
  std::vector<std::pair<std::string, std::string>> parentLocator{};
  std::uint8_t guidSeed = 1; // the DataWriteGuid's bytes
  std::uint8_t fill = 0;
};

struct BuiltVhdx {
  std::vector<std::uint8_t> image;
  std::string dataWriteGuid; // as parent_linkage records it
  std::uint64_t batOffset = 0;
  std::uint64_t logOffset = 0;
  std::map<std::uint64_t, std::uint64_t> blockOffsets; // block -> file offset
};

[[nodiscard]] BuiltVhdx buildVhdx(const VhdxLayout &layout);

// One log entry: 4 KiB pages written at file offsets, and zeroed stretches.
struct VhdxLogEntryLayout {
  std::uint64_t sequence = 1;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> pages{};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> zeros{};
  bool badChecksum = false;
};

// Writes the entries one after another from the start of the log, each naming the first as its
// tail, and sets the headers' log GUID.
void addVhdxLog(BuiltVhdx &built, const std::vector<VhdxLogEntryLayout> &entries);

// Rewrites both headers' checksums after a change to them.
void resealVhdxHeaders(std::vector<std::uint8_t> &image);

} // namespace quillon::test
