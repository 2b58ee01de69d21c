// Exact ends of documents and archives: PDF (the last end-of-file marker whose startxref points
// at a cross-reference section, incremental updates included), ZIP (local entries, central
// directory and end record with its comment), 7z (the start header's pointer to the end
// header) and RTF (the group that closes the first one).
#include "carving/format_ends.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace quillon {

namespace {

// --- PDF ---
constexpr std::string_view kPdfHeader = "%PDF-";
constexpr std::string_view kPdfEof = "%%EOF";
constexpr std::string_view kStartXref = "startxref";
// How far before %%EOF the startxref keyword may lie, and how much white space may separate
// one revision from an update appended to it.
constexpr std::uint64_t kStartXrefWindow = 64;
constexpr std::size_t kMaxGap = 32;
constexpr std::size_t kObjectHeaderBytes = 48;

bool isPdfSpace(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
}
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Whether bytes begin a cross-reference table ("xref") or an object ("12 0 obj", which is also
// how an xref stream starts).
bool startsSection(Bytes b) {
  if (hasBytes(b, 0, "xref")) {
    return true;
  }
  std::size_t i = 0;
  for (int number = 0; number < 2; ++number) {
    const std::size_t digits = i;
    while (i < b.size() && isDigit(b[i])) {
      ++i;
    }
    if (i == digits || i >= b.size() || !isPdfSpace(b[i])) {
      return false;
    }
    while (i < b.size() && isPdfSpace(b[i])) {
      ++i;
    }
  }
  return hasBytes(b, i, "obj");
}

// Whether the %%EOF at eof closes a revision: a startxref just before it names an offset of
// this file where a cross-reference section starts.
bool closesRevision(FindBytes &in, std::uint64_t eof) {
  const std::uint64_t from = eof > kStartXrefWindow ? eof - kStartXrefWindow : 0;
  const std::optional<std::uint64_t> keyword = in.find(from, kStartXref, eof);
  if (!keyword) {
    return false;
  }
  const Bytes tail = in.exactly(*keyword, static_cast<std::size_t>(eof - *keyword));
  std::size_t i = kStartXref.size();
  while (i < tail.size() && isPdfSpace(tail[i])) {
    ++i;
  }
  std::uint64_t offset = 0;
  std::size_t digits = 0;
  for (; i < tail.size() && isDigit(tail[i]) && digits < 19; ++i, ++digits) {
    offset = offset * 10 + (tail[i] - '0');
  }
  if (digits == 0 || offset >= *keyword) {
    return false;
  }
  const Bytes section = in.exactly(offset, static_cast<std::size_t>(std::min<std::uint64_t>(
                                               kObjectHeaderBytes, *keyword - offset)));
  return startsSection(section);
}

// The end of a line ending at pos (CR, LF or CR LF), if one is there.
std::uint64_t afterLineEnd(FindBytes &in, std::uint64_t pos) {
  if (in.byte(pos) == std::uint8_t{'\r'}) {
    ++pos;
  }
  if (in.byte(pos) == std::uint8_t{'\n'}) {
    ++pos;
  }
  return pos;
}

// --- ZIP ---
constexpr std::uint32_t kLocalHeader = 0x04034B50;
constexpr std::uint32_t kCentralHeader = 0x02014B50;
constexpr std::uint32_t kEndRecord = 0x06054B50;
constexpr std::uint32_t kZip64EndRecord = 0x06064B50;
constexpr std::uint32_t kZip64Locator = 0x07064B50;
constexpr std::uint32_t kDigitalSignature = 0x05054B50;
constexpr std::uint32_t kDataDescriptor = 0x08074B50;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kLocalFlags = 6;
constexpr std::size_t kLocalCompressed = 18;
constexpr std::size_t kLocalNameLength = 26;
constexpr std::size_t kLocalExtraLength = 28;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kCentralNameLength = 28;
constexpr std::size_t kCentralExtraLength = 30;
constexpr std::size_t kCentralCommentLength = 32;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kEndTotalEntries = 10;
constexpr std::size_t kEndDirectoryOffset = 16;
constexpr std::size_t kEndCommentLength = 20;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kZip64EndSize = 4;
constexpr std::size_t kZip64EndEntries = 32;
constexpr std::size_t kZip64EndOffset = 48;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;

// The compressed size a local header's zip64 extra field gives (after the uncompressed size).
std::optional<std::uint64_t> zip64CompressedSize(Bytes extra) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = le16(extra, at);
    const std::uint16_t size = le16(extra, at + 2);
    if (id == kZip64ExtraId && size >= 16 && at + 4 + 16 <= extra.size()) {
      return le64(extra, at + 4 + 8);
    }
    at += 4 + size;
  }
  return std::nullopt;
}

// Where the data descriptor after an entry written without sizes ends: the first descriptor
// whose compressed size is the distance from the data's start, with its signature (32- or
// 64-bit sizes) or without it (then the next header follows it at once).
std::optional<std::uint64_t> afterDescriptor(FindBytes &in, std::uint64_t dataStart) {
  std::uint64_t from = dataStart;
  while (const std::optional<std::uint64_t> q = in.find(from, "PK")) {
    const Bytes b = in.exactly(*q, 24);
    const Bytes head = b.empty() ? in.exactly(*q, 4) : b;
    if (head.empty()) {
      return std::nullopt;
    }
    const std::uint32_t sig = le32(head, 0);
    const std::uint64_t length = *q - dataStart;
    if (sig == kDataDescriptor && b.size() == 24) {
      if (le32(b, 8) == length) {
        return *q + 16;
      }
      if (le64(b, 8) == length) {
        return *q + 24;
      }
    } else if ((sig == kLocalHeader || sig == kCentralHeader) && length >= 12) {
      const Bytes unsigned12 = in.exactly(*q - 12, 12);
      if (!unsigned12.empty() && le32(unsigned12, 4) == length - 12) {
        return *q;
      }
    }
    from = *q + 1;
  }
  return std::nullopt;
}

// The end of one local entry (header, data, descriptor) that starts at pos.
std::optional<std::uint64_t> skipLocalEntry(FindBytes &in, std::uint64_t pos) {
  const Bytes h = in.exactly(pos, kLocalHeaderBytes);
  if (h.empty()) {
    return std::nullopt;
  }
  const std::uint16_t flags = le16(h, kLocalFlags);
  std::uint64_t compressed = le32(h, kLocalCompressed);
  const std::uint16_t nameLength = le16(h, kLocalNameLength);
  const std::uint16_t extraLength = le16(h, kLocalExtraLength);
  const std::uint64_t dataStart = pos + kLocalHeaderBytes + nameLength + extraLength;
  if (compressed == kZip64Marker) {
    const Bytes extra = in.exactly(pos + kLocalHeaderBytes + nameLength, extraLength);
    const std::optional<std::uint64_t> size = zip64CompressedSize(extra);
    if (!size) {
      return std::nullopt;
    }
    compressed = *size;
  }
  if ((flags & kDescriptorFlag) != 0 && compressed == 0) {
    return afterDescriptor(in, dataStart);
  }
  const std::optional<std::uint64_t> dataEnd = addOffset(dataStart, compressed);
  if (!dataEnd || *dataEnd > in.limit()) {
    return std::nullopt;
  }
  if ((flags & kDescriptorFlag) == 0) {
    return dataEnd;
  }
  // Sizes in the header and a descriptor after the data: with or without its signature.
  const Bytes d = in.exactly(*dataEnd, 16);
  if (!d.empty() && le32(d, 0) == kDataDescriptor) {
    return *dataEnd + (le32(d, 8) == compressed ? 16 : 24);
  }
  return *dataEnd + 12;
}

// --- 7z ---
constexpr std::string_view kSevenZipSignature = "7z\xBC\xAF\x27\x1C";
constexpr std::size_t kSevenZipHeaderBytes = 32;
constexpr std::size_t kSevenZipStartCrc = 8;
constexpr std::size_t kSevenZipNextOffset = 12;
constexpr std::size_t kSevenZipNextSize = 20;
constexpr std::size_t kSevenZipNextCrc = 28;

// CRC-32 of count bytes from pos.
std::optional<std::uint32_t> crcOf(FindBytes &in, std::uint64_t pos, std::uint64_t count) {
  uLong crc = crc32(0L, nullptr, 0);
  while (count > 0) {
    const Bytes s = in.some(pos);
    if (s.empty()) {
      return std::nullopt;
    }
    const auto n = static_cast<uInt>(std::min<std::uint64_t>(s.size(), count));
    crc = crc32(crc, s.data(), n);
    pos += n;
    count -= n;
  }
  return static_cast<std::uint32_t>(crc);
}

// --- RTF ---
constexpr std::string_view kRtfHeader = "{\\rtf";
constexpr std::size_t kMaxControlWord = 32;

} // namespace

std::optional<std::uint64_t> pdfEnd(FindBytes &in) {
  if (!in.has(0, kPdfHeader)) {
    return std::nullopt;
  }
  std::uint64_t from = kPdfHeader.size();
  while (const std::optional<std::uint64_t> eof = in.find(from, kPdfEof)) {
    if (!closesRevision(in, *eof)) {
      from = *eof + kPdfEof.size(); // "%%EOF" inside a stream, or a revision of another file
      continue;
    }
    const std::uint64_t end = afterLineEnd(in, *eof + kPdfEof.size());
    // An incremental update appended to this revision continues the file up to its own %%EOF.
    std::uint64_t next = end;
    for (std::size_t gap = 0; gap < kMaxGap; ++gap, ++next) {
      const std::optional<std::uint8_t> c = in.byte(next);
      if (!c || !isPdfSpace(*c) || *c == 0) {
        break;
      }
    }
    if (!startsSection(in.exactly(next, static_cast<std::size_t>(std::min<std::uint64_t>(
                                            kObjectHeaderBytes, in.limit() - next))))) {
      return end;
    }
    from = next;
  }
  return std::nullopt; // no end, or an update cut short
}

std::optional<std::uint64_t> zipEnd(FindBytes &in) {
  const Bytes first = in.exactly(0, 4);
  if (first.empty() || le32(first, 0) != kLocalHeader) {
    return std::nullopt;
  }
  std::uint64_t pos = 0;
  std::optional<std::uint64_t> directoryStart;
  std::optional<std::uint64_t> recordsStart; // where the records after the directory begin
  std::optional<std::uint64_t> zip64Offset;
  std::optional<std::uint64_t> zip64Entries;
  std::uint64_t centralEntries = 0;
  while (true) {
    const Bytes sigBytes = in.exactly(pos, 4);
    if (sigBytes.empty()) {
      return std::nullopt;
    }
    const std::uint32_t sig = le32(sigBytes, 0);
    std::optional<std::uint64_t> next;
    if (sig == kLocalHeader && !directoryStart && !recordsStart) {
      next = skipLocalEntry(in, pos);
    } else if (sig == kCentralHeader && !recordsStart) {
      const Bytes h = in.exactly(pos, kCentralHeaderBytes);
      if (h.empty()) {
        return std::nullopt;
      }
      directoryStart = directoryStart.value_or(pos);
      ++centralEntries;
      next = pos + kCentralHeaderBytes + le16(h, kCentralNameLength) +
             le16(h, kCentralExtraLength) + le16(h, kCentralCommentLength);
    } else if (sig == kDigitalSignature && directoryStart && !recordsStart) {
      const Bytes h = in.exactly(pos, 6);
      next = h.empty() ? std::nullopt : std::optional<std::uint64_t>(pos + 6 + le16(h, 4));
    } else if (sig == kZip64EndRecord) {
      const Bytes h = in.exactly(pos, kZip64EndBytes);
      if (h.empty()) {
        return std::nullopt;
      }
      recordsStart = recordsStart.value_or(pos);
      zip64Offset = le64(h, kZip64EndOffset);
      zip64Entries = le64(h, kZip64EndEntries);
      next = addOffset(pos + 12, le64(h, kZip64EndSize));
    } else if (sig == kZip64Locator) {
      recordsStart = recordsStart.value_or(pos);
      next = pos + kZip64LocatorBytes;
    } else if (sig == kEndRecord) {
      const Bytes h = in.exactly(pos, kEndRecordBytes);
      if (h.empty()) {
        return std::nullopt;
      }
      // The record must point at the directory that was walked: an offset before the start,
      // or anywhere else, means these bytes are not one archive from this start.
      const std::uint64_t start = directoryStart.value_or(recordsStart.value_or(pos));
      const std::uint32_t offset = le32(h, kEndDirectoryOffset);
      const std::uint16_t entries = le16(h, kEndTotalEntries);
      const std::uint64_t statedOffset =
          offset == kZip64Marker ? zip64Offset.value_or(~0ULL) : offset;
      const std::uint64_t statedEntries =
          entries == 0xFFFF ? zip64Entries.value_or(~0ULL) : entries;
      if (statedOffset != start || statedEntries != centralEntries) {
        return std::nullopt;
      }
      const std::uint64_t end = pos + kEndRecordBytes + le16(h, kEndCommentLength);
      return end <= in.limit() ? std::optional<std::uint64_t>(end) : std::nullopt;
    }
    if (!next || *next <= pos) {
      return std::nullopt;
    }
    pos = *next;
  }
}

std::optional<std::uint64_t> sevenZipEnd(FindBytes &in) {
  const Bytes h = in.exactly(0, kSevenZipHeaderBytes);
  if (h.empty() || !hasBytes(h, 0, kSevenZipSignature) || h[6] != 0) {
    return std::nullopt;
  }
  const uLong startCrc = crc32(crc32(0L, nullptr, 0), h.data() + kSevenZipNextOffset,
                               static_cast<uInt>(kSevenZipHeaderBytes - kSevenZipNextOffset));
  if (static_cast<std::uint32_t>(startCrc) != le32(h, kSevenZipStartCrc)) {
    return std::nullopt;
  }
  const std::uint64_t offset = le64(h, kSevenZipNextOffset);
  const std::uint64_t size = le64(h, kSevenZipNextSize);
  const std::uint32_t crc = le32(h, kSevenZipNextCrc);
  const std::optional<std::uint64_t> headerStart = addOffset(kSevenZipHeaderBytes, offset);
  const std::optional<std::uint64_t> end =
      headerStart ? addOffset(*headerStart, size) : std::nullopt;
  if (!end || *end > in.limit()) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> stored = crcOf(in, *headerStart, size);
  return stored == crc ? end : std::nullopt;
}

std::optional<std::uint64_t> rtfEnd(FindBytes &in) {
  if (!in.has(0, kRtfHeader)) {
    return std::nullopt;
  }
  constexpr std::size_t kLook = kMaxControlWord + 16;
  std::uint64_t depth = 0;
  std::uint64_t pos = 0;
  while (true) {
    const Bytes s = in.some(pos, kLook);
    if (s.empty()) {
      return std::nullopt;
    }
    const bool last = pos + s.size() >= in.limit();
    std::size_t i = 0;
    std::optional<std::uint64_t> jump;
    // Whole tokens are taken from s; a control word that might run past its end is read again
    // from the next look.
    while (i < s.size() && !jump) {
      const std::uint8_t c = s[i];
      if (c == '{') {
        ++depth;
        ++i;
      } else if (c == '}') {
        if (depth == 0) {
          return std::nullopt;
        }
        ++i;
        if (--depth == 0) {
          return afterLineEnd(in, pos + i);
        }
      } else if (c == '\\') {
        if (!last && s.size() - i < kLook) {
          break;
        }
        std::size_t j = i + 1;
        if (j >= s.size()) {
          return std::nullopt;
        }
        if (std::isalpha(s[j]) == 0) {
          i = j + 1 + (s[j] == '\'' ? 2 : 0); // a control symbol, or a character in hex
          continue;
        }
        const std::size_t wordStart = j;
        while (j < s.size() && std::isalpha(s[j]) != 0 && j - wordStart < kMaxControlWord) {
          ++j;
        }
        const std::string_view word(reinterpret_cast<const char *>(s.data()) + wordStart,
                                    j - wordStart);
        std::uint64_t parameter = 0;
        if (j < s.size() && s[j] == '-') {
          ++j;
        }
        for (std::size_t digits = 0; j < s.size() && std::isdigit(s[j]) != 0 && digits < 10;
             ++j, ++digits) {
          parameter = parameter * 10 + (s[j] - '0');
        }
        if (j < s.size() && s[j] == ' ') {
          ++j;
        }
        if (word == "bin") { // that many bytes of binary data follow
          jump = addOffset(pos + j, parameter);
          if (!jump || *jump > in.limit()) {
            return std::nullopt;
          }
        }
        i = j;
      } else if (c < 0x20 && c != '\r' && c != '\n' && c != '\t' && c != '\f') {
        return std::nullopt; // not text
      } else {
        ++i;
      }
    }
    if (jump) {
      pos = *jump;
    } else if (i == 0) {
      return std::nullopt;
    } else {
      pos += i;
    }
  }
}

} // namespace quillon
