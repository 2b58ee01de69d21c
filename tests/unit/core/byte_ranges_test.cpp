// RangeList: clear bits of an allocation bitmap become ranges, in either bit order, joined where
// they touch, and a list cut into more pieces than its bound is refused.
#include "core/byte_ranges.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon {
namespace {

TEST(RangeList, ClearBitsBecomeJoinedRanges) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bitmap;
    std::uint64_t count;
    bool msbFirst;
    std::vector<ByteRange> expected; // units of 4096 bytes from origin 1000
  };
  const std::vector<Case> cases = {
      // Units 0-7 used, 8-23 free (whole bytes), 24 used, 25-27 free; counted to 28 units.
      {"least significant first",
       {0xFF, 0x00, 0x00, 0x01},
       28,
       false,
       {{1000 + 8 * 4096, 16 * 4096}, {1000 + 25 * 4096, 3 * 4096}}},
      // Unit 0 used, 1-6 free, 7 used; only the first 6 units counted.
      {"most significant first", {0x81}, 6, true, {{1000 + 4096, 5 * 4096}}},
      {"all used", {0xFF, 0xFF}, 16, false, {}},
      {"count past the bitmap", {0x00}, 100, false, {{1000, 8 * 4096}}},
  };
  for (const Case &c : cases) {
    RangeList list;
    EXPECT_TRUE(list.addClearBits(c.bitmap, c.count, c.msbFirst, 0, 4096, 1000)) << c.name;
    EXPECT_EQ(list.ranges(), c.expected) << c.name;
  }
  // A second bitmap whose first unit follows the first's last joins its range.
  RangeList list;
  EXPECT_TRUE(list.addClearBits(std::vector<std::uint8_t>{0x0F}, 8, false, 0, 512));
  EXPECT_TRUE(list.addClearBits(std::vector<std::uint8_t>{0x00}, 4, false, 8, 512));
  EXPECT_EQ(list.ranges(), (std::vector<ByteRange>{{4 * 512, 8 * 512}}));
  EXPECT_EQ(list.totalBytes(), 8 * 512U);
}

TEST(RangeList, MorePiecesThanTheBoundAreRefused) {
  RangeList list(2);
  EXPECT_FALSE(list.addClearBits(std::vector<std::uint8_t>{0x55}, 8, false, 0, 1));
  EXPECT_TRUE(list.full());
  EXPECT_EQ(list.ranges().size(), 2U);
}

} // namespace
} // namespace quillon
