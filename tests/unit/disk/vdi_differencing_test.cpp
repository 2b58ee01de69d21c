// Differencing VDI images as snapshot layers: free blocks are the parent's, zeroed blocks
// zeros; the parent, named only by its UUID, is found beside the child, one folder up or
// through a VM settings file. Oversized block maps and, when the type was chosen by hand,
// unexpected signatures and versions are read with a warning.
#include "core/byte_order.h"
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "disk/vdi_parent.h"
#include "disk/vdi_reader.h"
#include "support/file_util.h"
#include "support/layer_files_test.h"
#include "support/temp_dir.h"
#include "support/vhd_vdi_builder.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::diskPattern;
using test::kKiB;
using test::Uuid;
using test::VdiLayout;
using Bytes8 = std::vector<std::uint8_t>;

// In a VDI block map, kFree leaves the block to the parent and kZero reads the block as zeros.
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kZero = 0xFFFFFFFE;
constexpr std::uint64_t kDisk = 32 * kKiB;
constexpr std::uint32_t kBlock = 4 * kKiB;
// The child's stored blocks XOR the pattern with this value, so they differ from the parent's
// bytes.
constexpr std::uint8_t kChildXor = 0x3C;
// Stored with its first three groups little-endian, as the settings files write it.
constexpr Uuid kBaseId{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                       0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
// The first three groups are byte-reversed from storage, so bytes 01 02 03 04 read as "04030201".
constexpr char kBaseIdText[] = "04030201-0605-0807-090a-0b0c0d0e0f10";

VdiLayout baseLayout(Uuid id = kBaseId) {
  return {.diskSize = kDisk, .blockSize = kBlock, .imageType = 2, .uuidCreate = id};
}

// Block 1 and 4 stored (in the file in that order), 2 zeroed, the others the parent's; the
// map holds 6 of the 8 entries, so blocks 6 and 7 are the parent's too.
VdiLayout childLayout() {
  // imageType 4 marks a differencing image, and uuidLinkage names its parent. A map value that is
  // not a marker indexes the stored blocks, so 0 is the first block in the file and 1 the second.
  return {.diskSize = kDisk,
          .blockSize = kBlock,
          .imageType = 4,
          .map = std::vector<std::uint32_t>{kFree, 0, kZero, kFree, 1, kFree},
          .uuidCreate = {0xCC},
          .uuidLinkage = kBaseId,
          .patternXor = kChildXor};
}

// With 4 KiB blocks, offset 5000 falls in block 1, so it gives the child's XORed byte.
std::uint8_t expectedByte(std::uint64_t x) {
  const std::uint64_t block = x / kBlock;
  if (block == 1 || block == 4) {
    return diskPattern(x) ^ kChildXor;
  }
  return block == 2 ? 0 : diskPattern(x);
}

class VdiDifferencingTest : public test::LayerFilesTest {};

TEST_F(VdiDifferencingTest, ParentIsFoundByItsUuid) {
  // A decoy with another UUID sorts first in every folder searched.
  const Bytes8 decoy = test::buildVdi(baseLayout({0xDE}));
  struct Case {
    const char *name;
    std::filesystem::path parentAt;
    std::filesystem::path childAt;
    std::string settings; // written to vm/vm.vbox when not empty
  };
  // The settings file writes the UUID in upper case with braces and gives the location relative to
  // its own folder. The second case names the child by its own UUID inside Snapshots, with the
  // parent one folder above.
  const Case cases[] = {
      {"beside the child", "vm/base.vdi", "vm/child.vdi", ""},
      {"one folder above Snapshots", "vm/base.vdi",
       "vm/Snapshots/{cc000000-0000-0000-0000-000000000000}.vdi", ""},
      {"named in the settings file one folder up", "disks/base.vdi", "vm/Snapshots/child.vdi",
       "<MediaRegistry>\n  <HardDisks>\n    <HardDisk "
       "uuid=\"{04030201-0605-0807-090A-0B0C0D0E0F10}\" "
       "location=\"../disks/base.vdi\" format=\"VDI\" type=\"Normal\">\n"
       "      <HardDisk uuid=\"{cc000000-0000-0000-0000-000000000000}\" "
       "location=\"Snapshots/child.vdi\" format=\"VDI\"/>\n    </HardDisk>\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir place;
    for (const char *folder : {"vm", "vm/Snapshots", "disks"}) {
      std::filesystem::create_directories(place / folder);
      test::writeFileBytes(place / folder / "0decoy.vdi", decoy);
    }
    test::writeFileBytes(place / c.parentAt, test::buildVdi(baseLayout()));
    test::writeFileBytes(place / c.childAt, test::buildVdi(childLayout()));
    if (!c.settings.empty()) {
      test::writeFileText(place / "vm/vm.vbox", c.settings);
    }
    std::string why;
    const auto r = openReader({}, place / c.childAt, progress, why);
    ASSERT_NE(r, nullptr) << why;
    EXPECT_EQ(r->kindText(), "VDI differencing");
    ASSERT_NE(r->parent(), nullptr);
    EXPECT_EQ(r->parent()->layerId(), kBaseIdText);
    // weakly_canonical resolves the ".." from the settings location, so the two paths can be
    // compared.
    EXPECT_EQ(std::filesystem::weakly_canonical(r->parent()->openedPath()),
              std::filesystem::weakly_canonical(place / c.parentAt));
    Bytes8 whole(kDisk, 0xAB);
    // Checking every byte covers the stored, zeroed and parent blocks, including blocks 6 and 7,
    // which lie past the end of the map.
    ASSERT_TRUE(static_cast<const readWriteInterface &>(*r).readAt(0, whole));
    for (std::uint64_t x = 0; x < kDisk; ++x) {
      ASSERT_EQ(whole[x], expectedByte(x)) << "disk byte " << x;
    }
  }
  // Finding the right parent must not raise any warning.
  EXPECT_TRUE(progress.messages().empty());
}

TEST_F(VdiDifferencingTest, SettingsFileLocations) {
  const std::string text =
      "<HardDisks><HardDisk uuid='{AB}' location='C:\\VMs\\x &amp; y.vdi'/>"
      "<HardDisk  location=\"rel/a.vdi\"\n uuid=\"ab\"></HardDisk>"
      "<HardDisk uuid=\"{cd}\" location=\"other.vdi\"/><HardDisk uuid=\"{ab}\" "
      "location=\"/abs/b.vdi\"/></HardDisks>";
  // The expected list follows the text. '{AB}' matches "ab" regardless of case and braces, &amp;
  // is decoded, and a Windows path keeps only its file name under /f. "rel/a.vdi" gives itself and
  // then its file name under /f. The {cd} entry is skipped. The absolute /abs/b.vdi also gives
  // /f/b.vdi.
  const std::vector<std::filesystem::path> want{"/f/x & y.vdi", "/f/rel/a.vdi", "/f/a.vdi",
                                                "/abs/b.vdi", "/f/b.vdi"};
  EXPECT_EQ(vboxHardDiskLocations(text, "ab", "/f"), want);
  EXPECT_TRUE(vboxHardDiskLocations("<HardDisk uuid=\"{ab}\" location=\"a.vdi\"", "ab", "/f")
                  .empty()); // the tag never ends
}

TEST_F(VdiDifferencingTest, MissingParentNamesWhereItLooked) {
  write(test::buildVdi(baseLayout({0xDE})), "vm/other.vdi");
  const auto child = write(test::buildVdi(childLayout()), "vm/Snapshots/child.vdi");
  EXPECT_EQ(open(child), nullptr);
  const std::string uuid = std::string("{") + kBaseIdText + "}";
  // The message lists, in order, {uuid}.vdi beside the child, {uuid}.vdi one folder up, and then
  // each VDI checked in that folder. It ends with the two options that avoid the search.
  EXPECT_EQ(error, "cannot find the parent of child.vdi: it names " + uuid + " (looked for " +
                       (dir / "vm/Snapshots" / (uuid + ".vdi")).string() + ", " +
                       (dir / "vm" / (uuid + ".vdi")).string() + ", " +
                       (dir / "vm/other.vdi").string() +
                       "); name it with --parent FILE, or read the layer alone with --no-parent");
}

TEST_F(VdiDifferencingTest, ParentNamedByHandWithAnotherUuidIsAWarning) {
  const auto other = write(test::buildVdi(baseLayout({0xDE})), "other.vdi");
  const auto child = write(test::buildVdi(childLayout()), "vm/child.vdi");
  // A parent named by hand is used even though its UUID differs. The mismatch becomes one warning,
  // and reading goes on.
  const auto r = open(child, ReaderChoice{.parent = other});
  ASSERT_NE(r, nullptr) << error;
  ASSERT_EQ(progress.messages().size(), 1U);
  EXPECT_EQ(progress.messages()[0].text,
            std::string("warning: other.vdi may not be the parent of child.vdi: child.vdi "
                        "recorded its parent as ") +
                kBaseIdText + ", the file is 000000de-0000-0000-0000-000000000000; reading on");
  Bytes8 sector(512);
  ASSERT_TRUE(static_cast<const readWriteInterface &>(*r).readAt(0, sector));
  // Sector 0 lies in block 0, which the map leaves free, so its bytes come from the parent's
  // pattern.
  EXPECT_EQ(sector[9], diskPattern(9));
}

TEST_F(VdiDifferencingTest, UnexpectedHeadersReadWithAWarning) {
  const auto mend = [](VdiLayout layout, std::function<void(Bytes8 &)> change) {
    Bytes8 b = test::buildVdi(layout);
    change(b);
    return b;
  };
  const VdiLayout fixed = baseLayout();
  struct Case {
    const char *name;
    Bytes8 image;
    ImageType type;
    std::string warning; // empty: refused with refusal
    std::string refusal;
  };
  const Case cases[] = {
      {"more blocks than the disk needs",
       test::buildVdi({.diskSize = kDisk, .blockSize = kBlock, .imageType = 2, .blockCount = 100}),
       ImageType::Auto,
       "warning: damaged VDI header: 100 blocks, but a disk of 32768 bytes needs only 8; "
       "reading the first 8",
       ""},
      {"signature damaged, type chosen",
       mend(fixed, [](Bytes8 &b) { putLe(b, 64, 0xBEDA1000, 4); }), ImageType::Vdi,
       "warning: the VDI signature is 0xBEDA1000, not 0xBEDA107F; reading the header as VDI as "
       "chosen",
       ""},
      {"version 3, type chosen", mend(fixed, [](Bytes8 &b) { putLe(b, 68, 0x00030000, 4); }),
       ImageType::Vdi,
       "warning: unsupported VDI version 3.0; reading the header as version 1 as chosen", ""},
      {"version 3, type detected", mend(fixed, [](Bytes8 &b) { putLe(b, 68, 0x00030000, 4); }),
       ImageType::Auto, "", "unsupported VDI version 3.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProgress rec;
    std::string why;
    const auto r = openReader({.type = c.type}, write(c.image, "odd.vdi"), rec, why);
    if (c.warning.empty()) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(why, c.refusal);
      continue;
    }
    ASSERT_NE(r, nullptr) << why;
    ASSERT_FALSE(rec.messages().empty());
    EXPECT_EQ(rec.messages()[0].text, c.warning);
    Bytes8 sector(512);
    // The last sector lies in block 7, the final block, so the read shows the image still maps all
    // the way to the end of the disk.
    ASSERT_TRUE(static_cast<const readWriteInterface &>(*r).readAt(kDisk - 512, sector));
    EXPECT_EQ(sector, test::diskPatternBytes(kDisk - 512, 512));
  }

  // A damaged signature needs the type chosen: detection takes the file for a raw disk.
  const Bytes8 noSignature = mend(fixed, [](Bytes8 &b) { putLe(b, 64, 0, 4); });
  // With its signature zeroed, the file no longer looks like a VDI, so detection reports a raw
  // disk.
  EXPECT_EQ(detectImageFormat(write(noSignature, "raw.vdi")), DetectedFormat::Raw);
}

} // namespace
} // namespace quillon
