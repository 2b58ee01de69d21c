// What a FAT16/FAT32 volume without its boot sector says of its own layout. Each folder's first
// cluster starts with a "." slot that names that cluster (and ".." naming its parent's), so the
// byte positions of the "." slots found and the clusters they name give, for any two folders,
// the cluster size ((p2 - p1) / (c2 - c1)) and the start of the data area (p - (c - 2) × size).
// The pair most folders agree on is taken, with how many agree as its evidence.
#pragma once

#include "core/byte_order.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillon::fat {

// A "." slot found on the volume: where it lies (bytes from the volume start) and the cluster
// it names.
struct DotSlot {
  std::uint64_t position = 0;
  std::uint32_t cluster = 0;
};

// At most this many "." slots are kept from one scan (a volume of more folders gives its
// layout long before).
inline constexpr std::size_t kMaxDotSlots = 1U << 18;

// The layout the "." slots agree on.
struct InferredLayout {
  std::uint32_t clusterSize = 0; // bytes
  std::uint64_t dataStart = 0;   // bytes from the volume start to cluster 2
  std::size_t folders = 0;       // how many "." slots agree with it
  [[nodiscard]] std::uint32_t sectorsPerCluster() const { return clusterSize / 512; }
};

// Whether slots starts with a "." slot followed by "..", both folders: the start of a folder's
// first cluster.
[[nodiscard]] bool isDotPair(Bytes slots);

// Adds the "." slots that start a 512-byte sector of bytes (which lie at volume offset start)
// and name a cluster from 2 to maxCluster to dots, up to kMaxDotSlots.
void collectDotSlots(Bytes bytes, std::uint64_t start, std::uint32_t maxCluster,
                     std::vector<DotSlot> &dots);

// The cluster size (a power of two from 512 bytes to 256 KiB) and data start that most dots
// agree on; nullopt when no two of them agree.
[[nodiscard]] std::optional<InferredLayout> inferLayout(std::span<const DotSlot> dots);

// The data start that most dots agree on for a cluster size chosen by hand; nullopt when no
// dot fits it.
[[nodiscard]] std::optional<InferredLayout> layoutForClusterSize(std::span<const DotSlot> dots,
                                                                 std::uint32_t clusterSize);

// "4 (from 37 folders)": the sectors per cluster and their evidence.
[[nodiscard]] std::string evidenceText(std::uint32_t value, std::size_t folders);

// What the advanced mode would start from: "table found at sector 132, 4 sectors per cluster
// inferred" (either part may be missing); nullopt when neither was found.
[[nodiscard]] std::optional<std::string>
advancedStartText(const std::vector<std::uint64_t> &tables,
                  const std::optional<InferredLayout> &layout);

} // namespace quillon::fat
