// How a file's first bytes are previewed: image signatures, text encodings, the hex dump.
#include "browse/preview.h"

#include "core/byte_order.h"
#include "core/text_convert.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace quillon {
namespace {

using namespace std::string_view_literals;

// BMP: "BM", then the file header; the DIB header that follows starts with its own size, one of
// a few known values. Checking it keeps text that starts with "BM" from passing as an image.
constexpr std::size_t kBmpDibSizeOffset = 14;
constexpr std::array<std::uint32_t, 8> kBmpDibSizes = {12, 16, 40, 52, 56, 64, 108, 124};
// ICO: reserved 0, type 1, then the number of images.
constexpr std::size_t kIcoCountOffset = 4;
// WebP: a RIFF container whose form type follows the chunk size.
constexpr std::size_t kWebpFormOffset = 8;
// An SVG's root element is looked for this far into the file, past an XML declaration, comments
// and a document type.
constexpr std::size_t kSvgSearchBytes = 4096;

bool looksLikeSvg(Bytes bytes) {
  std::string_view s(reinterpret_cast<const char *>(bytes.data()),
                     std::min(bytes.size(), kSvgSearchBytes));
  if (s.starts_with("\xEF\xBB\xBF"sv)) {
    s.remove_prefix(3);
  }
  const std::size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) {
    return false;
  }
  s.remove_prefix(start);
  if (s.starts_with("<svg"sv)) {
    return true;
  }
  return (s.starts_with("<?xml"sv) || s.starts_with("<!"sv)) &&
         s.find("<svg"sv) != std::string_view::npos;
}

// Tab, line feed, form feed and carriage return are the control characters of ordinary text.
constexpr bool isControl(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F;
}

constexpr bool fewControls(std::size_t controls, std::size_t characters) {
  return controls * 100 <= characters * kMaxControlPercent;
}

std::string_view asChars(Bytes bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// The length of a UTF-8 sequence that the end of s cuts short (0 when the last sequence is
// complete or is no sequence start at all).
std::size_t cutUtf8Tail(std::string_view s) {
  std::size_t continuation = 0;
  while (continuation < 3 && continuation < s.size() &&
         (static_cast<unsigned char>(s[s.size() - 1 - continuation]) & 0xC0) == 0x80) {
    ++continuation;
  }
  if (continuation == s.size()) {
    return 0;
  }
  const auto lead = static_cast<unsigned char>(s[s.size() - 1 - continuation]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  }
  return length > continuation + 1 ? continuation + 1 : 0;
}

// UTF-8 text without NUL and with few control characters. With a byte-order mark the bytes are
// UTF-8 by declaration, and malformed bytes show as U+FFFD; without one they must be valid.
std::optional<std::string> asUtf8(std::string_view s, bool cut, bool declared) {
  if (cut) {
    s.remove_suffix(cutUtf8Tail(s));
  }
  if (!declared && !isValidUtf8(s)) {
    return std::nullopt;
  }
  std::size_t characters = 0;
  std::size_t controls = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) {
      return std::nullopt;
    }
    characters += (b & 0xC0) != 0x80 ? 1 : 0;
    controls += isControl(b) ? 1 : 0;
  }
  if (!fewControls(controls, characters)) {
    return std::nullopt;
  }
  if (isValidUtf8(s)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (const char32_t cp : utf8ToUtf32(s)) {
    appendUtf8(out, cp);
  }
  return out;
}

// UTF-16 text without NUL units and with few control characters.
std::optional<std::string> asUtf16(Bytes bytes, bool bigEndian, bool cut) {
  std::size_t units = bytes.size() / 2;
  std::size_t controls = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = bigEndian ? be16(bytes, 2 * i) : le16(bytes, 2 * i);
    if (u == 0) {
      return std::nullopt;
    }
    controls += isControl(u) ? 1 : 0;
  }
  if (!fewControls(controls, units)) {
    return std::nullopt;
  }
  // A surrogate pair cut by the end of the read is left out rather than shown as U+FFFD.
  if (cut && units > 0) {
    const char16_t last = bigEndian ? be16(bytes, 2 * units - 2) : le16(bytes, 2 * units - 2);
    units -= last >= 0xD800 && last <= 0xDBFF ? 1 : 0;
  }
  const Bytes body = bytes.first(2 * units);
  return bigEndian ? utf16beToUtf8(body) : utf16leToUtf8(body);
}

// UTF-16 without a byte-order mark is recognised in text that is mostly ASCII or Latin-1: nearly
// every high byte is NUL while the low bytes are not.
constexpr std::size_t kUtf16ZeroHighPercent = 90;

std::optional<bool> utf16WithoutMarkIsBigEndian(Bytes bytes) {
  const std::size_t units = bytes.size() / 2;
  if (units == 0) {
    return std::nullopt;
  }
  std::size_t zeroEven = 0;
  std::size_t zeroOdd = 0;
  for (std::size_t i = 0; i < units; ++i) {
    zeroEven += bytes[2 * i] == 0 ? 1 : 0;
    zeroOdd += bytes[2 * i + 1] == 0 ? 1 : 0;
  }
  const auto mostly = [units](std::size_t n) { return n * 100 >= units * kUtf16ZeroHighPercent; };
  const auto rarely = [units](std::size_t n) {
    return n * 100 <= units * (100 - kUtf16ZeroHighPercent);
  };
  if (mostly(zeroOdd) && rarely(zeroEven)) {
    return false;
  }
  if (mostly(zeroEven) && rarely(zeroOdd)) {
    return true;
  }
  return std::nullopt;
}

// The five bytes that Windows-1252 leaves undefined count as control characters.
constexpr bool isWindows1252Control(std::uint8_t b) {
  return isControl(b) || b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

std::optional<std::string> asWindows1252(Bytes bytes) {
  std::size_t controls = 0;
  for (const std::uint8_t b : bytes) {
    if (b == 0) {
      return std::nullopt;
    }
    controls += isWindows1252Control(b) ? 1 : 0;
  }
  if (!fewControls(controls, bytes.size())) {
    return std::nullopt;
  }
  return windows1252ToUtf8(asChars(bytes));
}

PreviewContent textContent(std::string text, const char *encoding, bool truncated) {
  PreviewContent c;
  c.kind = PreviewKind::Text;
  c.text = std::move(text);
  c.encoding = encoding;
  c.truncated = truncated;
  return c;
}

} // namespace

bool looksLikeImage(Bytes bytes) {
  if (hasBytes(bytes, 0, "\x89PNG\r\n\x1A\n"sv) || hasBytes(bytes, 0, "\xFF\xD8\xFF"sv) ||
      hasBytes(bytes, 0, "GIF87a"sv) || hasBytes(bytes, 0, "GIF89a"sv) ||
      hasBytes(bytes, 0, "II*\0"sv) || hasBytes(bytes, 0, "MM\0*"sv)) {
    return true;
  }
  if (hasBytes(bytes, 0, "BM"sv) && bytes.size() >= kBmpDibSizeOffset + 4 &&
      std::ranges::find(kBmpDibSizes, le32(bytes, kBmpDibSizeOffset)) != kBmpDibSizes.end()) {
    return true;
  }
  if (hasBytes(bytes, 0, "RIFF"sv) && hasBytes(bytes, kWebpFormOffset, "WEBP"sv)) {
    return true;
  }
  if (hasBytes(bytes, 0, "\0\0\1\0"sv) && le16(bytes, kIcoCountOffset) != 0) {
    return true;
  }
  return looksLikeSvg(bytes);
}

// A recovered or carved file often ends in zeros up to the end of its last cluster; a text
// file stays text without them.
static Bytes withoutZeroPadding(Bytes bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == 0) {
    --end;
  }
  return end == 0 ? bytes : bytes.first(end);
}

PreviewContent classifyPreviewAsData(Bytes bytes, std::uint64_t fileSize) {
  PreviewContent c;
  if (bytes.empty()) {
    return c;
  }
  const bool truncated = fileSize > bytes.size();
  if (hasBytes(bytes, 0, "\xEF\xBB\xBF"sv)) {
    if (auto text = asUtf8(asChars(bytes.subspan(3)), truncated, true)) {
      return textContent(std::move(*text), "UTF-8", truncated);
    }
  } else if (hasBytes(bytes, 0, "\xFF\xFE"sv) || hasBytes(bytes, 0, "\xFE\xFF"sv)) {
    const bool bigEndian = bytes[0] == 0xFE;
    if (auto text = asUtf16(bytes.subspan(2), bigEndian, truncated)) {
      return textContent(std::move(*text), bigEndian ? "UTF-16BE" : "UTF-16LE", truncated);
    }
  } else if (const auto bigEndian = utf16WithoutMarkIsBigEndian(bytes)) {
    if (auto text = asUtf16(bytes, *bigEndian, truncated)) {
      return textContent(std::move(*text), *bigEndian ? "UTF-16BE" : "UTF-16LE", truncated);
    }
  } else if (auto text = asUtf8(asChars(withoutZeroPadding(bytes)), truncated, false)) {
    return textContent(std::move(*text), "UTF-8", truncated);
  } else if (auto latin = asWindows1252(withoutZeroPadding(bytes))) {
    return textContent(std::move(*latin), "Windows-1252", truncated);
  }
  const std::size_t shown = std::min(bytes.size(), kHexPreviewBytes);
  c.kind = PreviewKind::Hex;
  c.text = hexDump(bytes.first(shown));
  c.truncated = fileSize > shown;
  return c;
}

PreviewContent classifyPreview(Bytes bytes, std::uint64_t fileSize) {
  if (!bytes.empty() && looksLikeImage(bytes)) {
    PreviewContent c;
    c.kind = PreviewKind::Image;
    c.truncated = fileSize > bytes.size();
    return c;
  }
  return classifyPreviewAsData(bytes, fileSize);
}

std::string hexDump(Bytes bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  constexpr std::size_t kPerLine = 16;
  std::string out;
  out.reserve((bytes.size() / kPerLine + 1) * 80);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPerLine) {
    if (offset != 0) {
      out.push_back('\n');
    }
    for (int shift = 28; shift >= 0; shift -= 4) {
      out.push_back(kDigits[(offset >> shift) & 0xF]);
    }
    out += "  ";
    std::string ascii;
    for (std::size_t i = 0; i < kPerLine; ++i) {
      if (i == kPerLine / 2) {
        out.push_back(' ');
      }
      if (offset + i >= bytes.size()) {
        out += "   ";
        continue;
      }
      const std::uint8_t b = bytes[offset + i];
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xF]);
      out.push_back(' ');
      ascii.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    }
    out += " |";
    out += ascii;
    out.push_back('|');
  }
  return out;
}

} // namespace quillon
