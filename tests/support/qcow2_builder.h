// A builder of small QCOW2 images for the reader tests: header, one L1 table, L2 tables and
// data clusters holding the test disk pattern (diskPattern) for their place on the disk. Tests
// change the tables or the header afterwards through the offsets the image reports.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillon::test {

struct Qcow2Layout {
  std::uint32_t version = 3;
  std::uint32_t clusterBits = 12;
  std::uint64_t diskSize = 256 * 1024;
  bool extendedL2 = false; // every stored cluster has all its subclusters allocated
  std::uint32_t cryptMethod = 0;
  std::uint64_t incompatible = 0; // more feature bits (extended L2 sets its own)
  // Disk clusters stored with the pattern, in the order they lie in the file; default: every
  // cluster in disk order.
  std::optional<std::vector<std::uint64_t>> stored{};
};

struct Qcow2Image {
  std::vector<std::uint8_t> bytes;
  std::uint64_t l1Offset = 0;
  std::uint64_t l2Offset = 0;   // the first L2 table; the others follow it
  std::uint64_t dataOffset = 0; // the first stored cluster

  // File offset of the L2 entry (its first word) of disk cluster c.
  [[nodiscard]] std::uint64_t l2EntryOffset(std::uint64_t c, const Qcow2Layout &layout) const;
  void putBe64(std::uint64_t offset, std::uint64_t value);
};

[[nodiscard]] Qcow2Image buildQcow2(const Qcow2Layout &layout);

} // namespace quillon::test
