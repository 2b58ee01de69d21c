// Differencing VHD images as snapshot layers: the sector bitmaps decide between this file and
// the parent, the parent is found through the locators and the recorded name, and an
// oversized block table is read with a warning.
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "disk/vhd_reader.h"
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/layer_files_test.h"
#include "support/temp_dir.h"
#include "support/vhd_vdi_builder.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::diskPattern;
using test::kKiB;
using test::kMiB;
using test::Uuid;
using test::VhdLayout;
using Bytes8 = std::vector<std::uint8_t>;

constexpr std::uint64_t kDisk = 64 * kKiB;
constexpr std::uint32_t kBlock = 4 * kKiB; // 8 sectors a block
constexpr std::uint8_t kChildXor = 0x5A;
constexpr Uuid kParentId{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
constexpr char kParentIdText[] = "11223344-5566-7788-99aa-bbccddeeff01";

// The parent stores blocks 0 to 11; 12 to 15 are holes and read as zeros.
VhdLayout parentLayout() {
  return {.diskSize = kDisk,
          .blockSize = kBlock,
          .allocated = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
          .uniqueId = kParentId};
}

// The child stores block 2 whole, block 5 in part (sectors 1, 2 and 7 of it), block 9 with an
// empty bitmap and block 13, over a hole of the parent; the rest has no table entry.
bool childHolds(std::uint64_t sector) {
  const std::uint64_t block = sector / 8;
  const std::uint64_t s = sector % 8;
  return block == 2 || block == 13 || (block == 5 && (s == 1 || s == 2 || s == 7));
}

VhdLayout childLayout(std::vector<test::VhdLocator> locators,
                      std::string parentName = "parent.vhd") {
  return {.diskSize = kDisk,
          .blockSize = kBlock,
          .diskType = 4,
          .allocated = {13, 5, 2, 9},
          .uniqueId = {0xC1, 0xC2},
          .parentUuid = kParentId,
          .parentName = std::move(parentName),
          .locators = std::move(locators),
          .holdsSector = childHolds,
          .patternXor = kChildXor};
}

// What the child over its parent holds at disk byte x.
std::uint8_t expectedByte(std::uint64_t x) {
  if (childHolds(x / 512)) {
    return diskPattern(x) ^ kChildXor;
  }
  return x / kBlock < 12 ? diskPattern(x) : 0;
}

class VhdDifferencingTest : public test::LayerFilesTest {};

TEST_F(VhdDifferencingTest, ChildOverParentReadsSectorBySector) {
  write(test::buildDynamicVhd(parentLayout()), "parent.vhd");
  const auto child =
      write(test::buildDynamicVhd(childLayout({{"W2ru", ".\\parent.vhd"}})), "child.vhd");
  const auto r = open(child);
  ASSERT_NE(r, nullptr) << error;
  EXPECT_TRUE(progress.messages().empty());
  EXPECT_EQ(r->kindText(), "VHD differencing");
  EXPECT_EQ(r->parent()->layerId(), kParentIdText);
  ASSERT_EQ(r->sectorCount(), kDisk / 512);

  const readWriteInterface &reader = *r;
  Bytes8 whole(kDisk, 0xAB);
  ASSERT_TRUE(reader.readAt(0, whole));
  for (std::uint64_t x = 0; x < kDisk; ++x) {
    ASSERT_EQ(whole[x], expectedByte(x)) << "disk byte " << x << ", sector " << x / 512;
  }
  // Reads that start and end inside sectors of either kind, within the partial block and
  // across block edges, agree with the whole-disk read.
  for (const auto &[offset, length] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{5 * kBlock + 700, 1200},
                                                          {2 * kBlock - 100, kBlock + 300},
                                                          {8 * kBlock + 1, 3 * kBlock}}) {
    Bytes8 part(length, 0xAB);
    ASSERT_TRUE(reader.readAt(offset, part));
    EXPECT_EQ(part, Bytes8(whole.begin() + static_cast<std::ptrdiff_t>(offset),
                           whole.begin() + static_cast<std::ptrdiff_t>(offset + length)))
        << "at " << offset;
  }

  // Read alone, what only the parent holds reads as zeros.
  const auto alone = open(child, ReaderChoice{.noParent = true});
  ASSERT_NE(alone, nullptr) << error;
  Bytes8 sector(512, 0xAB);
  ASSERT_TRUE(static_cast<const readWriteInterface &>(*alone).readAt(5 * kBlock, sector));
  EXPECT_EQ(sector, Bytes8(512, 0));
}

// A peer archiver that opens differencing VHDs through their locators reads the built pair as
// this reader does; skipped where none is installed.
TEST_F(VhdDifferencingTest, PeerToolReadsThePairTheSame) {
  std::filesystem::path tool;
  for (const char *candidate : {"/usr/bin/7zz", "/usr/bin/7z"}) {
    if (std::filesystem::exists(candidate)) {
      tool = candidate;
      break;
    }
  }
  if (tool.empty()) {
    GTEST_SKIP() << "no 7zz or 7z installed";
  }
  // The archiver takes a clear bitmap bit of a dynamic image as a fault, so this parent's
  // bitmaps are whole.
  VhdLayout parent = parentLayout();
  parent.holdsSector = [](std::uint64_t) { return true; };
  write(test::buildDynamicVhd(parent), "parent.vhd");
  const auto child = write(test::buildDynamicVhd(childLayout(
                               {{"W2ru", ".\\parent.vhd"}, {"W2ku", "C:\\vm\\parent.vhd"}})),
                           "child.vhd");
  const test::CliResult run = test::runProgram(
      tool.string(), {"e", "-tvhd", "-y", "-o" + (dir / "out").string(), child.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<std::filesystem::path> extracted;
  for (const auto &entry : std::filesystem::directory_iterator(dir / "out")) {
    extracted.push_back(entry.path());
  }
  ASSERT_EQ(extracted.size(), 1U);
  const auto r = open(child);
  ASSERT_NE(r, nullptr) << error;
  Bytes8 whole(kDisk);
  ASSERT_TRUE(static_cast<const readWriteInterface &>(*r).readAt(0, whole));
  EXPECT_EQ(test::readFileBytes(extracted.front()), whole);
}

TEST_F(VhdDifferencingTest, ParentIsFoundThroughLocatorsAndName) {
  struct Case {
    const char *name;
    std::vector<test::VhdLocator> locators;
    std::string parentName;
    std::filesystem::path parentAt;
  };
  const Case cases[] = {
      {"W2ru into a subfolder", {{"W2ru", ".\\base\\p.vhd"}}, "", "vm/base/p.vhd"},
      {"W2ru one folder up", {{"W2ru", "..\\p.vhd"}}, "", "p.vhd"},
      {"W2ku by its file name beside the child",
       {{"W2ku", "C:\\VMs\\disks\\p.vhd"}},
       "",
       "vm/p.vhd"},
      {"the recorded name when the locators lead nowhere",
       {{"W2ru", ".\\gone.vhd"}, {"W2ku", "D:\\gone.vhd"}},
       "p.vhd",
       "vm/p.vhd"},
      {"the older single-byte form", {{"Wi2r", ".\\p.vhd"}}, "", "vm/p.vhd"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir place;
    const std::filesystem::path parent = place / c.parentAt;
    std::filesystem::create_directories(parent.parent_path());
    test::writeFileBytes(parent, test::buildDynamicVhd(parentLayout()));
    const std::filesystem::path child = place / "vm/child.vhd";
    std::filesystem::create_directories(child.parent_path());
    test::writeFileBytes(child, test::buildDynamicVhd(childLayout(c.locators, c.parentName)));
    std::string why;
    const auto r = openReader({}, child, progress, why);
    ASSERT_NE(r, nullptr) << why;
    ASSERT_NE(r->parent(), nullptr);
    EXPECT_EQ(std::filesystem::weakly_canonical(r->parent()->openedPath()),
              std::filesystem::weakly_canonical(parent));
    Bytes8 sector(512);
    ASSERT_TRUE(static_cast<const readWriteInterface &>(*r).readAt(0, sector));
    EXPECT_EQ(sector[17], diskPattern(17));
  }
  EXPECT_TRUE(progress.messages().empty());
}

TEST_F(VhdDifferencingTest, MissingParentNamesWhereItLooked) {
  const auto child = write(test::buildDynamicVhd(childLayout(
                               {{"W2ru", ".\\old\\parent.vhd"}, {"W2ku", "C:\\x\\p2.vhd"}})),
                           "child.vhd");
  EXPECT_EQ(open(child), nullptr);
  const std::string places = (dir / "old/parent.vhd").string() + ", " + (dir / "p2.vhd").string() +
                             ", " + (dir / "parent.vhd").string();
  EXPECT_EQ(error, "cannot find the parent of child.vhd: it names parent.vhd (looked for " +
                       places +
                       "); name it with --parent FILE, or read the layer alone with --no-parent");
}

TEST_F(VhdDifferencingTest, WrongParentIsAWarningAndReadingGoesOn) {
  VhdLayout other = parentLayout();
  other.uniqueId = {0x99};
  write(test::buildDynamicVhd(other), "parent.vhd");
  const auto child = write(test::buildDynamicVhd(childLayout({})), "child.vhd");
  const auto r = open(child);
  ASSERT_NE(r, nullptr) << error;
  ASSERT_EQ(progress.messages().size(), 1U);
  EXPECT_EQ(progress.messages()[0].text,
            std::string("warning: parent.vhd may not be the parent of child.vhd: child.vhd "
                        "recorded its parent as ") +
                kParentIdText + ", the file is 99000000-0000-0000-0000-000000000000; reading on");
  Bytes8 sector(512);
  ASSERT_TRUE(static_cast<const readWriteInterface &>(*r).readAt(0, sector));
  EXPECT_EQ(sector[3], diskPattern(3));
}

TEST_F(VhdDifferencingTest, BlockBeyondTheFileIsAnError) {
  write(test::buildDynamicVhd(parentLayout()), "parent.vhd");
  Bytes8 image = test::buildDynamicVhd(childLayout({}));
  putBe(image, 1536 + 4 * 2, 0x00FFFFFF, 4); // block 2
  const auto r = open(write(image, "child.vhd"));
  ASSERT_NE(r, nullptr) << error;
  Bytes8 out(3 * kBlock, 0xAB);
  EXPECT_FALSE(static_cast<const readWriteInterface &>(*r).readAt(kBlock, out));
  EXPECT_EQ(out[0], diskPattern(kBlock));              // block 1: the parent's
  EXPECT_EQ(out[kBlock], 0);                           // block 2: lost
  EXPECT_EQ(out[2 * kBlock], diskPattern(3 * kBlock)); // block 3: the parent's again
}

TEST_F(VhdDifferencingTest, OversizedBlockTableIsReadWithAWarning) {
  struct Case {
    const char *name;
    VhdLayout layout;
    std::string warning;
  };
  const Case cases[] = {
      {"100 entries for 6 blocks",
       {.diskSize = 12 * kMiB, .maxTableEntries = 100, .allocated = {5, 0}},
       "warning: damaged VHD header: 100 block table entries, but a disk of 12582912 bytes "
       "needs only 6; reading the first 6"},
      {"the largest count",
       {.diskSize = 8 * kMiB, .maxTableEntries = 0xFFFFFFFF, .allocated = {3}},
       "warning: damaged VHD header: 4294967295 block table entries, but a disk of 8388608 "
       "bytes needs only 4; reading the first 4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProgress rec;
    FileReadSeekVHD r;
    r.setProgress(&rec);
    ASSERT_TRUE(r.open(write(test::buildDynamicVhd(c.layout), "big.vhd")));
    ASSERT_EQ(rec.messages().size(), 1U);
    EXPECT_EQ(rec.messages()[0].text, c.warning);
    EXPECT_TRUE(r.lastError().empty());
    EXPECT_EQ(r.sectorCount(), c.layout.diskSize / 512);
    const std::uint64_t last = c.layout.allocated.front() * std::uint64_t{c.layout.blockSize};
    Bytes8 sector(512);
    ASSERT_TRUE(static_cast<const readWriteInterface &>(r).readAt(last + 512, sector));
    EXPECT_EQ(sector, test::diskPatternBytes(last + 512, 512));
  }
}

} // namespace
} // namespace quillon
