// VolumeView: volume-relative reads, the volume's end and the disk's end, read failures.
#include "disk/memory_reader.h"
#include "disk/volume_view.h"
#include "support/disk_builder.h"
#include "support/vhd_vdi_builder.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillon::test {
namespace {

constexpr std::uint64_t kDiskBytes = 64 * 512;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(VolumeView, ReadsRelativeToTheVolumeAndZerosPastItsEnd) {
  MemoryReader disk(diskPatternBytes(0, kDiskBytes));
  // What the disk holds at byte x, zeros past its end.
  const auto diskByte = [](std::uint64_t x) { return x < kDiskBytes ? diskPattern(x) : 0; };
  const struct {
    const char *what;
    std::uint64_t start;
    std::uint64_t length;
    std::uint64_t offset;
    std::size_t count;
  } cases[] = {
      {"inside the volume", 8 * 512, 16 * 512, 700, 3000},
      {"across the volume's end", 8 * 512, 16 * 512, 16 * 512 - 100, 1000},
      {"from the volume's end", 8 * 512, 16 * 512, 16 * 512, 512},
      {"far past the volume's end", 8 * 512, 16 * 512, kMax - 10, 100},
      {"volume reaching past the disk's end", 60 * 512, 16 * 512, 0, 8 * 512},
      {"volume after the disk's end", kDiskBytes + 512, 4096, 0, 512},
      {"start and length beyond the largest offset", kMax - 100, kMax, 200, 512},
      {"a byte-aligned start", 3, 1000, 0, 1000},
  };
  for (const auto &c : cases) {
    const VolumeView view(disk, c.start, c.length);
    std::vector<std::uint8_t> got(c.count, 0xEE);
    ASSERT_TRUE(view.readAt(c.offset, got)) << c.what;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::uint64_t at = c.offset + i;
      const bool inVolume = at >= c.offset && at < view.size();
      wrong += got[i] != (inVolume ? diskByte(c.start + at) : 0);
    }
    EXPECT_EQ(wrong, 0U) << c.what;
  }
}

TEST(VolumeView, LeavesTheReaderAsItWas) {
  MemoryReader disk(diskPatternBytes(0, kDiskBytes));
  disk.baseOffset = 40 * 512; // a parser's setting on the shared reader: not the view's
  ASSERT_TRUE(disk.seek(512));
  const VolumeView view(disk, 2 * 512, 8 * 512);
  std::vector<std::uint8_t> got(512);
  ASSERT_TRUE(view.readAt(512, got));
  EXPECT_EQ(got, diskPatternBytes(3 * 512, 512));
  EXPECT_EQ(disk.position(), 512U);
  EXPECT_EQ(disk.baseOffset, 40U * 512);
  EXPECT_EQ(view.size(), 8U * 512);
  EXPECT_EQ(VolumeView(disk, kMax - 100, kMax).size(), 100U);

  const VolumeView none;
  std::vector<std::uint8_t> zeros(100, 0xEE);
  EXPECT_TRUE(none.readAt(0, zeros));
  EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 100);
  EXPECT_EQ(none.size(), 0U);
}

TEST(VolumeView, AFailedImageReadIsReportedOnlyInsideTheVolume) {
  // Disk sector 10 cannot be read; the volume covers sectors 4 to 9 or 4 to 11.
  const FaultyReader disk(std::vector<std::uint8_t>(kDiskBytes, 0x5A), {10});
  std::vector<std::uint8_t> got(8 * 512, 0xEE);
  EXPECT_TRUE(VolumeView(disk, 4 * 512, 6 * 512).readAt(0, got));
  EXPECT_EQ(std::count(got.begin(), got.end(), 0x5A), 6 * 512);
  EXPECT_FALSE(VolumeView(disk, 4 * 512, 8 * 512).readAt(0, got));
  EXPECT_EQ(std::count(got.begin() + 6 * 512, got.begin() + 7 * 512, 0), 512);
}

} // namespace
} // namespace quillon::test
