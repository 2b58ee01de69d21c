// Typing of one boot sector, HFS+ header or ext superblock, as the walk and the scan share it.
#include "volumes/boot_sector.h"

#include "support/disk_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quillon {
namespace {

using test::DiskBuilder;
using test::FatBoot;

// Sizes are in 512-byte sectors, so a volume with larger sectors reports its count scaled up.
struct Expect {
  BootKind kind;
  std::uint64_t sectors;
};

// A one-sector disk with the boot sector written at sector 0; its bytes are what the classifier
// reads.
std::vector<std::uint8_t> fatSector(const FatBoot &boot) {
  DiskBuilder d(1);
  d.fat(0, boot);
  return d.bytes();
}

// The boot is taken by value, so change edits a copy and a shared base such as mkfs16 stays as it
// was.
FatBoot with(FatBoot b, const std::function<void(FatBoot &)> &change) {
  change(b);
  return b;
}

TEST(BootSector, TypesFatBootSectorsByTheirBpb) {
  const FatBoot mkfs16; // mkfs.fat, 20 MiB: 16-bit total 40960, 40 sectors per FAT
  // Walk and scan differ in one case: a legacy FAT size of 128, which only the scan's rule types.
  // A 16-bit total of 50 is smaller than the layout, so the size falls back to the FAT size of 40,
  // which neither rule knows.
  const struct {
    const char *what;
    FatBoot boot;
    Expect walk;
    Expect scan;
  } cases[] = {
      {"mkfs.fat FAT16", mkfs16, {BootKind::Fat16, 40960}, {BootKind::Fat16, 40960}},
      {"mkfs.fat FAT12", test::mkfsFat12(), {BootKind::Fat12, 2048}, {BootKind::Fat12, 2048}},
      {"mkfs.fat FAT32", test::mkfsFat32(), {BootKind::Fat32, 131072}, {BootKind::Fat32, 131072}},
      {"4 KiB sectors count as eight",
       with(test::mkfsFat32(),
            [](FatBoot &b) {
              // 4096-byte sectors count as eight each: 1000 × 8 = 8000 sectors.
              b.bytesPerSector = 4096;
              b.totalSectors32 = 1000;
            }),
       {BootKind::Fat32, 8000},
       {BootKind::Fat32, 8000}},
      {"MSDO, broken BPB, FAT size 200, 32-bit total",
       test::legacyFat(200, 0, 50000),
       {BootKind::Fat16, 50000},
       {BootKind::Fat16, 50000}},
      {"MSDO, broken BPB, unsigned 16-bit total",
       test::legacyFat(256, 40960),
       {BootKind::Fat16, 40960},
       {BootKind::Fat16, 40960}},
      {"MSDO, broken BPB, FAT size 128 is known to the scan only",
       test::legacyFat(128, 4096),
       {BootKind::FatUnknown, 0},
       {BootKind::Fat16, 4096}},
      {"MSDO, broken BPB, other FAT size",
       test::legacyFat(40, 4096),
       {BootKind::FatUnknown, 0},
       {BootKind::FatUnknown, 0}},
      {"layout larger than the volume falls back to the FAT size",
       with(mkfs16, [](FatBoot &b) { b.totalSectors16 = 50; }),
       {BootKind::FatUnknown, 0},
       {BootKind::FatUnknown, 0}},
      {"broken BPB without MSDO",
       with(test::legacyFat(200, 4096), [](FatBoot &b) { b.oem = "mkfs.fat"; }),
       {BootKind::None, 0},
       {BootKind::None, 0}},
      {"no signature and no type text",
       with(mkfs16,
            [](FatBoot &b) {
              b.signature = false;
              b.typeText.clear();
            }),
       {BootKind::None, 0},
       {BootKind::None, 0}},
      {"256-byte sectors",
       with(mkfs16, [](FatBoot &b) { b.bytesPerSector = 256; }),
       {BootKind::None, 0},
       {BootKind::None, 0}},
      {"four FATs (mkfs.fat makes one to four)",
       with(mkfs16, [](FatBoot &b) { b.fatCount = 4; }),
       {BootKind::Fat16, 40960},
       {BootKind::Fat16, 40960}},
      {"five FATs",
       with(mkfs16, [](FatBoot &b) { b.fatCount = 5; }),
       {BootKind::None, 0},
       {BootKind::None, 0}},
      {"3 sectors per cluster",
       with(mkfs16, [](FatBoot &b) { b.sectorsPerCluster = 3; }),
       {BootKind::None, 0},
       {BootKind::None, 0}},
      {"no reserved sector",
       with(mkfs16, [](FatBoot &b) { b.reservedSectors = 0; }),
       {BootKind::None, 0},
       {BootKind::None, 0}},
      {"jump not 0xEB 0x3C/0x58/0x76",
       with(mkfs16, [](FatBoot &b) { b.jumpTarget = 0x50; }),
       {BootKind::None, 0},
       {BootKind::None, 0}},
  };
  for (const auto &c : cases) {
    const auto sector = fatSector(c.boot);
    // Each sector is typed twice, once with the walk's rule and false and once with the scan's
    // rule and true, and each result is checked against its own column.
    const BootSectorInfo walk = classifyBootSector(sector, FatSizeRule::Walk, false);
    const BootSectorInfo scan = classifyBootSector(sector, FatSizeRule::Scan, true);
    EXPECT_EQ(walk.kind, c.walk.kind) << c.what;
    EXPECT_EQ(walk.sectors, c.walk.sectors) << c.what;
    EXPECT_EQ(scan.kind, c.scan.kind) << c.what;
    EXPECT_EQ(scan.sectors, c.scan.sectors) << c.what;
  }
}

TEST(BootSector, NtfsExFatAndHeaderTests) {
  // An NTFS total is reported as stored, even at the largest 64-bit value.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char *what;
    std::function<void(DiskBuilder &)> build;
    Expect walk;
    Expect scan;
  } cases[] = {
      {"NTFS",
       [](DiskBuilder &d) { d.ntfs(0, 16383); },
       {BootKind::Ntfs, 16383},
       {BootKind::Ntfs, 16383}},
      {"NTFS without its name: the walk does not ask for it",
       [](DiskBuilder &d) {
         d.ntfs(0, 16383);
         // Offset 3 holds the NTFS OEM name; changing its first letter leaves the walk's Ntfs and
         // makes the scan give None.
         d.sectors(0)[3] = 'X';
       },
       {BootKind::Ntfs, 16383},
       {BootKind::None, 0}},
      {"NTFS with 4 KiB sectors",
       [](DiskBuilder &d) {
         d.ntfs(0, 16383);
         // Bytes per sector, the 16-bit field at offset 11, set to 4096: NTFS is then rejected
         // under both rules.
         putLe(d.sectors(0), 11, 4096, 2);
       },
       {BootKind::None, 0},
       {BootKind::None, 0}},
      {"NTFS with an absurd total",
       [](DiskBuilder &d) { d.ntfs(0, kMax); },
       {BootKind::Ntfs, kMax},
       {BootKind::Ntfs, kMax}},
      {"exFAT",
       [](DiskBuilder &d) { d.exfat(0, 16384); },
       {BootKind::ExFat, 16384},
       {BootKind::ExFat, 16384}},
      {"exFAT with 4 KiB sectors",
       [](DiskBuilder &d) {
         d.exfat(0, 2048);
         // Byte 108 is the exFAT bytes-per-sector shift; 12 means 4096-byte sectors, so 2048 × 8 =
         // 16384.
         d.sectors(0)[108] = 12;
       },
       {BootKind::ExFat, 16384},
       {BootKind::ExFat, 16384}},
      {"exFAT length that overflows saturates",
       [](DiskBuilder &d) {
         // kMax / 2 sectors of 4096 bytes would need kMax / 2 × 8 sectors of 512 bytes, past 64
         // bits, so the size saturates at kMax.
         d.exfat(0, kMax / 2);
         d.sectors(0)[108] = 12;
       },
       {BootKind::ExFat, kMax},
       {BootKind::ExFat, kMax}},
  };
  for (const auto &c : cases) {
    DiskBuilder d(1);
    c.build(d);
    const BootSectorInfo walk = classifyBootSector(d.bytes(), FatSizeRule::Walk, false);
    const BootSectorInfo scan = classifyBootSector(d.bytes(), FatSizeRule::Scan, true);
    EXPECT_EQ(walk.kind, c.walk.kind) << c.what;
    EXPECT_EQ(walk.sectors, c.walk.sectors) << c.what;
    EXPECT_EQ(scan.kind, c.scan.kind) << c.what;
    EXPECT_EQ(scan.sectors, c.scan.sectors) << c.what;
  }
  // Empty input is typed as None.
  EXPECT_EQ(classifyBootSector(Bytes{}, FatSizeRule::Scan, true).kind, BootKind::None);

  DiskBuilder d(4);
  d.hfsPlus(0, 4096, 256);
  // The HFS+ header sits 1024 bytes into the volume; 256 blocks of 4096 bytes are 1 MiB, or 2048
  // sectors.
  const Bytes header = Bytes(d.bytes()).subspan(1024);
  EXPECT_TRUE(isHfsPlusHeader(header));
  EXPECT_EQ(hfsPlusSectors(header), 2048U);
  // Header offset 2 falls in sector 2 at byte 2, because the header starts at byte 1024.
  d.sectors(2)[2] = 1; // a version high byte that is not 0
  EXPECT_FALSE(isHfsPlusHeader(header));
}

TEST(BootSector, ExtSuperblocksWithSaneFields) {
  // Superblock offsets: inodes 0, blocks 4, first data block 20, log block size 24, blocks per
  // group 32, magic 56, block group 90, incompatible features 96, blocks (high half) 336.
  const auto put = [](std::size_t offset, std::uint32_t value, std::size_t width = 4) {
    // put makes a change that writes value little-endian in width bytes at offset of the
    // superblock. The lambda copies its arguments, so each change stays valid after put returns.
    return [=](std::span<std::uint8_t> sb) { putLe(sb, offset, value, width); };
  };
  // Sizes are blocks × block size / 512: 8192 × 1 KiB = 16384, 2048 × 4 KiB = 16384, 16 × 64 KiB =
  // 2048, and 2^32 × 4 KiB = 2^32 × 8. Without the 64-bit feature the high half is ignored,
  // leaving 8192 × 8 = 65536. A log of 7 is past the largest accepted, 6. Blocks larger than 1 KiB
  // need a first data block of 0, and a first data block of 2 is refused.
  const struct {
    const char *what;
    std::vector<std::function<void(std::span<std::uint8_t>)>> changes;
    std::optional<std::uint64_t> sectors;
  } cases[] = {
      {"ext2 of 8192 blocks of 1 KiB", {}, 16384},
      {"4 KiB blocks start their data at block 0", {put(24, 2), put(20, 0), put(4, 2048)}, 16384},
      {"bigalloc with 1 KiB blocks also starts at block 0", {put(20, 0)}, 16384},
      {"64 KiB blocks", {put(24, 6), put(20, 0), put(4, 16)}, 2048},
      {"the high half of the count counts with the 64-bit feature",
       {put(24, 2), put(20, 0), put(96, 0x80), put(336, 1), put(4, 0)},
       (1ULL << 32) * 8},
      {"and not without it", {put(24, 2), put(20, 0), put(336, 1)}, 65536},
      {"a block size log of 7", {put(24, 7), put(20, 0)}, std::nullopt},
      {"a block size log with high bits", {put(24, 0x80000000U), put(20, 0)}, std::nullopt},
      {"no blocks", {put(4, 0)}, std::nullopt},
      {"no inodes", {put(0, 0)}, std::nullopt},
      {"no blocks per group", {put(32, 0)}, std::nullopt},
      {"the first data block 1 with 4 KiB blocks", {put(24, 2)}, std::nullopt},
      {"the first data block 2", {put(20, 2)}, std::nullopt},
      {"a backup copy (block group 3)", {put(90, 3, 2)}, std::nullopt},
      {"no magic", {put(56, 0xEF52, 2)}, std::nullopt},
  };
  for (const auto &c : cases) {
    DiskBuilder d(4);
    d.ext(0);
    for (const auto &change : c.changes) {
      // sectors(2, 2) is the 1024 bytes from byte 1024, where the superblock lies.
      change(d.sectors(2, 2));
    }
    EXPECT_EQ(extVolumeSectors(d.sectors(2, 2)), c.sectors) << c.what;
  }
  // Too few bytes to hold the fields read as zeros: no volume.
  DiskBuilder d(4);
  d.ext(0);
  // 57 bytes end inside the two-byte magic at offset 56, so not even the magic can match.
  EXPECT_FALSE(extVolumeSectors(d.sectors(2).first(57)));
}

} // namespace
} // namespace quillon
