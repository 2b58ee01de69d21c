// VolumeRecord: one volume found on the disk, as the volume list shows it and as every later
// step receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

struct VolumeRecord {
  std::string fsType;         // "NTFS", "FAT16", "FAT32", "FAT64" (exFAT), "extX", "HFS+", ...
  std::string note;           // left empty by discovery
  std::string number;         // decimal 0-based position in the list
  std::string volumeSizeText; // size as the list shows it (whole MiB)
  std::uint64_t startSector = 0;
};

// Whole MiB from a volumeSizeText such as "100   MB" or "2047" (leading decimal digits).
[[nodiscard]] std::uint64_t volumeSizeMiB(const std::string &volumeSizeText);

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

} // namespace quillon
