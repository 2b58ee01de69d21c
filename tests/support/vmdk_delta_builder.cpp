// In-memory vmfsSparse and SESparse delta builder.
#include "support/vmdk_delta_builder.h"

#include "core/byte_order.h"

#include <algorithm>

namespace quillon::test {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kCowdTableEntries = 4096;
constexpr std::uint64_t kCowdHeaderSectors = 4;
constexpr std::uint64_t kSeTableSectors = 64;
constexpr std::uint64_t kSeTableEntries = kSeTableSectors * kSector / 8;

std::uint64_t sectorsFor(std::uint64_t bytes) { return (bytes + kSector - 1) / kSector; }

// The grains in the order they are stored: disk order, second half first.
std::vector<std::uint64_t> storeOrder(const VmdkDeltaLayout &layout) {
  std::vector<std::uint64_t> order;
  for (const auto &[grain, bytes] : layout.grains) {
    order.push_back(grain);
  }
  if (layout.kind == VmdkDeltaKind::VmfsSparse) {
    order.insert(order.end(), layout.zeroGrains.begin(), layout.zeroGrains.end());
    std::sort(order.begin(), order.end());
  }
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2),
              order.end());
  return order;
}

std::vector<std::uint8_t> grainBytes(const VmdkDeltaLayout &layout, std::uint64_t grain) {
  const auto it = layout.grains.find(grain);
  std::vector<std::uint8_t> bytes =
      it != layout.grains.end() ? it->second : std::vector<std::uint8_t>{};
  bytes.resize(layout.grainSize * kSector, 0);
  return bytes;
}

void append(std::vector<std::uint8_t> &file, const std::vector<std::uint8_t> &bytes) {
  file.insert(file.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> buildCowd(const VmdkDeltaLayout &layout) {
  const std::uint64_t span = layout.grainSize * kCowdTableEntries;
  const std::uint64_t tables = (layout.capacity + span - 1) / span;
  const std::uint64_t gdSector = kCowdHeaderSectors;
  const std::uint64_t tableSectors = sectorsFor(kCowdTableEntries * 4);
  // Grain tables only for the stretches that hold a grain.
  std::map<std::uint64_t, std::uint64_t> tableSector;
  std::uint64_t next = gdSector + sectorsFor(tables * 4);
  const std::vector<std::uint64_t> order = storeOrder(layout);
  for (const std::uint64_t grain : order) {
    if (!tableSector.contains(grain / kCowdTableEntries)) {
      tableSector[grain / kCowdTableEntries] = next;
      next += tableSectors;
    }
  }
  for (const auto &[grain, entry] : layout.forcedEntries) {
    if (!tableSector.contains(grain / kCowdTableEntries)) {
      tableSector[grain / kCowdTableEntries] = next;
      next += tableSectors;
    }
  }
  std::vector<std::uint8_t> file(next * kSector, 0);
  std::copy_n("COWD", 4, file.begin());
  putLe(file, 4, 1, 4); // version
  putLe(file, 8, 3, 4); // flags
  putLe(file, 12, layout.capacity, 4);
  putLe(file, 16, layout.grainSize, 4);
  putLe(file, 20, gdSector, 4);
  putLe(file, 24, tables, 4);
  std::copy(layout.parentHint.begin(), layout.parentHint.end(), file.begin() + 32);
  for (const auto &[t, sector] : tableSector) {
    putLe(file, gdSector * kSector + t * 4, sector, 4);
  }
  const auto entryAt = [&](std::uint64_t grain) {
    return tableSector.at(grain / kCowdTableEntries) * kSector + (grain % kCowdTableEntries) * 4;
  };
  for (const std::uint64_t grain : order) {
    putLe(file, entryAt(grain), file.size() / kSector, 4);
    append(file, grainBytes(layout, grain));
  }
  for (const auto &[grain, entry] : layout.forcedEntries) {
    putLe(file, entryAt(grain), entry, 4);
  }
  putLe(file, 28, file.size() / kSector, 4); // the first free sector
  return file;
}

std::vector<std::uint8_t> buildSesparse(const VmdkDeltaLayout &layout) {
  const std::uint64_t span = layout.grainSize * kSeTableEntries;
  const std::uint64_t tables = (layout.capacity + span - 1) / span;
  const std::uint64_t volatileSector = 1;
  const std::uint64_t gdSector = 2;
  const std::uint64_t gdSectors = sectorsFor(tables * 8);
  // Room for every grain table, as the format reserves it; a table gets its place when its
  // first grain is stored.
  const std::uint64_t tablesSector = gdSector + gdSectors;
  const std::uint64_t grainsSector = tablesSector + tables * kSeTableSectors;
  std::vector<std::uint8_t> file(grainsSector * kSector, 0);
  std::map<std::uint64_t, std::uint64_t> tableIndex;
  const auto entryAt = [&](std::uint64_t grain) {
    const std::uint64_t t = grain / kSeTableEntries;
    if (!tableIndex.contains(t)) {
      const std::uint64_t index = tableIndex.size();
      tableIndex[t] = index;
      putLe(file, gdSector * kSector + t * 8, 0x1000000000000000ULL | index, 8);
    }
    return (tablesSector + tableIndex[t] * kSeTableSectors) * kSector +
           (grain % kSeTableEntries) * 8;
  };
  const std::vector<std::uint64_t> order = storeOrder(layout);
  file.resize(file.size() + layout.firstGrainIndex * layout.grainSize * kSector, 0);
  for (std::uint64_t i = layout.firstGrainIndex; i < layout.firstGrainIndex + order.size(); ++i) {
    putLe(file, entryAt(order[i - layout.firstGrainIndex]),
          0x3000000000000000ULL | ((i & 0xFFF) << 48) | (i >> 12), 8);
    append(file, grainBytes(layout, order[i - layout.firstGrainIndex]));
  }
  bool second = false;
  for (const std::uint64_t grain : layout.zeroGrains) {
    putLe(file, entryAt(grain), second ? 0x1000000000000000ULL : 0x2000000000000000ULL, 8);
    second = !second;
  }
  for (const auto &[grain, entry] : layout.forcedEntries) {
    putLe(file, entryAt(grain), entry, 8);
  }
  const std::uint64_t header[] = {0xCAFEBABE,
                                  0x200000001,
                                  layout.capacity,
                                  layout.grainSize,
                                  kSeTableSectors,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  volatileSector,
                                  1,
                                  0,
                                  0,
                                  0,
                                  0,
                                  gdSector,
                                  gdSectors,
                                  tablesSector,
                                  tables * kSeTableSectors,
                                  0,
                                  0,
                                  0,
                                  0,
                                  grainsSector,
                                  (layout.firstGrainIndex + order.size()) * layout.grainSize};
  for (std::size_t i = 0; i < std::size(header); ++i) {
    putLe(file, i * 8, header[i], 8);
  }
  putLe(file, volatileSector * kSector, 0xCAFECAFE, 8);
  putLe(file, volatileSector * kSector + 8, tableIndex.size(), 8); // the next free table
  putLe(file, volatileSector * kSector + 16, 1, 8);                // next transaction
  return file;
}

} // namespace

BuiltVmdkDelta buildVmdkDelta(const VmdkDeltaLayout &layout, const std::string &extentName) {
  const bool cowd = layout.kind == VmdkDeltaKind::VmfsSparse;
  BuiltVmdkDelta built;
  built.descriptor = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=" + layout.cid +
                     "\nparentCID=" + layout.parentCid + "\ncreateType=\"" +
                     (cowd ? "vmfsSparse" : "seSparse") + "\"\nparentFileNameHint=\"" +
                     layout.parentHint + "\"\n# Extent description\nRW " +
                     std::to_string(layout.capacity) + (cowd ? " VMFSSPARSE" : " SESPARSE") +
                     " \"" + extentName + "\"\n\n# The Disk Data Base\n#DDB\n\n";
  built.extent = cowd ? buildCowd(layout) : buildSesparse(layout);
  return built;
}

VmdkDeltaLayout deltaBetween(VmdkDeltaKind kind, std::uint64_t grainSize,
                             const std::vector<std::uint8_t> &before,
                             const std::vector<std::uint8_t> &after) {
  VmdkDeltaLayout layout;
  layout.kind = kind;
  layout.grainSize = grainSize;
  layout.capacity = after.size() / kSector;
  const std::uint64_t grainBytes = layout.grainSize * kSector;
  for (std::uint64_t at = 0; at < after.size(); at += grainBytes) {
    const auto from = after.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to =
        after.begin() + static_cast<std::ptrdiff_t>(std::min(at + grainBytes, after.size()));
    if (std::equal(from, to, before.begin() + static_cast<std::ptrdiff_t>(at))) {
      continue;
    }
    if (std::all_of(from, to, [](std::uint8_t b) { return b == 0; })) {
      layout.zeroGrains.insert(at / grainBytes);
    } else {
      layout.grains[at / grainBytes] = std::vector<std::uint8_t>(from, to);
    }
  }
  return layout;
}

std::string flatVmdkDescriptor(const std::string &cid, std::uint64_t sectors,
                               const std::string &dataName) {
  return "# Disk DescriptorFile\nversion=1\nCID=" + cid +
         "\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\nRW " + std::to_string(sectors) +
         " FLAT \"" + dataName + "\" 0\n";
}

} // namespace quillon::test
