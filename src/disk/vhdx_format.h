// The on-disk layout of VHDX images: fixed offsets, signatures, the GUIDs that name regions
// and metadata items, and the field offsets of each structure. Shared by the reader, its log
// replay and metadata parser, and the test builder. All fields are little-endian.
#pragma once

#include "core/byte_order.h"

#include <array>
#include <cstdint>
#include <string>

namespace quillon::vhdx {

// A GUID as stored: Data1, Data2 and Data3 little-endian, then the eight bytes of Data4.
using Guid = std::array<std::uint8_t, 16>;

[[nodiscard]] constexpr Guid makeGuid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3,
                                      std::uint64_t d4) {
  Guid g{};
  for (int i = 0; i < 4; ++i) {
    g[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
  }
  for (int i = 0; i < 2; ++i) {
    g[4 + i] = static_cast<std::uint8_t>(d2 >> (8 * i));
    g[6 + i] = static_cast<std::uint8_t>(d3 >> (8 * i));
  }
  for (int i = 0; i < 8; ++i) {
    g[8 + i] = static_cast<std::uint8_t>(d4 >> (8 * (7 - i)));
  }
  return g;
}

[[nodiscard]] Guid readGuid(Bytes b, std::size_t off);
[[nodiscard]] bool isZero(const Guid &g);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lowercase, the form parent locators record.
[[nodiscard]] std::string guidText(const Guid &g);

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

// File type identifier and the header section.
inline constexpr std::string_view kFileSignature = "vhdxfile";
inline constexpr std::uint64_t kHeader1Offset = 64 * kKiB;
inline constexpr std::uint64_t kHeader2Offset = 128 * kKiB;
inline constexpr std::uint64_t kRegionTable1Offset = 192 * kKiB;
inline constexpr std::uint64_t kRegionTable2Offset = 256 * kKiB;
inline constexpr std::uint64_t kHeaderSectionBytes = 1 * kMiB;

// Header (4 KiB, checksummed whole with the checksum field as zero).
inline constexpr std::size_t kHeaderBytes = 4096;
inline constexpr std::string_view kHeaderSignature = "head";
inline constexpr std::size_t kHeaderChecksum = 4;
inline constexpr std::size_t kHeaderSequence = 8;
inline constexpr std::size_t kHeaderFileWriteGuid = 16;
inline constexpr std::size_t kHeaderDataWriteGuid = 32;
inline constexpr std::size_t kHeaderLogGuid = 48;
inline constexpr std::size_t kHeaderLogVersion = 64;
inline constexpr std::size_t kHeaderVersion = 66;
inline constexpr std::size_t kHeaderLogLength = 68;
inline constexpr std::size_t kHeaderLogOffset = 72;
inline constexpr std::uint16_t kFormatVersion = 1;

// Region table (64 KiB, checksummed whole).
inline constexpr std::size_t kRegionTableBytes = 64 * kKiB;
inline constexpr std::string_view kRegionSignature = "regi";
inline constexpr std::size_t kRegionChecksum = 4;
inline constexpr std::size_t kRegionEntryCount = 8;
inline constexpr std::size_t kRegionEntries = 16;
inline constexpr std::size_t kRegionEntryBytes = 32;
inline constexpr std::size_t kRegionEntryOffset = 16; // within an entry: u64 file offset
inline constexpr std::size_t kRegionEntryLength = 24; // u32
inline constexpr std::uint32_t kMaxRegionEntries = 2047;

inline constexpr Guid kBatRegion = makeGuid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
inline constexpr Guid kMetadataRegion = makeGuid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);

// Metadata table (the first 64 KiB of the metadata region) and its items.
inline constexpr std::size_t kMetadataTableBytes = 64 * kKiB;
inline constexpr std::string_view kMetadataSignature = "metadata";
inline constexpr std::size_t kMetadataEntryCount = 10; // u16
inline constexpr std::size_t kMetadataEntries = 32;
inline constexpr std::size_t kMetadataEntryBytes = 32;
inline constexpr std::size_t kMetadataItemOffset = 16; // within an entry: u32, from region start
inline constexpr std::size_t kMetadataItemLength = 20; // u32
inline constexpr std::uint32_t kMaxMetadataEntries = 2047;

inline constexpr Guid kFileParametersItem =
    makeGuid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
inline constexpr Guid kVirtualDiskSizeItem =
    makeGuid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
inline constexpr Guid kPage83Item = makeGuid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
inline constexpr Guid kLogicalSectorSizeItem =
    makeGuid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
inline constexpr Guid kPhysicalSectorSizeItem =
    makeGuid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);
inline constexpr Guid kParentLocatorItem = makeGuid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C);
inline constexpr Guid kVhdxLocatorType = makeGuid(0xB04AEFB7, 0xD19E, 0x4A81, 0xB78925B8E9445913);

// File parameters: u32 block size, then flags.
inline constexpr std::size_t kFileParametersFlags = 4;
inline constexpr std::uint32_t kLeaveBlocksAllocated = 1U << 0;
inline constexpr std::uint32_t kHasParent = 1U << 1;

// Parent locator: a 20-byte header (locator type, reserved, u16 count) and 12-byte entries of
// u32 key offset, u32 value offset, u16 key length, u16 value length (offsets from the item).
inline constexpr std::size_t kLocatorCount = 18;
inline constexpr std::size_t kLocatorEntries = 20;
inline constexpr std::size_t kLocatorEntryBytes = 12;

// BAT entries: the state in bits 0-2, the file offset in MiB in bits 20-63.
inline constexpr std::uint64_t kBatStateMask = 7;
inline constexpr unsigned kBatOffsetShift = 20;
enum class BlockState : std::uint8_t {
  NotPresent = 0,
  Undefined = 1,
  Zero = 2,
  Unmapped = 3,
  UnmappedOld = 5, // the value early drafts of the format gave "unmapped"
  FullyPresent = 6,
  PartiallyPresent = 7,
};
inline constexpr std::uint8_t kSectorBitmapPresent = 6;
inline constexpr std::uint64_t kSectorBitmapBytes = 1 * kMiB;
inline constexpr std::uint64_t kSectorsPerBitmap = kSectorBitmapBytes * 8; // one chunk

// Log entries: a 64-byte header, 32-byte descriptors padded to whole 4 KiB sectors, then one
// 4 KiB data sector per data descriptor.
inline constexpr std::uint64_t kLogSector = 4096;
inline constexpr std::string_view kLogEntrySignature = "loge";
inline constexpr std::size_t kLogChecksum = 4;
inline constexpr std::size_t kLogEntryLength = 8;
inline constexpr std::size_t kLogTail = 12;
inline constexpr std::size_t kLogSequence = 16;
inline constexpr std::size_t kLogDescriptorCount = 24;
inline constexpr std::size_t kLogGuid = 32;
inline constexpr std::size_t kLogLastFileOffset = 56;
inline constexpr std::size_t kLogHeaderBytes = 64;
inline constexpr std::size_t kLogDescriptorBytes = 32;
inline constexpr std::string_view kZeroDescriptor = "zero";
inline constexpr std::string_view kDataDescriptor = "desc";
inline constexpr std::size_t kDescTrailing = 4;   // data: u32, the sector's last 4 bytes
inline constexpr std::size_t kDescLeading = 8;    // data: u64, the sector's first 8 bytes
inline constexpr std::size_t kDescZeroLength = 8; // zero: u64
inline constexpr std::size_t kDescFileOffset = 16;
inline constexpr std::size_t kDescSequence = 24;
inline constexpr std::string_view kDataSectorSignature = "data";
inline constexpr std::size_t kDataSequenceHigh = 4;
inline constexpr std::size_t kDataPayload = 8;
inline constexpr std::size_t kDataSequenceLow = 4092;

} // namespace quillon::vhdx
