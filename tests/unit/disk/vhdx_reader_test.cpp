// FileReadSeekVhdx: differencing chains through sector bitmaps, parent locators, log replay
// and refusals of damaged or unreadable images, on images made by the test builder.
#include "core/crc32c.h"
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "disk/vhdx_reader.h"
#include "support/file_util.h"
#include "support/temp_dir.h"
#include "support/vhd_vdi_builder.h"
#include "support/vhdx_builder.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::diskPattern;
using test::kMiB;
using test::VhdxLayout;
using Bytes8 = std::vector<std::uint8_t>;

constexpr std::uint64_t kDisk = 8 * kMiB;
constexpr std::uint8_t kChildFill = 0x5A;

class VhdxReaderTest : public ::testing::Test {
protected:
  std::filesystem::path write(const Bytes8 &image, const std::string &name) {
    const std::filesystem::path p = dir / name;
    test::writeFileBytes(p, image);
    return p;
  }
  static Bytes8 readAll(const readWriteInterface &r, bool *ok = nullptr) {
    Bytes8 out(r.sectorCount() * 512, 0xAB);
    const bool read = r.readAt(0, out);
    if (ok != nullptr) {
      *ok = read;
    }
    return out;
  }
  test::TempDir dir;
  RecordingProgress rec;
};

// A parent with blocks 0-3 stored and 4 zero; a child that holds block 0 whole, parts of
// blocks 1 and 5, block 2 as zeros, and leaves the others to its parent.
VhdxLayout parentLayout() {
  VhdxLayout l;
  for (std::uint64_t b = 0; b < 4; ++b) {
    l.blocks[b] = {};
  }
  l.blocks[4] = {.state = 2};
  return l;
}

VhdxLayout childLayout() {
  VhdxLayout l;
  l.fill = kChildFill;
  l.guidSeed = 2;
  l.blocks[0] = {};
  l.blocks[1] = {.state = 7, .sectors = {{0, 8}, {100, 200}, {2047, 1}}};
  l.blocks[2] = {.state = 2};
  l.blocks[5] = {.state = 7, .sectors = {{1, 1}}};
  return l;
}

std::uint32_t crc32cOf(const Bytes8 &b, std::size_t at) {
  return crc32c(std::span(b).subspan(at, 64 * 1024));
}

// What the chain holds at disk offset x.
std::uint8_t expectedChain(std::uint64_t x) {
  const std::uint64_t block = x / kMiB;
  const std::uint64_t sector = x % kMiB / 512;
  const auto in = [&](std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> runs) {
    for (const auto &[first, count] : runs) {
      if (sector >= first && sector < first + count) {
        return true;
      }
    }
    return false;
  };
  if (block == 0 || (block == 1 && in({{0, 8}, {100, 200}, {2047, 1}})) ||
      (block == 5 && in({{1, 1}}))) {
    return diskPattern(x) ^ kChildFill;
  }
  if (block == 2) {
    return 0;
  }
  return block < 4 ? diskPattern(x) : 0;
}

TEST_F(VhdxReaderTest, DifferencingChildReadsThroughItsParentSectorBySector) {
  const test::BuiltVhdx parent = test::buildVhdx(parentLayout());
  VhdxLayout child = childLayout();
  child.parentLocator = {{"parent_linkage", parent.dataWriteGuid},
                         {"relative_path", ".\\base.vhdx"},
                         {"absolute_win32_path", "\\\\?\\D:\\vms\\base.vhdx"}};
  write(parent.image, "base.vhdx");
  const std::filesystem::path top = write(test::buildVhdx(child).image, "child.vhdx");

  std::string error;
  const auto reader = openReader(ReaderChoice{}, top, rec, error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_TRUE(rec.messages().empty()); // the parent's DataWriteGuid is what the child recorded
  EXPECT_EQ(reader->kindText(), "VHDX differencing");
  ASSERT_NE(reader->parent(), nullptr);
  EXPECT_EQ(reader->parent()->kindText(), "VHDX dynamic");
  bool ok = false;
  const Bytes8 got = readAll(*reader, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(got.size(), kDisk);
  for (std::uint64_t x = 0; x < kDisk; ++x) {
    if (got[x] != expectedChain(x)) {
      ADD_FAILURE() << "first difference at byte " << x;
      break;
    }
  }

  // Without its parent the child is an error that names where it looked, never a whole disk.
  std::filesystem::rename(dir / "base.vhdx", dir / "moved.vhdx");
  EXPECT_EQ(openReader(ReaderChoice{}, top, rec, error), nullptr);
  EXPECT_NE(error.find("cannot find the parent of child.vhdx"), std::string::npos) << error;
  EXPECT_NE(error.find("base.vhdx"), std::string::npos) << error;
}

TEST_F(VhdxReaderTest, ParentLocatorPathsBecomeCandidates) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> locator;
    std::vector<std::string> candidates; // relative to the child's folder, or absolute
  };
  const Case cases[] = {
      {"relative path with backslashes",
       {{"parent_linkage", "{x}"}, {"relative_path", "..\\vms\\base.vhdx"}},
       {"../vms/base.vhdx", "base.vhdx"}},
      {"drive-letter path: only its name beside the child",
       {{"parent_linkage", "{x}"}, {"absolute_win32_path", "\\\\?\\C:\\vms\\p.vhdx"}},
       {"p.vhdx"}},
      {"volume path and a path of this system",
       {{"parent_linkage", "{x}"},
        {"volume_path", "\\\\?\\Volume{26a21bda}\\a\\q.vhdx"},
        {"absolute_win32_path", "/srv/q.vhdx"}},
       {"/srv/q.vhdx", "q.vhdx"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VhdxLayout l;
    l.parentLocator = c.locator;
    FileReadSeekVhdx r;
    ASSERT_TRUE(r.open(write(test::buildVhdx(l).image, "c.vhdx")));
    const std::optional<ParentLink> link = r.parentLink();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->expectedId, "{x}");
    std::vector<std::filesystem::path> want;
    for (const std::string &p : c.candidates) {
      want.push_back(p.starts_with("/")
                         ? std::filesystem::path(p)
                         : (std::filesystem::absolute(dir.path()) / p).lexically_normal());
    }
    EXPECT_EQ(link->candidates, want);
  }
}

TEST_F(VhdxReaderTest, LogIsReplayedInMemoryUpToTheLastGoodEntry) {
  VhdxLayout l;
  l.blocks[0] = {};
  l.blocks[1] = {};
  test::BuiltVhdx built = test::buildVhdx(l);
  const std::uint64_t block0 = built.blockOffsets.at(0);
  // Entry 1 rewrites the first page of block 0; entry 2 turns block 1 into a zero block in the
  // BAT and zeroes the second page of block 0; entry 3 has a bad checksum and is not replayed.
  Bytes8 page(4096);
  for (std::size_t i = 0; i < page.size(); ++i) {
    page[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  Bytes8 batPage(built.image.begin() + static_cast<std::ptrdiff_t>(built.batOffset),
                 built.image.begin() + static_cast<std::ptrdiff_t>(built.batOffset + 4096));
  putLe(batPage, 8, 2, 8);
  test::addVhdxLog(
      built,
      {{.sequence = 41, .pages = {{block0, page}}},
       {.sequence = 42, .pages = {{built.batOffset, batPage}}, .zeros = {{block0 + 4096, 4096}}},
       {.sequence = 43, .zeros = {{block0, kMiB}}, .badChecksum = true}});
  const std::filesystem::path p = write(built.image, "logged.vhdx");

  FileReadSeekVhdx r;
  ASSERT_TRUE(r.open(p)) << r.lastError();
  EXPECT_EQ(r.replayedLogEntries(), 2U);
  const Bytes8 got = readAll(r);
  EXPECT_TRUE(std::equal(page.begin(), page.end(), got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 4096, got.begin() + 8192, [](auto b) { return b == 0; }));
  EXPECT_EQ(got[8192], diskPattern(8192));
  EXPECT_TRUE(
      std::all_of(got.begin() + kMiB, got.begin() + 2 * kMiB, [](auto b) { return b == 0; }));
  EXPECT_EQ(test::readFileBytes(p), built.image); // the image is never written
}

TEST_F(VhdxReaderTest, DamagedOrUnreadableImagesAreRefusedWithAReason) {
  struct Case {
    const char *name;
    std::function<void(VhdxLayout &)> layout;
    std::function<void(Bytes8 &)> damage;
    const char *message;
  };
  const Case cases[] = {
      {"4096-byte logical sectors", [](VhdxLayout &l) { l.logicalSectorSize = 4096; },
       [](Bytes8 &) {}, "this VHDX has 4096-byte logical sectors; "},
      {"both region tables damaged", [](VhdxLayout &) {},
       [](Bytes8 &b) {
         b[192 * 1024 + 100] ^= 1;
         b[256 * 1024 + 100] ^= 1;
       },
       "neither region table"},
      {"both headers damaged", [](VhdxLayout &) {},
       [](Bytes8 &b) {
         b[64 * 1024 + 40] ^= 1;
         b[128 * 1024 + 40] ^= 1;
       },
       "neither header"},
      {"BAT region past the end of the file", [](VhdxLayout &) {},
       [](Bytes8 &b) {
         putLe(b, 192 * 1024 + 16 + 16, 1000 * kMiB, 8);
         putLe(b, 256 * 1024 + 16 + 16, 1000 * kMiB, 8);
         for (const std::size_t t : {192 * 1024, 256 * 1024}) {
           putLe(b, t + 4, 0, 4);
           putLe(b, t + 4, crc32cOf(b, t), 4);
         }
       },
       "lies outside the file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VhdxLayout l;
    l.blocks[0] = {};
    c.layout(l);
    Bytes8 image = test::buildVhdx(l).image;
    c.damage(image);
    FileReadSeekVhdx r;
    r.setProgress(&rec);
    EXPECT_FALSE(r.open(write(image, "bad.vhdx")));
    EXPECT_NE(r.lastError().find(c.message), std::string::npos) << r.lastError();
    EXPECT_EQ(r.sectorCount(), 0U);
  }
}

TEST_F(VhdxReaderTest, OneDamagedRegionTableOrABlockOutsideTheFileCostsOnlyThatCopyOrBlock) {
  VhdxLayout l;
  l.blocks[0] = {};
  l.blocks[3] = {.fileOffsetMiB = 4000}; // far past the end of the file
  Bytes8 image = test::buildVhdx(l).image;
  image[192 * 1024 + 100] ^= 1;
  FileReadSeekVhdx r;
  ASSERT_TRUE(r.open(write(image, "b.vhdx"))) << r.lastError();
  EXPECT_EQ(r.kindText(), "VHDX dynamic");
  bool ok = true;
  const Bytes8 got = readAll(r, &ok);
  EXPECT_FALSE(ok); // block 3 cannot be read
  EXPECT_EQ(got[100], diskPattern(100));
  EXPECT_EQ(got[3 * kMiB + 5], 0);
  Bytes8 block0(kMiB);
  EXPECT_TRUE(static_cast<const readWriteInterface &>(r).readAt(0, block0));
}

// The builder's images, a differencing child over its parent included, read the same through
// an independent reader when one is installed.
TEST_F(VhdxReaderTest, BuiltImagesAgreeWithAnotherReader) {
  if (std::system("command -v 7zz >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "7zz is not installed";
  }
  const test::BuiltVhdx parent = test::buildVhdx(parentLayout());
  VhdxLayout child = childLayout();
  child.parentLocator = {{"parent_linkage", parent.dataWriteGuid},
                         {"relative_path", ".\\base.vhdx"}};
  write(parent.image, "base.vhdx");
  write(test::buildVhdx(child).image, "child.vhdx");
  for (const char *name : {"base.vhdx", "child.vhdx"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path out = dir / "out.raw";
    const std::string command =
        "7zz e -so -tvhdx '" + (dir / name).string() + "' > '" + out.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string error;
    const auto reader = openReader(ReaderChoice{}, dir / name, rec, error);
    ASSERT_NE(reader, nullptr) << error;
    const Bytes8 expected = test::readFileBytes(out);
    ASSERT_EQ(expected.size(), kDisk);
    EXPECT_TRUE(readAll(*reader) == expected);
  }
}

} // namespace
} // namespace quillon
