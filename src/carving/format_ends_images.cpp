// Exact ends of pictures: JPEG (markers and entropy-coded data to EOI), PNG (chunks with their
// CRCs to IEND), GIF (blocks to the trailer) and BMP (the header's size against the pixels).
#include "carving/format_ends.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace quillon {

namespace {

// --- JPEG ---
constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kDri = 0xDD;
constexpr std::uint8_t kRst0 = 0xD0;
constexpr std::uint8_t kRst7 = 0xD7;
constexpr std::uint8_t kDht = 0xC4;
constexpr std::uint8_t kJpg = 0xC8;
constexpr std::uint8_t kDac = 0xCC;
constexpr std::uint8_t kFirstSegment = 0xC0; // markers below are reserved or stand alone

bool isStartOfFrame(std::uint8_t code) {
  return code >= 0xC0 && code <= 0xCF && code != kDht && code != kJpg && code != kDac;
}

// Skips entropy-coded data from pos: stuffed bytes (FF 00), fill bytes (FF FF) and restart
// markers, which must come in their cycle and only when a restart interval was defined. Returns
// where the marker that ends the data starts.
std::optional<std::uint64_t> skipEntropyData(FindBytes &in, std::uint64_t pos, bool restarts) {
  std::uint8_t expected = 0;
  while (true) {
    const Bytes s = in.some(pos, 2);
    if (s.size() < 2) {
      return std::nullopt; // the data runs to the limit: no end
    }
    // The last byte is left for the next look, so that a marker's code is always at hand.
    const void *hit = std::memchr(s.data(), kMarker, s.size() - 1);
    if (hit == nullptr) {
      pos += s.size() - 1;
      continue;
    }
    const auto i = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - s.data());
    const std::uint8_t code = s[i + 1];
    if (code == 0x00) {
      pos += i + 2;
    } else if (code == kMarker) {
      pos += i + 1;
    } else if (code >= kRst0 && code <= kRst7) {
      if (!restarts || code != kRst0 + expected) {
        return std::nullopt;
      }
      expected = static_cast<std::uint8_t>((expected + 1) & 7);
      pos += i + 2;
    } else {
      return pos + i;
    }
  }
}

// --- PNG ---
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::uint32_t kMaxPngChunk = 0x7FFFFFFF;
constexpr std::size_t kPngChunkHeader = 8;
constexpr std::size_t kPngCrcBytes = 4;

bool isChunkLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// --- GIF ---
constexpr std::size_t kGifScreenDescriptorEnd = 13;
constexpr std::size_t kGifScreenFlags = 10;
constexpr std::size_t kGifImageDescriptor = 10;
constexpr std::size_t kGifImageFlags = 9;
constexpr std::uint8_t kGifImage = 0x2C;
constexpr std::uint8_t kGifExtension = 0x21;
constexpr std::uint8_t kGifTrailer = 0x3B;
constexpr std::uint8_t kGifColorTableFlag = 0x80;
constexpr std::uint8_t kGifMaxCodeSize = 12;

std::uint64_t colorTableBytes(std::uint8_t flags) {
  return (flags & kGifColorTableFlag) != 0 ? 3ULL << ((flags & 7) + 1) : 0;
}

// Skips a chain of data sub-blocks (a length byte, that many bytes) up to its empty block.
std::optional<std::uint64_t> skipSubBlocks(FindBytes &in, std::uint64_t pos) {
  while (true) {
    const std::optional<std::uint8_t> n = in.byte(pos);
    if (!n) {
      return std::nullopt;
    }
    pos += 1 + *n;
    if (*n == 0) {
      return pos;
    }
  }
}

// --- BMP ---
constexpr std::size_t kBmpFileSize = 2;
constexpr std::size_t kBmpDataOffset = 10;
constexpr std::size_t kBmpInfoSize = 14;
constexpr std::size_t kBmpFileHeader = 14;
constexpr std::size_t kBmpCoreHeader = 12;
constexpr std::size_t kBmpHeaderBytes = 14 + 124;
constexpr std::size_t kBmpV5 = 124;
// Offsets in the file (the info header starts at 14).
constexpr std::size_t kCoreWidth = 18;
constexpr std::size_t kCoreHeight = 20;
constexpr std::size_t kCorePlanes = 22;
constexpr std::size_t kCoreBitCount = 24;
constexpr std::size_t kInfoWidth = 18;
constexpr std::size_t kInfoHeight = 22;
constexpr std::size_t kInfoPlanes = 26;
constexpr std::size_t kInfoBitCount = 28;
constexpr std::size_t kInfoCompression = 30;
constexpr std::size_t kInfoImageSize = 34;
constexpr std::size_t kV5ProfileData = 14 + 112;
constexpr std::size_t kV5ProfileSize = 14 + 116;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;
// A header may state a little more than its pixels need (writers pad the file).
constexpr std::uint64_t kBmpSlack = 1024;

bool knownInfoSize(std::uint32_t size) {
  for (const std::uint32_t known : {12U, 40U, 52U, 56U, 64U, 108U, 124U}) {
    if (size == known) {
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<std::uint64_t> jpegEnd(FindBytes &in) {
  const Bytes soi = in.exactly(0, 2);
  if (soi.empty() || soi[0] != kMarker || soi[1] != kSoi) {
    return std::nullopt;
  }
  std::uint64_t pos = 2;
  bool frame = false;
  bool scanned = false;
  bool restarts = false;
  while (true) {
    Bytes m = in.exactly(pos, 2);
    if (m.empty() || m[0] != kMarker) {
      return std::nullopt;
    }
    while (m[1] == kMarker) { // fill bytes before a marker
      m = in.exactly(++pos, 2);
      if (m.empty()) {
        return std::nullopt;
      }
    }
    const std::uint8_t code = m[1];
    pos += 2;
    if (code == kEoi) {
      return scanned ? std::optional<std::uint64_t>(pos) : std::nullopt;
    }
    if (code < kFirstSegment || code == kSoi || (code >= kRst0 && code <= kRst7) ||
        (scanned && isStartOfFrame(code))) {
      return std::nullopt;
    }
    const Bytes length = in.exactly(pos, 2);
    if (length.empty() || be16(length, 0) < 2) {
      return std::nullopt;
    }
    const std::uint16_t segment = be16(length, 0);
    if (isStartOfFrame(code)) {
      frame = true;
    } else if (code == kDri) {
      const Bytes interval = in.exactly(pos + 2, 2);
      if (segment != 4 || interval.empty()) {
        return std::nullopt;
      }
      restarts = be16(interval, 0) != 0;
    }
    pos += segment;
    if (code == kSos) {
      if (!frame) {
        return std::nullopt;
      }
      const std::optional<std::uint64_t> next = skipEntropyData(in, pos, restarts);
      if (!next) {
        return std::nullopt;
      }
      pos = *next;
      scanned = true;
    }
  }
}

std::optional<std::uint64_t> pngEnd(FindBytes &in) {
  if (!in.has(0, kPngSignature)) {
    return std::nullopt;
  }
  std::uint64_t pos = kPngSignature.size();
  bool first = true;
  while (true) {
    const Bytes header = in.exactly(pos, kPngChunkHeader);
    if (header.empty()) {
      return std::nullopt;
    }
    const std::uint32_t length = be32(header, 0);
    const Bytes type = header.subspan(4, 4);
    if (length > kMaxPngChunk ||
        !std::all_of(type.begin(), type.end(), [](std::uint8_t c) { return isChunkLetter(c); }) ||
        (first && std::memcmp(type.data(), "IHDR", 4) != 0)) {
      return std::nullopt;
    }
    first = false;
    const bool end = std::memcmp(type.data(), "IEND", 4) == 0;
    const std::uint64_t dataStart = pos + kPngChunkHeader;
    const std::uint64_t dataEnd = dataStart + length;
    if (dataEnd > in.limit() || in.limit() - dataEnd < kPngCrcBytes) {
      return std::nullopt; // a length past the limit fails before any of the data is read
    }
    uLong crc = crc32(0L, type.data(), 4);
    for (std::uint64_t at = dataStart; at < dataEnd;) {
      const Bytes s = in.some(at);
      if (s.empty()) {
        return std::nullopt;
      }
      const auto n = static_cast<uInt>(std::min<std::uint64_t>(s.size(), dataEnd - at));
      crc = crc32(crc, s.data(), n);
      at += n;
    }
    const Bytes stored = in.exactly(dataEnd, kPngCrcBytes);
    if (stored.empty() || be32(stored, 0) != static_cast<std::uint32_t>(crc)) {
      return std::nullopt;
    }
    pos = dataEnd + kPngCrcBytes;
    if (end) {
      return pos;
    }
  }
}

std::optional<std::uint64_t> gifEnd(FindBytes &in) {
  const Bytes header = in.exactly(0, kGifScreenDescriptorEnd);
  if (header.empty() || !(hasBytes(header, 0, "GIF87a") || hasBytes(header, 0, "GIF89a"))) {
    return std::nullopt;
  }
  std::uint64_t pos = kGifScreenDescriptorEnd + colorTableBytes(header[kGifScreenFlags]);
  bool image = false;
  while (true) {
    const std::optional<std::uint8_t> introducer = in.byte(pos);
    if (!introducer) {
      return std::nullopt;
    }
    if (*introducer == kGifTrailer) {
      return image ? std::optional<std::uint64_t>(pos + 1) : std::nullopt;
    }
    std::optional<std::uint64_t> next;
    if (*introducer == kGifExtension) {
      next = skipSubBlocks(in, pos + 2);
    } else if (*introducer == kGifImage) {
      const Bytes descriptor = in.exactly(pos, kGifImageDescriptor);
      if (descriptor.empty()) {
        return std::nullopt;
      }
      const std::uint64_t codeSizeAt =
          pos + kGifImageDescriptor + colorTableBytes(descriptor[kGifImageFlags]);
      const std::optional<std::uint8_t> codeSize = in.byte(codeSizeAt);
      if (!codeSize || *codeSize == 0 || *codeSize > kGifMaxCodeSize) {
        return std::nullopt;
      }
      next = skipSubBlocks(in, codeSizeAt + 1);
      image = true;
    }
    if (!next) {
      return std::nullopt;
    }
    pos = *next;
  }
}

std::optional<std::uint64_t> bmpEnd(FindBytes &in) {
  const Bytes h =
      in.exactly(0, static_cast<std::size_t>(std::min<std::uint64_t>(kBmpHeaderBytes, in.limit())));
  if (h.size() < kBmpFileHeader + kBmpCoreHeader || !hasBytes(h, 0, "BM")) {
    return std::nullopt;
  }
  const std::uint32_t fileSize = le32(h, kBmpFileSize);
  const std::uint32_t dataOffset = le32(h, kBmpDataOffset);
  const std::uint32_t infoSize = le32(h, kBmpInfoSize);
  if (!knownInfoSize(infoSize) || h.size() < kBmpFileHeader + infoSize) {
    return std::nullopt;
  }
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t planes = 0;
  std::uint32_t bits = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t imageSize = 0;
  if (infoSize == kBmpCoreHeader) {
    width = le16(h, kCoreWidth);
    height = le16(h, kCoreHeight);
    planes = le16(h, kCorePlanes);
    bits = le16(h, kCoreBitCount);
  } else {
    width = static_cast<std::int32_t>(le32(h, kInfoWidth));
    height = static_cast<std::int32_t>(le32(h, kInfoHeight));
    planes = le16(h, kInfoPlanes);
    bits = le16(h, kInfoBitCount);
    compression = le32(h, kInfoCompression);
    imageSize = le32(h, kInfoImageSize);
  }
  const bool knownBits = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 ||
                         bits == 32 || (bits == 0 && compression != kBiRgb);
  if (planes != 1 || !knownBits || width <= 0 || height == 0 ||
      dataOffset < kBmpFileHeader + infoSize || dataOffset > fileSize) {
    return std::nullopt;
  }
  // What the pixels need: whole rows of 4-byte units, or the stated size of compressed data.
  std::uint64_t pixels = 0;
  if (compression == kBiRgb || compression == kBiBitfields || compression == kBiAlphaBitfields) {
    const std::uint64_t row = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    if (rows != 0 && row > UINT32_MAX / rows) {
      return std::nullopt;
    }
    pixels = row * rows;
  } else {
    pixels = imageSize;
    if (pixels == 0) {
      return std::nullopt;
    }
  }
  std::uint64_t needed = std::uint64_t{dataOffset} + pixels;
  if (infoSize == kBmpV5) {
    const std::uint64_t profileEnd =
        kBmpFileHeader + std::uint64_t{le32(h, kV5ProfileData)} + le32(h, kV5ProfileSize);
    if (le32(h, kV5ProfileSize) != 0) {
      needed = std::max(needed, profileEnd);
    }
  }
  if (fileSize < needed || fileSize - needed > kBmpSlack || fileSize > in.limit()) {
    return std::nullopt;
  }
  return fileSize;
}

} // namespace quillon
