// The preview of a file on the scan page, without widgets: whether the first bytes of a file are
// shown as an image, as text (and in which encoding) or as a hex dump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quillon {

inline constexpr std::size_t kPreviewLimit = 4u << 20; // bytes read for a preview
inline constexpr std::size_t kHexPreviewBytes = 4096;
// Text may hold at most this share of control characters (tab, CR, LF and form feed aside).
inline constexpr std::size_t kMaxControlPercent = 5;

enum class PreviewKind { Image, Text, Hex, Empty };

struct PreviewContent {
  PreviewKind kind = PreviewKind::Empty;
  // Text: the file's text as UTF-8; Hex: the hex dump of the first kHexPreviewBytes bytes.
  std::string text;
  // Text: "UTF-8", "UTF-16LE", "UTF-16BE" or "Windows-1252", as detected.
  std::string encoding;
  // The file is longer than what is shown.
  bool truncated = false;
};

// Decides how the first bytes of a file (at most kPreviewLimit; fileSize is the whole file's
// size) are shown:
// - Image when they start with the signature of a format the GUI decodes (PNG, JPEG, GIF, BMP,
//   WebP, ICO, TIFF, SVG). The caller decodes the bytes itself.
// - Text when they read as text: a UTF-8 byte-order mark, or valid UTF-8; UTF-16 with a
//   byte-order mark, or without one when every other byte is NUL; else Windows-1252. Text has
//   no NUL characters and at most kMaxControlPercent % other control characters (tab, CR, LF
//   and form feed are not counted). A UTF-8 sequence cut by the end of a shortened read counts
//   as UTF-8 and is left out of the text.
// - Hex otherwise: hexDump of the first kHexPreviewBytes bytes.
// - Empty when bytes is empty.
[[nodiscard]] PreviewContent classifyPreview(std::span<const std::uint8_t> bytes,
                                             std::uint64_t fileSize);

// classifyPreview without the image signatures: Text or Hex (Empty when bytes is empty). The
// GUI falls back to it when an image does not decode, so a damaged SVG still shows as text.
[[nodiscard]] PreviewContent classifyPreviewAsData(std::span<const std::uint8_t> bytes,
                                                   std::uint64_t fileSize);

// True when the bytes start with the signature of one of the image formats above.
[[nodiscard]] bool looksLikeImage(std::span<const std::uint8_t> bytes);

// The classic dump, 16 bytes a line, without a newline after the last line:
// "00000000  89 50 4e 47 0d 0a 1a 0a  00 00 00 0d 49 48 44 52  |.PNG........IHDR|"
[[nodiscard]] std::string hexDump(std::span<const std::uint8_t> bytes);

} // namespace quillon
