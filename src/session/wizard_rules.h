// The decisions the wizard's pages make, without widgets: which type a row's "Treat file system
// as:" box shows, what the custom settings make of a volume, which rows "Filter Entries" keeps,
// where Next leads from the volume list, and which recovery modes a volume offers. The pages
// only show what these return; the command line uses the same rules for --start/--end/--fs.
#pragma once

#include "session/volume_scan.h"
#include "volumes/volume_record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// The items of "Treat file system as:", in the sorted order of its list.
inline constexpr std::array<std::string_view, 7> kTreatAsItems = {"EXTX", "FAT16", "FAT32", "FAT64",
                                                                  "HFS+", "NTFS",  "RAW"};
inline constexpr std::string_view kTreatAsRaw = "RAW";

inline constexpr char kSelectVolumeText[] = "please select a valid volume.";
inline constexpr char kUnknownVolumeText[] = "can not parse unknown volume";

// The type a volume given by hand is stored with: "ntfs", "fat16", "fat32", "fat64", "extX",
// "HFS+" for the kinds the list shows in upper case, as people typed them.
[[nodiscard]] std::string typeChosenByHand(FsKind kind);

// The last sector of a listed volume (its start when it has no size).
[[nodiscard]] std::uint64_t endSectorOf(const VolumeRecord &volume);

// The "Treat file system as:" item a row selects: the item of the row's kind; nullopt when the
// kind has none.
[[nodiscard]] std::optional<std::size_t> treatAsItemFor(const VolumeRecord &volume);

// "Filter Entries": the records, by index, that lie one sector after the record before them,
// in the order the list shows them (the last first).
[[nodiscard]] std::vector<std::size_t> filteredEntries(const std::vector<VolumeRecord> &volumes);

// What Next on the volume list does.
struct VolumeListNext {
  enum class Go {
    Nowhere,      // message says why
    RecoveryMode, // volume goes on to the recovery-mode page
    RawRecovery,  // volume goes on to the raw recovery page
  };
  Go go = Go::Nowhere;
  VolumeRecord volume;
  std::string message; // shown when it goes nowhere
  bool messageHasCaption = true;
};

// The custom settings as the page holds them when Next is pressed.
struct CustomSettings {
  bool ticked = false;
  std::uint64_t startSector = 0;
  std::uint64_t endSector = 0;
  std::optional<std::string> treatAs; // an item of kTreatAsItems
};

// Next on the volume list: selected is the selected row's record (null when no row is selected).
// With the custom settings ticked the record takes their start, end and type; "RAW" leads to
// the raw recovery page. A volume whose file system cannot be read goes nowhere.
[[nodiscard]] VolumeListNext volumeListNext(const VolumeRecord *selected,
                                            const CustomSettings &custom,
                                            std::uint64_t diskSectors);

// The recovery modes the volume's file system offers, and whether the advanced mode shows
// "Is Drive Formated..?" (the FAT family).
[[nodiscard]] std::vector<ScanMode> offeredModes(const VolumeRecord &volume);
[[nodiscard]] bool offersFormattedBox(const VolumeRecord &volume);

// A number typed into a sector or count field: its leading decimal digits, 0 when there are
// none; saturated at the largest value.
[[nodiscard]] std::uint64_t typedNumber(std::string_view text);

} // namespace quillon
