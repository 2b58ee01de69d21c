// The wizard pages' decisions: the row's end and type item, "Filter Entries", where Next leads
// from the volume list with and without custom settings, and the modes a volume offers.
#include "session/wizard_rules.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(WizardRules, ARowsEndAndTypeItem) {
  const VolumeRecord ntfs = makeVolumeRecord("NTFS", 2048, 204800, SizeTextStyle::ThreeSpaces);
  // The end is the last sector inside the volume: 2048 + 204800 − 1 = 206847.
  EXPECT_EQ(endSectorOf(ntfs), 206847U);
  // A volume of 1,500 sectors ends at its own last sector, not at a whole MiB.
  EXPECT_EQ(endSectorOf(makeVolumeRecord("extX", 100, 1500)), 1599U);
  // With no sectors the end is the start itself, 63, rather than one below it.
  EXPECT_EQ(endSectorOf(makeVolumeRecord("Unknown", 63, 0)), 63U);

  struct Case {
    const char *type;
    std::optional<std::string_view> item;
  };
  for (const Case c : {Case{"NTFS", "NTFS"}, Case{"FAT32", "FAT32"}, Case{"FAT16", "FAT16"},
                       Case{"FAT64", "FAT64"}, Case{"extX", "EXTX"}, Case{"HFS+", "HFS+"},
                       Case{"Unknown", std::nullopt}, Case{"Basic data partition", std::nullopt}}) {
    // treatAsItemFor gives an index into kTreatAsItems; "extX" maps to the item "EXTX", while
    // "Unknown" and a partition-type name have no item.
    const std::optional<std::size_t> at = treatAsItemFor(makeVolumeRecord(c.type, 0, 8));
    ASSERT_EQ(at.has_value(), c.item.has_value()) << c.type;
    if (at) {
      EXPECT_EQ(kTreatAsItems[*at], *c.item) << c.type;
    }
  }
}

// Starts 63, 64 and 2048 keep only index 1, whose start 64 is one past 63. Adding 2049, one past
// 2048, gives {3, 1}, the later match first. A single record has no previous one to follow.
TEST(WizardRules, FilterKeepsRecordsOneSectorAfterThePreviousLastFirst) {
  std::vector<VolumeRecord> v;
  for (const std::uint64_t start : {63, 64, 2048}) {
    v.push_back(makeVolumeRecord("NTFS", start, 100));
  }
  EXPECT_EQ(filteredEntries(v), (std::vector<std::size_t>{1}));
  v.push_back(makeVolumeRecord("NTFS", 2049, 100));
  EXPECT_EQ(filteredEntries(v), (std::vector<std::size_t>{3, 1}));
  EXPECT_TRUE(filteredEntries({v[0]}).empty());
}

TEST(WizardRules, NextFromTheVolumeList) {
  constexpr std::uint64_t kDisk = 1 << 20;
  const VolumeRecord ntfs = makeVolumeRecord("NTFS", 2048, 204800, SizeTextStyle::ThreeSpaces);
  const VolumeRecord unknown = makeVolumeRecord("Unknown", 63, 1000);
  using Go = VolumeListNext::Go;
  struct Case {
    const char *what;
    const VolumeRecord *selected;
    CustomSettings custom;
    Go go;
    std::string fsType;
    std::uint64_t start;
    std::uint64_t sectors;
    std::string message;
  };
  // Custom settings give sectors as end − start + 1: 206847 − 2048 + 1 = 204800, 5595 − 4096 + 1 =
  // 1500, 1062 − 63 + 1 = 1000. A custom type is rewritten (NTFS becomes ntfs, EXTX becomes extX).
  // No type keeps the row's type, and "RAW" leads to raw recovery even from an unknown row.
  const std::vector<Case> cases = {
      {"no row", nullptr, {}, Go::Nowhere, "", 0, 0, kSelectVolumeText},
      {"listed", &ntfs, {}, Go::RecoveryMode, "NTFS", 2048, 204800, ""},
      {"custom NTFS", &unknown, {true, 2048, 206847, "NTFS"}, Go::RecoveryMode, "ntfs", 2048,
       204800, ""},
      {"custom ext", &ntfs, {true, 4096, 4096 + 1499, "EXTX"}, Go::RecoveryMode, "extX", 4096,
       1500, ""},
      {"custom without a type keeps it", &ntfs, {true, 4096, 8191, std::nullopt},
       Go::RecoveryMode, "NTFS", 4096, 4096, ""},
      {"unknown", &unknown, {}, Go::Nowhere, "", 0, 0, kUnknownVolumeText},
      {"unknown, ticked without a type", &unknown, {true, 63, 1062, std::nullopt}, Go::Nowhere,
       "", 0, 0, kUnknownVolumeText},
      {"RAW whatever the type", &unknown, {true, 63, 1062, "RAW"}, Go::RawRecovery, "RAW", 63,
       1000, ""},
      {"start after end", &ntfs, {true, 10, 5, "NTFS"}, Go::Nowhere, "", 0, 0,
       "cannot use the custom volume: the start sector 10 lies after the end sector 5"},
  };
  for (const Case &c : cases) {
    const VolumeListNext next = volumeListNext(c.selected, c.custom, kDisk);
    EXPECT_EQ(next.go, c.go) << c.what;
    EXPECT_EQ(next.message, c.message) << c.what;
    if (c.go != Go::Nowhere) {
      EXPECT_EQ(next.volume.fsType, c.fsType) << c.what;
      EXPECT_EQ(next.volume.startSector, c.start) << c.what;
      EXPECT_EQ(next.volume.sectorCount, c.sectors) << c.what;
      // Even with custom settings, the volume keeps the selected row's number.
      EXPECT_EQ(next.volume.number, c.selected->number) << c.what;
    }
  }
  // The unknown-volume message is shown without a caption.
  EXPECT_FALSE(volumeListNext(&unknown, {}, kDisk).messageHasCaption);
}

TEST(WizardRules, ModesOfferedByEachFileSystem) {
  using M = ScanMode;
  struct Case {
    const char *type;
    std::vector<ScanMode> modes;
    bool formattedBox;
  };
  // Lower-case "fat16" is still recognized. Only the FAT family offers the formatted box, and extX
  // offers the standard mode alone.
  for (const Case &c : {Case{"NTFS", {M::Standard, M::Advanced, M::Deep}, false},
                        Case{"FAT32", {M::Standard, M::Advanced}, true},
                        Case{"fat16", {M::Standard, M::Advanced}, true},
                        Case{"FAT64", {M::Standard, M::Advanced}, true},
                        Case{"extX", {M::Standard}, false},
                        Case{"HFS+", {M::Standard, M::Deep}, false}}) {
    const VolumeRecord v = makeVolumeRecord(c.type, 0, 8);
    EXPECT_EQ(offeredModes(v), c.modes) << c.type;
    EXPECT_EQ(offersFormattedBox(v), c.formattedBox) << c.type;
  }
}

TEST(WizardRules, TypedNumbers) {
  // Leading spaces are skipped and reading stops at the first non-digit, so "  12abc" gives 12.
  // Empty or signed text gives 0, and a too-long number saturates at UINT64_MAX.
  EXPECT_EQ(typedNumber("2048"), 2048U);
  EXPECT_EQ(typedNumber("  12abc"), 12U);
  EXPECT_EQ(typedNumber(""), 0U);
  EXPECT_EQ(typedNumber("-5"), 0U);
  EXPECT_EQ(typedNumber("99999999999999999999999"), UINT64_MAX);
}

} // namespace
} // namespace quillon
