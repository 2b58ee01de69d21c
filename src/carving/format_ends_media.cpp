// Exact ends of audio and video: RIFF (WAV, AVI, WebP: the stated size over a walk of its
// chunks), MP3 (the ID3 tag, the chain of frames, an ID3v1 tag), ISO media (top-level boxes),
// Ogg (pages with their CRCs until every stream has ended), Matroska (the EBML header and the
// segment's elements) and ASF (top-level objects).
#include "carving/format_ends.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace quillon {

namespace {

bool printable(Bytes b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// --- RIFF ---
constexpr std::size_t kChunkHeader = 8;
constexpr std::size_t kRiffHeader = 12;

// The end of the RIFF chunk at pos whose chunks are walked to its stated size. Writers leave
// out the pad byte an odd size would call for, so the file ends where the size says.
std::optional<std::uint64_t> riffChunkEnd(FindBytes &in, std::uint64_t pos) {
  const Bytes h = in.exactly(pos, kRiffHeader);
  if (h.empty() || !hasBytes(h, 0, "RIFF") || !printable(h.subspan(8, 4))) {
    return std::nullopt;
  }
  const std::uint32_t size = le32(h, 4);
  const std::uint64_t contentEnd = pos + kChunkHeader + size;
  if (size < 4 || contentEnd > in.limit()) {
    return std::nullopt;
  }
  std::uint64_t at = pos + kRiffHeader;
  while (at + kChunkHeader <= contentEnd) {
    const Bytes c = in.exactly(at, kChunkHeader);
    if (c.empty() || !printable(c.first(4))) {
      return std::nullopt;
    }
    const std::uint32_t length = le32(c, 4);
    at += kChunkHeader + length + (length & 1);
  }
  // The last chunk may leave its pad byte out of the stated size.
  return at == contentEnd || at == contentEnd + 1 ? std::optional<std::uint64_t>(contentEnd)
                                                  : std::nullopt;
}

// --- MP3 ---
constexpr std::size_t kId3Header = 10;
constexpr std::uint8_t kId3FooterFlag = 0x10;
constexpr std::size_t kId3Footer = 10;
constexpr std::size_t kId3v1Tag = 128;
// Zeros a tagger may leave between the tag and the first frame.
constexpr std::uint64_t kMaxPadding = 16 * 1024;
constexpr int kMinFrames = 2;

struct FrameHeader {
  unsigned version = 0; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  unsigned layer = 0;   // 3: layer I, 2: layer II, 1: layer III
  unsigned rateIndex = 0;
  std::uint32_t length = 0;
};

std::optional<FrameHeader> frameHeader(Bytes h) {
  static constexpr std::array<std::array<std::uint16_t, 16>, 5> kBitrates = {{
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}, // V1 L1
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},    // V1 L2
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},     // V1 L3
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},    // V2 L1
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},         // V2 L2, L3
  }};
  static constexpr std::array<std::uint32_t, 3> kRates = {44100, 48000, 32000};
  const std::uint32_t v = be32(h, 0);
  FrameHeader f;
  f.version = (v >> 19) & 3;
  f.layer = (v >> 17) & 3;
  const unsigned bitrateIndex = (v >> 12) & 15;
  f.rateIndex = (v >> 10) & 3;
  if ((v >> 21) != 0x7FF || f.version == 1 || f.layer == 0 || bitrateIndex == 0 ||
      bitrateIndex == 15 || f.rateIndex == 3) {
    return std::nullopt;
  }
  const bool v1 = f.version == 3;
  const std::size_t table = v1 ? 3 - f.layer : (f.layer == 3 ? 3 : 4);
  const std::uint64_t bitrate = kBitrates[table][bitrateIndex] * 1000ULL;
  const std::uint32_t rate = kRates[f.rateIndex] >> (v1 ? 0 : f.version == 2 ? 1 : 2);
  const std::uint32_t padding = (v >> 9) & 1;
  if (f.layer == 3) {
    f.length = static_cast<std::uint32_t>((12 * bitrate / rate + padding) * 4);
  } else {
    const std::uint64_t factor = (f.layer == 1 && !v1) ? 72 : 144;
    f.length = static_cast<std::uint32_t>(factor * bitrate / rate + padding);
  }
  return f.length > 4 ? std::optional<FrameHeader>(f) : std::nullopt;
}

// --- ISO media ---
constexpr std::array<std::string_view, 16> kTopLevelBoxes = {
    "ftyp", "styp", "moov", "mdat", "free", "skip", "wide", "uuid",
    "meta", "moof", "mfra", "pdin", "sidx", "ssix", "prft", "emsg"};

// --- Ogg ---
constexpr std::size_t kOggHeader = 27;
constexpr std::size_t kOggType = 5;
constexpr std::size_t kOggSerial = 14;
constexpr std::size_t kOggCrc = 22;
constexpr std::size_t kOggSegments = 26;
constexpr std::uint8_t kOggFirstPage = 0x02;
constexpr std::uint8_t kOggLastPage = 0x04;
constexpr std::size_t kMaxOggStreams = 256;

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, most significant bit first.
std::uint32_t oggCrc(std::uint32_t crc, Bytes b) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) {
        r = (r & 0x80000000U) != 0 ? (r << 1) ^ 0x04C11DB7U : r << 1;
      }
      t[i] = r;
    }
    return t;
  }();
  for (const std::uint8_t c : b) {
    crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xFF];
  }
  return crc;
}

// One Ogg page at pos whose checksum holds: its header type, stream serial and length.
struct OggPage {
  std::uint8_t type = 0;
  std::uint32_t serial = 0;
  std::uint64_t length = 0;
};

std::optional<OggPage> oggPage(FindBytes &in, std::uint64_t pos) {
  const Bytes h = in.exactly(pos, kOggHeader);
  if (h.empty() || !hasBytes(h, 0, "OggS") || h[4] != 0) {
    return std::nullopt;
  }
  OggPage page{h[kOggType], le32(h, kOggSerial), 0};
  const std::uint32_t stored = le32(h, kOggCrc);
  std::array<std::uint8_t, kOggHeader> header{};
  std::copy(h.begin(), h.end(), header.begin());
  std::fill_n(header.begin() + kOggCrc, 4, std::uint8_t{0});
  const std::size_t segments = h[kOggSegments];
  const Bytes table = in.exactly(pos + kOggHeader, segments);
  if (table.size() != segments) {
    return std::nullopt;
  }
  std::uint32_t crc = oggCrc(0, header);
  crc = oggCrc(crc, table);
  std::uint64_t body = 0;
  for (const std::uint8_t s : table) {
    body += s;
  }
  const std::uint64_t bodyStart = pos + kOggHeader + segments;
  const Bytes data = in.exactly(bodyStart, static_cast<std::size_t>(body));
  if (data.size() != body) {
    return std::nullopt;
  }
  if (oggCrc(crc, data) != stored) {
    return std::nullopt;
  }
  page.length = kOggHeader + segments + body;
  return page;
}

// --- Matroska ---
constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::array<std::uint32_t, 10> kSegmentChildren = {
    0x114D9B74, 0x1549A966, 0x1654AE6B, kCluster,      0x1C53BB6B,
    0x1941A469, 0x1043A770, 0x1254C367, 0xEC /*Void*/, 0xBF /*CRC-32*/};

struct Element {
  std::uint32_t id = 0;
  std::uint64_t dataStart = 0;
  std::uint64_t size = 0;
  bool unknownSize = false;
};

std::optional<Element> element(FindBytes &in, std::uint64_t pos) {
  const Bytes b = in.exactly(pos, static_cast<std::size_t>(std::min<std::uint64_t>(
                                      12, in.limit() - std::min(pos, in.limit()))));
  if (b.empty()) {
    return std::nullopt;
  }
  const int idLength = std::countl_zero(b[0]) + 1;
  if (idLength > 4 || b.size() < static_cast<std::size_t>(idLength) + 1) {
    return std::nullopt;
  }
  Element e;
  for (int i = 0; i < idLength; ++i) {
    e.id = (e.id << 8) | b[i];
  }
  const std::uint8_t first = b[idLength];
  const int sizeLength = std::countl_zero(first) + 1;
  if (sizeLength > 8 || b.size() < static_cast<std::size_t>(idLength + sizeLength)) {
    return std::nullopt;
  }
  std::uint64_t size = first & (0xFFU >> sizeLength);
  std::uint64_t allOnes = 0xFFU >> sizeLength;
  for (int i = 1; i < sizeLength; ++i) {
    size = (size << 8) | b[idLength + i];
    allOnes = (allOnes << 8) | 0xFF;
  }
  e.unknownSize = size == allOnes;
  e.size = size;
  e.dataStart = pos + idLength + sizeLength;
  return e;
}

// --- ASF ---
using Guid = std::array<std::uint8_t, 16>;
constexpr Guid kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kAsfData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr std::array<Guid, 4> kAsfIndexes = {{
    {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49,
     0xCB}, // simple index
    {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49,
     0xBE}, // index
    {0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C, 0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4,
     0x8C}, // media object index
    {0xD0, 0x3F, 0xB7, 0x3C, 0x4A, 0x0C, 0x03, 0x48, 0x95, 0x3D, 0xED, 0xF7, 0xB6, 0x22, 0x8F,
     0x0C}, // timecode index
}};
constexpr std::size_t kAsfObjectHeader = 24;

bool isGuid(Bytes b, const Guid &g) { return std::equal(g.begin(), g.end(), b.begin()); }

} // namespace

std::optional<std::uint64_t> riffEnd(FindBytes &in) {
  const Bytes h = in.exactly(0, kRiffHeader);
  const bool avi = !h.empty() && hasBytes(h, 8, "AVI ");
  const std::optional<std::uint64_t> first = riffChunkEnd(in, 0);
  if (!first) {
    return std::nullopt;
  }
  std::uint64_t end = *first;
  // AVI files past 1 GiB go on in RIFF AVIX chunks.
  if (avi) {
    while (in.has(end, "RIFF") && in.has(end + 8, "AVIX")) {
      const std::optional<std::uint64_t> more = riffChunkEnd(in, end);
      if (!more) {
        break;
      }
      end = *more;
    }
  }
  return end;
}

std::optional<std::uint64_t> mp3End(FindBytes &in) {
  std::uint64_t pos = 0;
  const Bytes tag = in.exactly(0, kId3Header);
  if (!tag.empty() && hasBytes(tag, 0, "ID3")) {
    if (tag[3] < 2 || tag[3] > 4 || tag[4] == 0xFF ||
        std::any_of(tag.begin() + 6, tag.end(), [](std::uint8_t c) { return c >= 0x80; })) {
      return std::nullopt;
    }
    const std::uint64_t size =
        (std::uint64_t{tag[6]} << 21) | (tag[7] << 14) | (tag[8] << 7) | tag[9];
    pos = kId3Header + size + ((tag[5] & kId3FooterFlag) != 0 ? kId3Footer : 0);
    for (std::uint64_t skipped = 0; skipped < kMaxPadding && in.byte(pos) == std::uint8_t{0};
         ++skipped) {
      ++pos;
    }
  }
  int frames = 0;
  std::optional<FrameHeader> first;
  while (true) {
    const Bytes h = in.exactly(pos, 4);
    const std::optional<FrameHeader> f = h.empty() ? std::nullopt : frameHeader(h);
    if (!f || (first && (f->version != first->version || f->layer != first->layer ||
                         f->rateIndex != first->rateIndex))) {
      break;
    }
    first = first.value_or(*f);
    if (pos + f->length > in.limit()) {
      return std::nullopt; // the last frame runs past the limit: cut short
    }
    pos += f->length;
    ++frames;
  }
  if (frames < kMinFrames) {
    return std::nullopt;
  }
  if (in.has(pos, "TAG") && pos + kId3v1Tag <= in.limit()) {
    pos += kId3v1Tag;
  }
  return pos;
}

std::optional<std::uint64_t> isoMediaEnd(FindBytes &in) {
  std::uint64_t pos = 0;
  bool described = false; // a movie, fragment or item box was seen
  while (true) {
    const Bytes h = in.exactly(pos, 8);
    if (h.empty()) {
      break;
    }
    const std::string type(reinterpret_cast<const char *>(h.data()) + 4, 4);
    const bool known =
        std::find(kTopLevelBoxes.begin(), kTopLevelBoxes.end(), type) != kTopLevelBoxes.end();
    // The file type box opens a file; another one opens the next file.
    if (pos == 0 ? type != "ftyp" : (!known || type == "ftyp")) {
      if (pos == 0) {
        return std::nullopt;
      }
      break;
    }
    std::uint64_t size = be32(h, 0);
    std::uint64_t header = 8;
    if (size == 1) {
      const Bytes large = in.exactly(pos + 8, 8);
      if (large.empty()) {
        return std::nullopt;
      }
      size = be64(large, 0);
      header = 16;
    }
    // A size of 0 (the box runs to the end of the file) gives no end.
    const std::optional<std::uint64_t> end = addOffset(pos, size);
    if (size < header || !end || *end > in.limit()) {
      return std::nullopt;
    }
    described = described || type == "moov" || type == "meta" || type == "moof";
    pos = *end;
  }
  return described ? std::optional<std::uint64_t>(pos) : std::nullopt;
}

std::optional<std::uint64_t> oggEnd(FindBytes &in) {
  std::vector<std::uint32_t> open;
  std::uint64_t pos = 0;
  while (true) {
    const std::optional<OggPage> page = oggPage(in, pos);
    if (!page) {
      return std::nullopt; // a stream that has not ended: cut short
    }
    const auto known = std::find(open.begin(), open.end(), page->serial);
    if ((page->type & kOggFirstPage) != 0) {
      if (known != open.end() || open.size() >= kMaxOggStreams) {
        return std::nullopt;
      }
      open.push_back(page->serial);
    } else if (known == open.end()) {
      return std::nullopt;
    }
    if ((page->type & kOggLastPage) != 0) {
      open.erase(std::find(open.begin(), open.end(), page->serial));
    }
    pos += page->length;
    if (open.empty()) {
      // Every stream has ended; a chained file goes on with the first page of the next one.
      const std::optional<OggPage> next = oggPage(in, pos);
      if (!next || (next->type & kOggFirstPage) == 0) {
        return pos;
      }
    }
  }
}

std::optional<std::uint64_t> matroskaEnd(FindBytes &in) {
  const std::optional<Element> header = element(in, 0);
  if (!header || header->id != kEbmlHeader || header->unknownSize) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> segmentAt = addOffset(header->dataStart, header->size);
  const std::optional<Element> segment =
      segmentAt ? element(in, *segmentAt) : std::optional<Element>();
  if (!segment || segment->id != kSegment || segment->unknownSize) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> end = addOffset(segment->dataStart, segment->size);
  if (!end || *end > in.limit()) {
    return std::nullopt;
  }
  // The segment's children, each of a known kind and size, fill it exactly.
  std::uint64_t pos = segment->dataStart;
  while (pos < *end) {
    const std::optional<Element> child = element(in, pos);
    if (!child || child->unknownSize ||
        std::find(kSegmentChildren.begin(), kSegmentChildren.end(), child->id) ==
            kSegmentChildren.end()) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> next = addOffset(child->dataStart, child->size);
    if (!next || *next > *end) {
      return std::nullopt;
    }
    pos = *next;
  }
  return end;
}

std::optional<std::uint64_t> asfEnd(FindBytes &in) {
  std::uint64_t pos = 0;
  bool data = false;
  while (true) {
    const Bytes h = in.exactly(pos, kAsfObjectHeader);
    if (h.empty()) {
      break;
    }
    const bool index = std::any_of(kAsfIndexes.begin(), kAsfIndexes.end(),
                                   [&](const Guid &g) { return isGuid(h, g); });
    const bool known = pos == 0 ? isGuid(h, kAsfHeader) : (isGuid(h, kAsfData) || index);
    if (!known) {
      if (pos == 0) {
        return std::nullopt;
      }
      break;
    }
    const std::uint64_t size = le64(h, 16);
    const std::optional<std::uint64_t> end = addOffset(pos, size);
    if (size < kAsfObjectHeader || !end || *end > in.limit()) {
      return std::nullopt;
    }
    data = data || isGuid(h, kAsfData);
    pos = *end;
  }
  return data ? std::optional<std::uint64_t>(pos) : std::nullopt;
}

} // namespace quillon
