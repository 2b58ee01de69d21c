// VHDX image builder for tests.
#include "support/vhdx_builder.h"

#include "core/byte_order.h"
#include "core/crc32c.h"
#include "disk/vhdx_format.h"
#include "support/vhd_vdi_builder.h"

#include <algorithm>
#include <cstring>

namespace quillon::test {

namespace {

using namespace vhdx;

// Regions sit at fixed file positions: log at 1 MiB, metadata at 2 MiB and BAT at 3 MiB. Log and
// metadata are each recorded as 1 MiB long, and payload blocks and sector bitmaps are appended
// after the BAT.
constexpr std::uint64_t kLogAt = 1 * kMiB;
constexpr std::uint64_t kMetadataAt = 2 * kMiB;
constexpr std::uint64_t kBatAt = 3 * kMiB;
// Every log entry carries this GUID, and addVhdxLog writes the same value into both headers.
constexpr Guid kLogGuidValue = makeGuid(0x11223344, 0x5566, 0x7788, 0x99AABBCCDDEEFF00);

void putBytes(std::vector<std::uint8_t> &b, std::size_t off, std::string_view text) {
  std::memcpy(b.data() + off, text.data(), text.size());
}

void putGuid(std::vector<std::uint8_t> &b, std::size_t off, const Guid &g) {
  std::copy(g.begin(), g.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
}

// Zeroes the 4-byte checksum field, computes CRC-32C over [at, at + length) and stores the result
// there. Any later change to those bytes needs another seal.
void seal(std::vector<std::uint8_t> &b, std::size_t at, std::size_t length, std::size_t field) {
  putLe(b, at + field, 0, 4);
  putLe(b, at + field, crc32c(std::span(b).subspan(at, length)), 4);
}

// Produces UTF-16LE for ASCII text: each char followed by a zero byte.
std::vector<std::uint8_t> utf16(const std::string &s) {
  std::vector<std::uint8_t> out;
  for (const char c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The metadata region: table and items.
void putMetadata(std::vector<std::uint8_t> &b, const VhdxLayout &l) {
  const std::size_t base = kMetadataAt;
  putBytes(b, base, kMetadataSignature);
  std::vector<std::pair<Guid, std::vector<std::uint8_t>>> items;
  std::vector<std::uint8_t> v(8, 0);
  putLe(v, 0, l.blockSize, 4);
  // In the flags word, bit 0 comes from leaveBlocksAllocated and bit 1 is set whenever parent
  // locator pairs are given.
  putLe(v, 4, (l.leaveBlocksAllocated ? 1 : 0) | (l.parentLocator.empty() ? 0 : 2), 4);
  items.emplace_back(kFileParametersItem, v);
  v.assign(8, 0);
  putLe(v, 0, l.diskSize, 8);
  items.emplace_back(kVirtualDiskSizeItem, v);
  v.assign(4, 0);
  putLe(v, 0, l.logicalSectorSize, 4);
  items.emplace_back(kLogicalSectorSizeItem, v);
  // The physical sector size item reuses the logical size's bytes, so both hold the same value.
  items.emplace_back(kPhysicalSectorSizeItem, v);
  // The page 83 item is 16 bytes, each equal to guidSeed.
  v.assign(16, l.guidSeed);
  items.emplace_back(kPage83Item, v);
  if (!l.parentLocator.empty()) {
    // Each locator entry records where its key and value start, measured from the item's start,
    // i.e. the item's size just before they are appended. With one pair ("a", "b") and N bytes of
    // header and entries, the key starts at N and the value at N + 2.
    std::vector<std::uint8_t> loc(kLocatorEntries + kLocatorEntryBytes * l.parentLocator.size());
    putGuid(loc, 0, kVhdxLocatorType);
    putLe(loc, kLocatorCount, l.parentLocator.size(), 2);
    for (std::size_t i = 0; i < l.parentLocator.size(); ++i) {
      const std::vector<std::uint8_t> key = utf16(l.parentLocator[i].first);
      const std::vector<std::uint8_t> value = utf16(l.parentLocator[i].second);
      const std::size_t e = kLocatorEntries + i * kLocatorEntryBytes;
      putLe(loc, e, loc.size(), 4);
      putLe(loc, e + 4, loc.size() + key.size(), 4);
      putLe(loc, e + 8, key.size(), 2);
      putLe(loc, e + 10, value.size(), 2);
      loc.insert(loc.end(), key.begin(), key.end());
      loc.insert(loc.end(), value.begin(), value.end());
    }
    items.emplace_back(kParentLocatorItem, loc);
  }
  putLe(b, base + kMetadataEntryCount, items.size(), 2);
  // Items start after the metadata table, each padded to a multiple of 4096 bytes, so an 8-byte
  // item still takes 4096.
  std::uint64_t at = kMetadataTableBytes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t e = base + kMetadataEntries + i * kMetadataEntryBytes;
    putGuid(b, e, items[i].first);
    putLe(b, e + kMetadataItemOffset, at, 4);
    putLe(b, e + kMetadataItemLength, items[i].second.size(), 4);
    putLe(b, e + 24, 4, 4); // required
    std::copy(items[i].second.begin(), items[i].second.end(),
              b.begin() + static_cast<std::ptrdiff_t>(base + at));
    at += (items[i].second.size() + 4095) / 4096 * 4096;
  }
}

void putHeader(std::vector<std::uint8_t> &b, std::uint64_t at, std::uint64_t sequence,
               const Guid &dataWrite, std::uint8_t seed) {
  putBytes(b, at, kHeaderSignature);
  putLe(b, at + kHeaderSequence, sequence, 8);
  // The file write GUID includes the sequence, so the two headers get different ones.
  putGuid(b, at + kHeaderFileWriteGuid, makeGuid(0xF11E0000U + seed, 1, 2, sequence));
  putGuid(b, at + kHeaderDataWriteGuid, dataWrite);
  putLe(b, at + kHeaderVersion, kFormatVersion, 2);
  putLe(b, at + kHeaderLogLength, kMiB, 4);
  putLe(b, at + kHeaderLogOffset, kLogAt, 8);
}

void putRegionTable(std::vector<std::uint8_t> &b, std::uint64_t at, std::uint64_t batBytes) {
  putBytes(b, at, kRegionSignature);
  putLe(b, at + kRegionEntryCount, 2, 4);
  const std::size_t e = at + kRegionEntries;
  putGuid(b, e, kBatRegion);
  putLe(b, e + kRegionEntryOffset, kBatAt, 8);
  putLe(b, e + kRegionEntryLength, batBytes, 4);
  putLe(b, e + 28, 1, 4);
  putGuid(b, e + kRegionEntryBytes, kMetadataRegion);
  putLe(b, e + kRegionEntryBytes + kRegionEntryOffset, kMetadataAt, 8);
  putLe(b, e + kRegionEntryBytes + kRegionEntryLength, kMiB, 4);
  putLe(b, e + kRegionEntryBytes + 28, 1, 4);
  // The table has two entries: the BAT, sized for all its entries, and the 1 MiB metadata region.
  // It is sealed over its whole fixed size.
  seal(b, at, kRegionTableBytes, kRegionChecksum);
}

} // namespace

void resealVhdxHeaders(std::vector<std::uint8_t> &image) {
  // Both headers are resealed together, so this must be called again after any header byte
  // changes, as addVhdxLog does.
  for (const std::uint64_t at : {kHeader1Offset, kHeader2Offset}) {
    seal(image, at, kHeaderBytes, kHeaderChecksum);
  }
}

BuiltVhdx buildVhdx(const VhdxLayout &l) {
  BuiltVhdx built;
  std::vector<std::uint8_t> &b = built.image;
  const std::uint64_t blocks = (l.diskSize + l.blockSize - 1) / l.blockSize;
  // ratio is the number of payload blocks per sector bitmap chunk, and the BAT puts one bitmap
  // entry after every ratio payload entries. With ratio 4, blocks 0 to 3 use entries 0 to 3, entry
  // 4 is chunk 0's bitmap, and block 4 uses entry 5.
  const std::uint64_t ratio = kSectorsPerBitmap * l.logicalSectorSize / l.blockSize;
  const std::uint64_t chunks = (blocks + ratio - 1) / ratio;
  const std::uint64_t entries = chunks * (ratio + 1);
  // The BAT is rounded up to whole MiB, so anything appended after it starts on a MiB boundary.
  const std::uint64_t batBytes = (entries * 8 + kMiB - 1) / kMiB * kMiB;
  b.assign(kBatAt + batBytes, 0);
  putBytes(b, 0, kFileSignature);
  const Guid dataWrite =
      makeGuid(0xDA7A0000U + l.guidSeed, l.guidSeed, 0x4000, 0x8000000000000000ULL | l.guidSeed);
  built.dataWriteGuid = guidText(dataWrite);
  // Header 1 gets the higher sequence number, and only its data write GUID is returned in
  // dataWriteGuid.
  putHeader(b, kHeader1Offset, 7, dataWrite, l.guidSeed);
  putHeader(b, kHeader2Offset, 6, makeGuid(0xBAD, 0, 0, 0), l.guidSeed); // older: not current
  resealVhdxHeaders(b);
  putRegionTable(b, kRegionTable1Offset, batBytes);
  putRegionTable(b, kRegionTable2Offset, batBytes);
  putMetadata(b, l);
  built.batOffset = kBatAt;
  built.logOffset = kLogAt;

  std::map<std::uint64_t, std::vector<std::uint8_t>> bitmaps; // by chunk
  for (const auto &[block, layout] : l.blocks) {
    std::uint64_t offset = 0;
    // States 6 and 7 get a freshly appended block holding the pattern XOR fill, recorded in
    // blockOffsets. Other states get no data and offset zero unless fileOffsetMiB sets one.
    if (layout.state == 6 || layout.state == 7) {
      offset = b.size();
      b.resize(offset + l.blockSize, 0);
      for (std::uint64_t i = 0; i < l.blockSize; ++i) {
        b[offset + i] = diskPattern(block * l.blockSize + i) ^ l.fill;
      }
      built.blockOffsets[block] = offset;
    }
    // A nonzero fileOffsetMiB replaces the offset even for blocks with data, so the BAT can point
    // elsewhere while blockOffsets still records where the data went.
    if (layout.fileOffsetMiB != 0) {
      offset = layout.fileOffsetMiB * kMiB;
    }
    // The BAT entry holds the state in the low bits and the file offset in MiB from bit 20. The
    // offset is divided by 1 MiB, so it is exact only when the data starts on a MiB boundary.
    putLe(b, kBatAt + 8 * (block + block / ratio), layout.state | (offset / kMiB) << 20, 8);
    if (layout.state == 7) {
      std::vector<std::uint8_t> &bits = bitmaps[block / ratio];
      bits.resize(kSectorBitmapBytes, 0);
      // Bits are numbered across the whole chunk, least significant first within each byte. With
      // 256 sectors per block, block 1 of its chunk with the range {2, 3} sets bits 258 to 260.
      const std::uint64_t base = (block % ratio) * (l.blockSize / l.logicalSectorSize);
      for (const auto &[first, count] : layout.sectors) {
        for (std::uint64_t s = base + first; s < base + first + count; ++s) {
          bits[s / 8] = static_cast<std::uint8_t>(bits[s / 8] | 1U << (s % 8));
        }
      }
    }
  }
  // Bitmaps are appended after all blocks, in chunk order because std::map sorts by key. Each
  // one's BAT entry sits in the slot after its chunk's payload entries.
  for (const auto &[chunk, bits] : bitmaps) {
    const std::uint64_t offset = b.size();
    b.insert(b.end(), bits.begin(), bits.end());
    putLe(b, kBatAt + 8 * (chunk * (ratio + 1) + ratio),
          kSectorBitmapPresent | (offset / kMiB) << 20, 8);
  }
  return built;
}

// Entries are written back to back from the log's start, each with its descriptor sectors and then
// one data sector per page. buildVhdx must have built the image first.
void addVhdxLog(BuiltVhdx &built, const std::vector<VhdxLogEntryLayout> &entries) {
  std::vector<std::uint8_t> &b = built.image;
  std::uint64_t at = 0;
  for (const VhdxLogEntryLayout &entry : entries) {
    const std::size_t descriptors = entry.pages.size() + entry.zeros.size();
    // Descriptor sectors are whole 4096-byte units holding the entry header plus one descriptor
    // per zero range and per page.
    const std::uint64_t descSectors =
        (kLogHeaderBytes + descriptors * kLogDescriptorBytes + 4095) / 4096;
    const std::uint64_t length = (descSectors + entry.pages.size()) * kLogSector;
    std::vector<std::uint8_t> e(length, 0);
    putBytes(e, 0, kLogEntrySignature);
    putLe(e, kLogEntryLength, length, 4);
    putLe(e, kLogTail, 0, 4);
    putLe(e, kLogSequence, entry.sequence, 8);
    putLe(e, kLogDescriptorCount, descriptors, 4);
    putGuid(e, kLogGuid, kLogGuidValue);
    // The image's current size is recorded as the entry's last file offset.
    putLe(e, kLogLastFileOffset, b.size(), 8);
    std::size_t d = kLogHeaderBytes;
    // Zero descriptors come first, then data descriptors. Data sectors follow the descriptor
    // sectors in page order.
    for (const auto &[offset, zeroLength] : entry.zeros) {
      putBytes(e, d, kZeroDescriptor);
      putLe(e, d + kDescZeroLength, zeroLength, 8);
      putLe(e, d + kDescFileOffset, offset, 8);
      putLe(e, d + kDescSequence, entry.sequence, 8);
      d += kLogDescriptorBytes;
    }
    std::uint64_t sector = descSectors;
    for (const auto &[offset, page] : entry.pages) {
      putBytes(e, d, kDataDescriptor);
      // A data sector holds page bytes 8 to 4091. The first 8 and last 4 bytes go into the
      // descriptor, and the sector's own remaining bytes carry its signature and the two halves of
      // the sequence.
      std::copy_n(page.begin() + 4092, 4,
                  e.begin() + static_cast<std::ptrdiff_t>(d + kDescTrailing));
      std::copy_n(page.begin(), 8, e.begin() + static_cast<std::ptrdiff_t>(d + kDescLeading));
      putLe(e, d + kDescFileOffset, offset, 8);
      putLe(e, d + kDescSequence, entry.sequence, 8);
      d += kLogDescriptorBytes;
      const std::size_t s = sector * kLogSector;
      putBytes(e, s, kDataSectorSignature);
      putLe(e, s + kDataSequenceHigh, entry.sequence >> 32, 4);
      std::copy(page.begin() + 8, page.begin() + 4092,
                e.begin() + static_cast<std::ptrdiff_t>(s + 8));
      putLe(e, s + kDataSequenceLow, entry.sequence & 0xFFFFFFFF, 4);
      ++sector;
    }
    // The CRC-32C covers the whole entry while its checksum field is still zero. badChecksum flips
    // bit 0 so the stored value no longer matches.
    putLe(e, kLogChecksum, crc32c(e) ^ (entry.badChecksum ? 1U : 0U), 4);
    std::copy(e.begin(), e.end(), b.begin() + static_cast<std::ptrdiff_t>(built.logOffset + at));
    at += length;
  }
  // The headers get the log GUID only after the entries are in place, and are then resealed, since
  // their checksums cover that field.
  for (const std::uint64_t h : {kHeader1Offset, kHeader2Offset}) {
    putGuid(b, h + kHeaderLogGuid, kLogGuidValue);
  }
  resealVhdxHeaders(b);
}

} // namespace quillon::test
