// The preview classifier: image signatures, text encodings, the hex dump and truncation.
#include "browse/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillon {
namespace {

using namespace std::string_view_literals;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

struct Case {
  const char *name;
  std::string_view bytes;
  std::uint64_t fileSize; // 0: the bytes are the whole file
  PreviewKind kind;
  const char *encoding;
  std::string_view text; // checked for Text only
};

const Case kCases[] = {
    {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, 0, PreviewKind::Image, "", ""},
    {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"sv, 0, PreviewKind::Image, "", ""},
    {"svg after an XML declaration", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<svg width=\"4\"/>"sv, 0,
     PreviewKind::Image, "", ""},
    // "BM" alone is no bitmap: without a DIB header size this is text.
    {"text starting with BM", "BMW owners' manual, 3rd edition\n"sv, 0, PreviewKind::Text, "UTF-8",
     "BMW owners' manual, 3rd edition\n"},
    {"utf-8 with accents", "Caf\xC3\xA9 cr\xC3\xA8me\r\n\tbr\xC3\xBBl\xC3\xA9\x65\n"sv, 0,
     PreviewKind::Text, "UTF-8", "Caf\xC3\xA9 cr\xC3\xA8me\r\n\tbr\xC3\xBBl\xC3\xA9\x65\n"},
    {"utf-8 bom", "\xEF\xBB\xBFna\xC3\xAFve"sv, 0, PreviewKind::Text, "UTF-8", "na\xC3\xAFve"},
    {"utf-16le bom", "\xFF\xFEH\0\xE9\0\xAC\x20"sv, 0, PreviewKind::Text, "UTF-16LE",
     "H\xC3\xA9\xE2\x82\xAC"},
    {"utf-16le without bom", "H\0i\0 \0t\0h\0e\0r\0\xE9\0\n\0"sv, 0, PreviewKind::Text, "UTF-16LE",
     "Hi ther\xC3\xA9\n"},
    {"utf-16be bom", "\xFE\xFF\0H\0i"sv, 0, PreviewKind::Text, "UTF-16BE", "Hi"},
    {"utf-16be without bom", "\0O\0K\0!"sv, 0, PreviewKind::Text, "UTF-16BE", "OK!"},
    {"windows-1252", "Caf\xE9 \x80 5\n"sv, 0, PreviewKind::Text, "Windows-1252",
     "Caf\xC3\xA9 \xE2\x82\xAC 5\n"},
    // A sequence cut by the end of a shortened read is still UTF-8; at the real end of the
    // file the same bytes are not UTF-8.
    {"utf-8 cut by the read", "Caf\xC3\xA9 \xE2\x82"sv, 100, PreviewKind::Text, "UTF-8",
     "Caf\xC3\xA9 "},
    {"utf-8 cut at the file's end", "Caf\xC3\xA9 \xE2\x82"sv, 0, PreviewKind::Text, "Windows-1252",
     "Caf\xC3\x83\xC2\xA9 \xC3\xA2\xE2\x80\x9A"},
    {"utf-16 pair cut by the read", "\xFF\xFEO\0K\0\x3D\xD8"sv, 100, PreviewKind::Text, "UTF-16LE",
     "OK"},
 // A recovered text padded with zeros to its cluster's end stays text.
    {"text padded with zeros", "notes\n\0\0\0\0\0\0"sv, 0, PreviewKind::Text, "UTF-8", "notes\n"},
    {"binary with nuls", "\x7F\x45LF\x02\x01\x01\0\0\0\0\0"sv, 0, PreviewKind::Hex, "", ""},
    {"utf-16 bom then binary", "\xFF\xFE\0\0\x01\x02"sv, 0, PreviewKind::Hex, "", ""},
    {"many control characters", "ab\x01\x02\x1B\x7F cd"sv, 0, PreviewKind::Hex, "", ""},
    {"empty", ""sv, 0, PreviewKind::Empty, "", ""},
};

TEST(Preview, ClassifiesByContent) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = bytesOf(c.bytes);
    const PreviewContent p = classifyPreview(bytes, c.fileSize ? c.fileSize : bytes.size());
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.encoding, c.encoding);
    if (c.kind == PreviewKind::Text) {
      EXPECT_EQ(p.text, c.text);
    }
    if (c.kind == PreviewKind::Hex) {
      EXPECT_EQ(p.text, hexDump(bytes));
    }
  }
}

TEST(Preview, HexDumpMatchesTheClassicLayout) {
  const std::vector<std::uint8_t> bytes = bytesOf("ABCDEFGHIJKLMNOP\0\x01\xFFZ"sv);
  EXPECT_EQ(hexDump(bytes),
            "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            "00000010  00 01 ff 5a                                       |...Z|");
  EXPECT_EQ(hexDump({}), "");
}

TEST(Preview, MarksWhatIsLeftOut) {
  const std::vector<std::uint8_t> text = bytesOf("plain text\n");
  EXPECT_FALSE(classifyPreview(text, text.size()).truncated);
  EXPECT_TRUE(classifyPreview(text, text.size() + 1).truncated);

  // The hex view shows the first 4 KiB only, however much was read.
  std::vector<std::uint8_t> binary(kHexPreviewBytes + 1, 0);
  PreviewContent p = classifyPreview(binary, binary.size());
  EXPECT_EQ(p.kind, PreviewKind::Hex);
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.text, hexDump(std::span(binary).first(kHexPreviewBytes)));
  binary.resize(kHexPreviewBytes);
  EXPECT_FALSE(classifyPreview(binary, binary.size()).truncated);

  const std::vector<std::uint8_t> png = bytesOf("\x89PNG\r\n\x1A\n"sv);
  EXPECT_TRUE(classifyPreview(png, kPreviewLimit * 2).truncated);
}

TEST(Preview, DataFallbackIgnoresImageSignatures) {
  const std::vector<std::uint8_t> svg = bytesOf("<svg><circle r=\"1\"/></svg>"sv);
  EXPECT_TRUE(looksLikeImage(svg));
  const PreviewContent p = classifyPreviewAsData(svg, svg.size());
  EXPECT_EQ(p.kind, PreviewKind::Text);
  EXPECT_EQ(p.text, "<svg><circle r=\"1\"/></svg>");
}

} // namespace
} // namespace quillon
