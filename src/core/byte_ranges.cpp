// RangeList: ranges gathered in order, joined where they touch.
#include "core/byte_ranges.h"

#include <algorithm>

namespace quillon {

bool RangeList::add(std::uint64_t start, std::uint64_t length) {
  if (length == 0) {
    return !full_;
  }
  if (full_) {
    return false;
  }
  if (!ranges_.empty() && ranges_.back().offset + ranges_.back().length == start) {
    ranges_.back().length += length;
  } else if (ranges_.size() >= maxRanges_) {
    full_ = true;
    return false;
  } else {
    ranges_.push_back({start, length});
  }
  total_ += length;
  return true;
}

bool RangeList::addClearBits(Bytes bitmap, std::uint64_t count, bool msbFirst,
                             std::uint64_t firstUnit, std::uint64_t unitBytes,
                             std::uint64_t origin) {
  count = std::min<std::uint64_t>(count, std::uint64_t{bitmap.size()} * 8);
  std::uint64_t runStart = 0;
  std::uint64_t runLength = 0;
  const auto flush = [&] {
    const bool added = add(origin + (firstUnit + runStart) * unitBytes, runLength * unitBytes);
    runLength = 0;
    return added;
  };
  for (std::uint64_t k = 0; k < count;) {
    const std::uint8_t b = bitmap[k / 8];
    // Whole bytes at once where they are all free or all used.
    if (k % 8 == 0 && count - k >= 8 && (b == 0x00 || b == 0xFF)) {
      if (b == 0x00) {
        if (runLength == 0) {
          runStart = k;
        }
        runLength += 8;
      } else if (runLength != 0 && !flush()) {
        return false;
      }
      k += 8;
      continue;
    }
    const unsigned bit = msbFirst ? 7 - k % 8 : k % 8;
    if (((b >> bit) & 1) == 0) {
      if (runLength == 0) {
        runStart = k;
      }
      ++runLength;
    } else if (runLength != 0 && !flush()) {
      return false;
    }
    ++k;
  }
  return runLength == 0 || flush();
}

} // namespace quillon
