// VolumeRecord: one volume found on the disk, as the volume list shows it and as every later
// step receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// The file systems a volume can hold, as discovery types them.
enum class FsKind { Other, Ntfs, Fat12, Fat16, Fat32, ExFat, Ext, HfsPlus };

// The kind a type text of the list stands for ("NTFS", "FAT16", "FAT32", "FAT64", "extX",
// "HFS+", "FAT12", in any case: a type chosen by hand is kept as typed); Other for anything
// else (a GPT partition's name, "Unknown").
[[nodiscard]] FsKind fsKindOfType(std::string_view fsType);
// The list's type text of a kind; empty for Other.
[[nodiscard]] std::string_view fsTypeTextOf(FsKind kind);

// How the list writes a size: "100   MB" (partition entries, NTFS), "100  MB" (FAT, HFS+ and
// ext found by their boot sectors) or "100" (GPT entries and volumes given by hand).
enum class SizeTextStyle { ThreeSpaces, TwoSpaces, Bare };
// Whole MiB of sectors in the style's text.
[[nodiscard]] std::string volumeSizeTextOf(std::uint64_t sectors, SizeTextStyle style);

struct VolumeRecord {
  std::string fsType;         // the type as the list shows it: "NTFS", "FAT64" (exFAT), "extX", ...
  std::string note;           // left empty by discovery
  std::string number;         // decimal 0-based position in the list
  std::string volumeSizeText; // the size as the list shows it (whole MiB)
  std::uint64_t startSector = 0;
  FsKind kind = FsKind::Other;   // what fsType stands for
  std::uint64_t sectorCount = 0; // the volume's size; the text above drops its last part of a MiB

  // sectorCount in bytes (saturated).
  [[nodiscard]] std::uint64_t sizeBytes() const;
};

// A record of the given type text, start and size; its kind and size text are made from them.
[[nodiscard]] VolumeRecord makeVolumeRecord(std::string fsType, std::uint64_t startSector,
                                            std::uint64_t sectorCount,
                                            SizeTextStyle style = SizeTextStyle::Bare);

// A volume given by hand (the volume list page's custom settings, the command line's --start,
// --end and --fs).
struct CustomVolume {
  std::optional<VolumeRecord> record; // empty when the range is refused
  std::string refusal;                // why it is refused
  bool cut = false;                   // the end lay past the disk and was moved to its last sector
  std::uint64_t endSector = 0;        // the last sector of the volume as kept
};

// The record of the custom volume from startSector to endSector (both included) typed fsType on
// a disk of diskSectors sectors: number "custom", volumeSizeText the whole MiB of the range.
// Refused when the start lies after the end or on no sector of the disk; an end past the disk
// is cut to the disk's last sector.
[[nodiscard]] CustomVolume customVolume(std::uint64_t startSector, std::uint64_t endSector,
                                        std::string fsType, std::uint64_t diskSectors);

// One JSON object for the command line's --json output.
[[nodiscard]] std::string volumeJson(const VolumeRecord &record);
// The kind as a stable lower-case word for programs: "ntfs", "fat16", "fat32", "exfat", "ext",
// "hfsplus", "fat12" or "unknown".
[[nodiscard]] std::string_view fsKeyOf(FsKind kind);

} // namespace quillon
