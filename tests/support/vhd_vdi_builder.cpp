// VHD and VDI image builders for tests.
#include "support/vhd_vdi_builder.h"

#include "core/byte_order.h"

#include <algorithm>
#include <cstring>

namespace quillon::test {

namespace {

constexpr std::uint8_t kPadding = 0xEE;

// Rounds up to a multiple of unit: roundUp(1000, 512) is 1024. unit must not be zero.
std::uint64_t roundUp(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Copies the text without its terminating NUL, so the caller must already have sized the buffer to
// hold it.
void putText(std::vector<std::uint8_t> &b, std::size_t off, const char *text) {
  std::memcpy(b.data() + off, text, std::strlen(text));
}

// Only ever grows the buffer, so writes past the end are possible while earlier contents are kept.
void growTo(std::vector<std::uint8_t> &b, std::uint64_t size) {
  if (b.size() < size) {
    b.resize(size, 0);
  }
}

// Puts the disk pattern of disk bytes [diskOffset, diskOffset + length) at file offset at.
void putPattern(std::vector<std::uint8_t> &b, std::uint64_t at, std::uint64_t diskOffset,
                std::uint64_t length, std::uint8_t patternXor = 0) {
  // Grows the buffer first, so a pattern can start beyond the current end. patternXor lets tests
  // store bytes that differ from what a reader should return.
  growTo(b, at + length);
  for (std::uint64_t i = 0; i < length; ++i) {
    b[at + i] = diskPattern(diskOffset + i) ^ patternXor;
  }
}

void putBytes(std::vector<std::uint8_t> &b, std::uint64_t at, const std::vector<std::uint8_t> &v) {
  growTo(b, at + v.size());
  std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// ASCII text as UTF-16 code units of either byte order.
std::vector<std::uint8_t> utf16(const std::string &text, bool bigEndian) {
  std::vector<std::uint8_t> out;
  for (const char c : text) {
    const auto unit = static_cast<std::uint8_t>(c);
    out.push_back(bigEndian ? 0 : unit);
    out.push_back(bigEndian ? unit : 0);
  }
  return out;
}

} // namespace

std::uint8_t diskPattern(std::uint64_t x) {
  // The hashed 512-byte sector index (x >> 9) sets each sector's base value, and the offset within
  // the sector adds 7 per byte, so neighbouring bytes always differ.
  std::uint64_t h = (x >> 9) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 29;
  return static_cast<std::uint8_t>((h >> 32) + (x & 511) * 7 + 1);
}

std::vector<std::uint8_t> diskPatternBytes(std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = diskPattern(offset + i);
  }
  return out;
}

std::vector<std::uint8_t> vhdFooter(std::uint64_t diskSize, std::uint32_t diskType,
                                    std::uint64_t dataOffset, ChsGeometry geometry, Uuid uniqueId) {
  // Every field is big-endian at a fixed offset in a 512-byte buffer. Bytes not written stay zero.
  std::vector<std::uint8_t> f(512, 0);
  putText(f, 0, "conectix");
  putBe(f, 8, 2, 4);           // features: reserved bit
  putBe(f, 12, 0x00010000, 4); // format version
  putBe(f, 16, dataOffset, 8);
  putText(f, 28, "qtst");
  putText(f, 36, "Wi2k");
  putBe(f, 40, diskSize, 8); // original size
  putBe(f, 48, diskSize, 8); // current size
  putBe(f, 56, geometry.cylinders, 2);
  putBe(f, 58, geometry.heads, 1);
  putBe(f, 59, geometry.sectors, 1);
  putBe(f, 60, diskType, 4);
  std::copy(uniqueId.begin(), uniqueId.end(), f.begin() + 68);
  // The checksum is the complement of the byte sum, taken while its own field (bytes 64 to 67) is
  // still zero.
  std::uint32_t sum = 0;
  for (const std::uint8_t byte : f) {
    sum += byte;
  }
  putBe(f, 64, ~sum, 4);
  return f;
}

std::vector<std::uint8_t> buildFixedVhd(std::uint64_t diskSize, ChsGeometry geometry) {
  std::vector<std::uint8_t> image;
  putPattern(image, 0, 0, diskSize);
  // A fixed disk has no dynamic header, so its data offset field is all ones.
  const std::vector<std::uint8_t> footer = vhdFooter(diskSize, 2, ~0ULL, geometry);
  image.insert(image.end(), footer.begin(), footer.end());
  return image;
}

std::vector<std::uint8_t> buildDynamicVhd(const VhdLayout &layout) {
  // This is the block count rounded up: 8 MiB in 2 MiB blocks gives 4, and 5 MiB gives 3.
  const std::uint64_t needed = roundUp(layout.diskSize, layout.blockSize) / layout.blockSize;
  const std::uint32_t entries = layout.maxTableEntries.value_or(static_cast<std::uint32_t>(needed));
  // A huge entry count is only written into the header; the table holds what the disk needs.
  const std::uint64_t written = std::min<std::uint64_t>(entries, needed);
  // There is one bitmap bit per 512-byte sector, rounded to whole sectors. A 2 MiB block has 4096
  // sectors, so its bitmap takes 512 bytes, exactly one sector.
  const std::uint64_t bitmapBytes = roundUp((layout.blockSize / 512 + 7) / 8, 512);

  // The file starts with a copy of the footer. It is then grown to cover the header and the table,
  // so both can be written in place.
  std::vector<std::uint8_t> image = vhdFooter(layout.diskSize, layout.diskType, layout.headerOffset,
                                              layout.geometry, layout.uniqueId);
  growTo(image, layout.headerOffset + 1024);
  const std::uint64_t tableEnd = layout.tableOffset + roundUp(written * 4, 512);
  growTo(image, tableEnd);
  // Table entries not set below stay all ones, marking blocks absent from the file. Only the
  // entries actually written, rounded to a sector, are filled.
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(layout.tableOffset),
            image.begin() + static_cast<std::ptrdiff_t>(tableEnd), 0xFF);
  // Locator data and blocks start at the first sector boundary past both the table and the header.
  std::uint64_t pos =
      roundUp(std::max<std::uint64_t>(image.size(), layout.headerOffset + 1024), 512);

  {
    std::span<std::uint8_t> header(image.data() + layout.headerOffset, 1024);
    putText(image, layout.headerOffset, "cxsparse");
    putBe(header, 8, ~0ULL, 8);
    putBe(header, 16, layout.tableOffset, 8);
    putBe(header, 24, 0x00010000, 4);
    putBe(header, 28, entries, 4);
    putBe(header, 32, layout.blockSize, 4);
    std::copy(layout.parentUuid.begin(), layout.parentUuid.end(), header.begin() + 40);
    const std::vector<std::uint8_t> name = utf16(layout.parentName, true);
    // The parent name is cut to 512 bytes (256 UTF-16 units) so it stays inside the header.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 512), header.begin() + 64);
  }
  // Each locator's path in whole sectors after the table.
  for (std::size_t i = 0; i < layout.locators.size() && i < 8; ++i) {
    const VhdLocator &l = layout.locators[i];
    const bool wide = l.code.starts_with("W2");
    const std::vector<std::uint8_t> data =
        wide ? utf16(l.path, false) : std::vector<std::uint8_t>(l.path.begin(), l.path.end());
    const std::uint64_t entry = layout.headerOffset + 576 + 24 * i;
    putText(image, entry, l.code.c_str());
    putBe(std::span(image).subspan(entry + 4, 4), 0, roundUp(data.size(), 512) / 512, 4);
    putBe(std::span(image).subspan(entry + 8, 4), 0, data.size(), 4);
    putBe(std::span(image).subspan(entry + 16, 8), 0, pos, 8);
    putBytes(image, pos, data);
    pos = roundUp(pos + data.size(), 512);
  }
  {
    // The header span is taken again because putBytes may have resized image and moved its
    // storage. The checksum field at 36 is still zero while the header is summed.
    std::span<std::uint8_t> header(image.data() + layout.headerOffset, 1024);
    std::uint32_t sum = 0;
    for (const std::uint8_t byte : header) {
      sum += byte;
    }
    putBe(header, 36, ~sum, 4);
  }

  // A differencing image's bitmaps say which sectors it holds; a dynamic one's are padding the
  // reader skips, unless holdsSector asks for real bits.
  const bool differencing = layout.diskType == 4 || layout.holdsSector;
  for (const std::uint32_t block : layout.allocated) {
    // Each table entry holds the block's file position in sectors, pointing at its bitmap, which
    // precedes the data.
    putBe(std::span(image).subspan(layout.tableOffset + 4ULL * block, 4), 0, pos / 512, 4);
    growTo(image, pos + bitmapBytes);
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(pos), bitmapBytes,
                differencing ? 0 : kPadding);
    const std::uint64_t sectors = layout.blockSize / 512;
    for (std::uint64_t s = 0; differencing && s < sectors; ++s) {
      // Without holdsSector every sector of the block is marked. holdsSector is asked with disk
      // sector numbers: sector 3 of block 2 in 2 MiB blocks is 2 * 4096 + 3 = 8195.
      if (!layout.holdsSector || layout.holdsSector(block * sectors + s)) {
        image[pos + s / 8] |= static_cast<std::uint8_t>(0x80 >> (s % 8));
      }
    }
    putPattern(image, pos + bitmapBytes, std::uint64_t{block} * layout.blockSize, layout.blockSize,
               layout.patternXor);
    pos += bitmapBytes + layout.blockSize;
  }
  // pos may lie past the buffer's end after locator rounding, so the buffer is grown to pos and
  // the trailing footer lands exactly there.
  growTo(image, pos);
  const std::vector<std::uint8_t> footer = vhdFooter(
      layout.diskSize, layout.diskType, layout.headerOffset, layout.geometry, layout.uniqueId);
  image.insert(image.end(), footer.begin(), footer.end());
  return image;
}

// Data begins at the first sector boundary after the map. With the defaults, four entries end at
// 528, so the data area starts at 1024.
std::uint64_t vdiDataOffset(const VdiLayout &layout) {
  const std::uint64_t blocks = roundUp(layout.diskSize, layout.blockSize) / layout.blockSize;
  const std::uint64_t mapEntries = layout.map ? layout.map->size() : blocks;
  return roundUp(layout.mapOffset + mapEntries * 4, 512);
}

std::vector<std::uint8_t> buildVdi(const VdiLayout &layout) {
  const std::uint64_t blocks = roundUp(layout.diskSize, layout.blockSize) / layout.blockSize;
  std::vector<std::uint32_t> map;
  if (layout.map) {
    map = *layout.map;
  } else {
    for (std::uint32_t i = 0; i < blocks; ++i) {
      map.push_back(i);
    }
  }
  const std::uint64_t dataOffset = vdiDataOffset(layout);
  // Each slot in the data area holds extraBytes of padding followed by the block itself.
  const std::uint64_t stride = std::uint64_t{layout.blockSize} + layout.extraBytes;

  // The buffer is at least 512 bytes so the header fields can be written even when the data offset
  // comes out smaller.
  std::vector<std::uint8_t> image(std::max<std::uint64_t>(dataOffset, 512), 0);
  putText(image, 0, "<<< Quillon test disk image >>>\n");
  putLe(image, 64, 0xBEDA107F, 4);
  putLe(image, 68, 0x00010001, 4); // version 1.1
  putLe(image, 72, 400, 4);        // header size
  putLe(image, 76, layout.imageType, 4);
  putLe(image, 340, layout.mapOffset, 4);
  putLe(image, 344, dataOffset, 4);
  putLe(image, 348, layout.geometry.cylinders, 4);
  putLe(image, 352, layout.geometry.heads, 4);
  putLe(image, 356, layout.geometry.sectors, 4);
  putLe(image, 360, 512, 4); // sector size
  putLe(image, 368, layout.diskSize, 8);
  putLe(image, 376, layout.blockSize, 4);
  putLe(image, 380, layout.extraBytes, 4);
  // blockCount and allocatedCount default to values taken from the map. Tests can override them so
  // the header disagrees with the map.
  putLe(image, 384, layout.blockCount.value_or(static_cast<std::uint32_t>(map.size())), 4);
  std::copy(layout.uuidCreate.begin(), layout.uuidCreate.end(), image.begin() + 392);
  std::copy(layout.uuidLinkage.begin(), layout.uuidLinkage.end(), image.begin() + 424);
  std::uint32_t stored = 0;
  for (std::size_t b = 0; b < map.size(); ++b) {
    putLe(image, layout.mapOffset + 4 * b, map[b], 4);
    // Map values 0xFFFFFFFE and 0xFFFFFFFF store no data. A smaller value picks a data slot, so
    // the map {1, 0} stores disk block 0 in the second slot.
    if (map[b] < 0xFFFFFFFE) {
      ++stored;
      const std::uint64_t at = dataOffset + map[b] * stride;
      growTo(image, at + stride);
      std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), layout.extraBytes, kPadding);
      // The pattern follows the disk block b, not the slot it is stored in.
      putPattern(image, at + layout.extraBytes, b * layout.blockSize, layout.blockSize,
                 layout.patternXor);
    }
  }
  putLe(image, 388, layout.allocatedCount.value_or(stored), 4);
  return image;
}

} // namespace quillon::test
