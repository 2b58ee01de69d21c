// Ranges of a volume's bytes, and a list that gathers them from allocation bitmaps: the free
// space a file system leaves, which the carving engine can be limited to.
#pragma once

#include "core/byte_order.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon {

// From offset, length bytes.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange &, const ByteRange &) = default;
};

// Ranges added in ascending order, each joined to the one before when they touch. The list is
// bounded: a volume whose free space is cut into more pieces than that is not listed.
class RangeList {
public:
  static constexpr std::size_t kMaxRanges = 4'000'000;

  explicit RangeList(std::size_t maxRanges = kMaxRanges) : maxRanges_(maxRanges) {}

  // Adds [start, start + length); false once the list is full (the range is then dropped).
  bool add(std::uint64_t start, std::uint64_t length);
  // Adds the units whose bits are clear among the first count bits of bitmap: bit k (least
  // significant first in each byte, or most significant first) stands for unit firstUnit + k,
  // which covers unitBytes bytes from origin + unit × unitBytes.
  bool addClearBits(Bytes bitmap, std::uint64_t count, bool msbFirst, std::uint64_t firstUnit,
                    std::uint64_t unitBytes, std::uint64_t origin = 0);

  [[nodiscard]] bool full() const { return full_; }
  [[nodiscard]] std::uint64_t totalBytes() const { return total_; }
  [[nodiscard]] const std::vector<ByteRange> &ranges() const { return ranges_; }
  [[nodiscard]] std::vector<ByteRange> take() { return std::move(ranges_); }

private:
  std::size_t maxRanges_;
  std::vector<ByteRange> ranges_;
  std::uint64_t total_ = 0;
  bool full_ = false;
};

} // namespace quillon
