// The QCOW2 test image builder.
#include "support/qcow2_builder.h"

#include "core/byte_order.h"
#include "support/vhd_vdi_builder.h"

namespace quillon::test {

// Entries are 16 bytes with extended L2 and 8 otherwise. With 4096-byte clusters and 8-byte
// entries, cluster 600 lies at l2Offset + 4800, which falls in the second table because the tables
// sit back to back.
std::uint64_t Qcow2Image::l2EntryOffset(std::uint64_t c, const Qcow2Layout &layout) const {
  const std::uint64_t entryBytes = layout.extendedL2 ? 16 : 8;
  return l2Offset + c * entryBytes; // the tables follow each other, so one index runs on
}

void Qcow2Image::putBe64(std::uint64_t offset, std::uint64_t value) {
  putBe(bytes, offset, value, 8);
}

Qcow2Image buildQcow2(const Qcow2Layout &layout) {
  const std::uint64_t cluster = 1ULL << layout.clusterBits;
  const std::uint64_t entryBytes = layout.extendedL2 ? 16 : 8;
  // With the default layout (12 bits, 256 KiB, plain entries) this gives 4096-byte clusters, 512
  // entries per table, 64 disk clusters, one L2 table and one L1 cluster.
  const std::uint64_t perTable = cluster / entryBytes;
  const std::uint64_t clusters = (layout.diskSize + cluster - 1) / cluster;
  const std::uint64_t tables = (clusters + perTable - 1) / perTable;
  const std::uint64_t l1Clusters = (tables * 8 + cluster - 1) / cluster;
  std::vector<std::uint64_t> stored;
  if (layout.stored) {
    stored = *layout.stored;
  } else {
    for (std::uint64_t c = 0; c < clusters; ++c) {
      stored.push_back(c);
    }
  }
  Qcow2Image image;
  // The header takes cluster 0, followed by the L1 clusters, the L2 tables and then the stored
  // clusters in the order of stored. With the defaults, L1 sits at 4096, L2 at 8192 and data at
  // 12288.
  image.l1Offset = cluster;
  image.l2Offset = image.l1Offset + l1Clusters * cluster;
  image.dataOffset = image.l2Offset + tables * cluster;
  image.bytes.assign(image.dataOffset + stored.size() * cluster, 0);
  std::span<std::uint8_t> b = image.bytes;
  putBe(b, 0, 0x514649FB, 4);
  putBe(b, 4, layout.version, 4);
  putBe(b, 20, layout.clusterBits, 4);
  putBe(b, 24, layout.diskSize, 8);
  putBe(b, 32, layout.cryptMethod, 4);
  putBe(b, 36, tables, 4);
  putBe(b, 40, image.l1Offset, 8);
  if (layout.version >= 3) {
    // Bit 4 of the incompatible features is OR'd onto whatever bits the layout asks for, so
    // extended L2 can be combined with other feature bits.
    putBe(b, 72, layout.incompatible | (layout.extendedL2 ? 1ULL << 4 : 0), 8);
    putBe(b, 96, 4, 4);    // refcount order
    putBe(b, 100, 112, 4); // header length
  }
  for (std::uint64_t t = 0; t < tables; ++t) {
    // Bit 63 is set on every L1 and L2 entry written here, above the table's file offset.
    putBe(b, image.l1Offset + t * 8, (1ULL << 63) | (image.l2Offset + t * cluster), 8);
  }
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const std::uint64_t at = image.dataOffset + i * cluster;
    // Each stored cluster holds the pattern for its disk position, not its file position, so a
    // read through the tables can be checked against diskPattern. Disk clusters left out of stored
    // keep zero L2 entries.
    const std::vector<std::uint8_t> data = diskPatternBytes(stored[i] * cluster, cluster);
    std::copy(data.begin(), data.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    const std::uint64_t entry = image.l2EntryOffset(stored[i], layout);
    putBe(b, entry, (1ULL << 63) | at, 8);
    if (layout.extendedL2) {
      putBe(b, entry + 8, 0xFFFFFFFFULL, 8); // all subclusters allocated
    }
  }
  return image;
}

} // namespace quillon::test
