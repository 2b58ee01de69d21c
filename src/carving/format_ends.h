// Exact ends of found files. A find's start is known from its signature; where the find's type
// names a format whose structure tells where a file ends (markers to EOI, chunks to IEND, the
// end-of-central-directory record, a stated size, ...), its bytes are walked by that structure
// and the file's exact size comes out. The walk never reads past a limit (the rule's size and
// the end of the volume) and fails on anything the format does not allow, so a file that was
// cut short, or bytes that only start like a file, are not given an end.
//
// Files: find_bytes.cpp (FindBytes), format_ends.cpp (which format a rule names, dispatch),
// format_ends_images.cpp (JPEG, PNG, GIF, BMP), format_ends_documents.cpp (PDF, ZIP, 7z, RTF),
// format_ends_media.cpp (RIFF, MP3, ISO media, Ogg, Matroska, ASF).
#pragma once

#include "core/byte_order.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillon {

// The bytes of one find from its start, up to a limit, read a block at a time. Offsets count
// from the find's start. The first block is small and each next one twice as large, so bytes
// that only start like a file cost little. Reads may be charged to a budget shared by a run, so
// that a volume of hostile finds costs a bounded amount of reading; once it is spent nothing
// more is read.
class FindBytes {
public:
  // Fills out with the bytes at the volume offset; false when some could not be read.
  using Reader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
  static constexpr std::size_t kBlockBytes = 256 * 1024;
  static constexpr std::size_t kFirstBlockBytes = 4096;

  // buffer, when given, holds the blocks (a run reuses one for all its finds).
  FindBytes(Reader read, std::uint64_t start, std::uint64_t limit, std::uint64_t *budget = nullptr,
            std::vector<std::uint8_t> *buffer = nullptr);

  [[nodiscard]] std::uint64_t limit() const { return limit_; }
  // Exactly n bytes at offset (n at most kBlockBytes); empty when they run past the limit or
  // the budget is spent.
  [[nodiscard]] Bytes exactly(std::uint64_t offset, std::size_t n);
  // The bytes from offset on that one read holds: at least min(atLeast, what is left before
  // the limit), at most a block; empty at the limit or when the budget is spent.
  [[nodiscard]] Bytes some(std::uint64_t offset, std::size_t atLeast = 1);
  // One byte, or nullopt past the limit.
  [[nodiscard]] std::optional<std::uint8_t> byte(std::uint64_t offset);
  // Whether the bytes at offset spell text.
  [[nodiscard]] bool has(std::uint64_t offset, std::string_view text);
  // Where text first starts at or after from, lying wholly before end (and the limit).
  [[nodiscard]] std::optional<std::uint64_t> find(std::uint64_t from, std::string_view text,
                                                  std::uint64_t end = UINT64_MAX);
  // True once a read was refused because the budget was spent.
  [[nodiscard]] bool spent() const { return spent_; }

private:
  // Reads the block at offset, at least need bytes of it (fewer only at the limit).
  bool load(std::uint64_t offset, std::size_t need);

  Reader read_;
  std::uint64_t start_;
  std::uint64_t limit_;
  std::uint64_t *budget_;
  bool spent_ = false;
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t> &block_;
  std::size_t nextBlock_ = kFirstBlockBytes;
  std::uint64_t blockStart_ = 0;
  std::size_t blockLength_ = 0;
};

// The formats whose ends are known.
enum class FileFormat {
  Unknown,
  Jpeg,
  Png,
  Gif,
  Bmp,
  Pdf,
  Zip,
  SevenZip,
  Rtf,
  Riff,
  Mp3,
  IsoMedia, // MP4, QuickTime, M4A, HEIC, 3GP
  Ogg,
  Matroska,
  Asf,
};

// The format an extension ("jpg", "docx", ...) or a category name ("JPEG") stands for, in any
// case; Unknown for any other name.
[[nodiscard]] FileFormat formatOfName(std::string_view name);

// The exact size of the file of the format that starts at offset 0 of bytes, or nullopt when
// its structure does not hold together up to its end within the limit.
[[nodiscard]] std::optional<std::uint64_t> formatEnd(FileFormat format, FindBytes &bytes);

// The walks of each format (format_ends_*.cpp).
[[nodiscard]] std::optional<std::uint64_t> jpegEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> pngEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> gifEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> bmpEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> pdfEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> zipEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> sevenZipEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> rtfEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> riffEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> mp3End(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> isoMediaEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> oggEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> matroskaEnd(FindBytes &in);
[[nodiscard]] std::optional<std::uint64_t> asfEnd(FindBytes &in);

// a + b, or nullopt when it overflows; length fields read from a find go through it.
[[nodiscard]] constexpr std::optional<std::uint64_t> addOffset(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? std::nullopt : std::optional<std::uint64_t>(a + b);
}

} // namespace quillon
