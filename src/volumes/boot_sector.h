// Recognises the first sectors of a volume: the NTFS, FAT12/FAT16/FAT32 and exFAT boot sectors,
// the HFS+ volume header and the ext superblock (both 1024 bytes into their volumes). The
// partition-table walk and the boot-sector scan share these tests so that they type a volume
// the same way.
#pragma once

#include "core/byte_order.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon {

inline constexpr std::uint64_t kSectorsPerMiB = 2048;

enum class BootKind { None, Ntfs, Fat12, Fat16, Fat32, FatUnknown, ExFat };

// Boot sectors of the FAT family whose BPB does not hold together are still typed FAT16 by their
// sectors-per-FAT value, as older releases did. The partition walk knew the values 200 and 256;
// the scan also knows 128.
enum class FatSizeRule { Walk, Scan };

struct BootSectorInfo {
  BootKind kind = BootKind::None;
  // Volume size in 512-byte sectors, saturated rather than wrapped when the fields are absurd.
  std::uint64_t sectors = 0;
  [[nodiscard]] std::uint64_t sizeMiB() const { return sectors / kSectorsPerMiB; }
};

// Types one boot sector. The scan also wants the "NTFS" OEM name, which the walk does not check.
[[nodiscard]] BootSectorInfo classifyBootSector(Bytes sector, FatSizeRule rule,
                                                bool requireNtfsName);

// True for an exFAT boot sector (jump 0xEB 0x3C/0x58/0x76 and the "EXFA" name).
[[nodiscard]] bool isExFatBootSector(Bytes sector);

// The one test of a FAT12/FAT16/FAT32 boot sector, for volume discovery and the FAT parsers
// alike: bytes per sector a power of two from 512 to 4096, sectors per cluster a power of two,
// at least one reserved sector, one to four allocation tables (what mkfs.fat makes), and the
// 0x55AA signature or a "FAT" type text. Discovery also wants the jump (where a volume starts);
// a parser given the volume does not.
[[nodiscard]] bool hasValidFatBpb(Bytes sector);

// Whether a FAT boot sector describes FAT32: its 16-bit sectors-per-table field is 0.
[[nodiscard]] bool isFat32BootSector(Bytes sector);

// The HFS+ volume header ("H+" with a zero version high byte) and its size in 512-byte sectors
// (block size × total blocks).
[[nodiscard]] bool isHfsPlusHeader(Bytes header);
[[nodiscard]] std::uint64_t hfsPlusSectors(Bytes header);

// The ext2/ext3/ext4 superblock lies this far into its volume (its sector 2).
inline constexpr std::size_t kExtSuperblockOffset = 1024;

// The size in 512-byte sectors (blocks count x block size) of the ext2/ext3/ext4 volume whose
// primary superblock starts at superblock, or nothing when it is not one: the 0xEF53 magic, a
// block size of 1 KiB to 64 KiB, non-zero block, inode and blocks-per-group counts, a first data
// block that fits the block size, and block group 0 (the backup copies in later groups do not
// mark a volume's start).
[[nodiscard]] std::optional<std::uint64_t> extVolumeSectors(Bytes superblock);

// "NTFS", "FAT12", "FAT16", "FAT32", "UNKNOWN", "FAT64"; empty for None.
[[nodiscard]] std::string_view bootKindName(BootKind kind);
// The status text of a FAT-family or exFAT hit ("found FAT 16...", "found unknown...", ...).
[[nodiscard]] std::string_view fatStatusText(BootKind kind);

} // namespace quillon
