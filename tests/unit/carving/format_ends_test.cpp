// Exact ends, format by format: a file followed by random bytes ends where it ends, large files
// across the walk's read blocks too; a file cut short is not given an end; the features that
// fool a search for an end marker (an EXIF thumbnail, an incremental update, a comment after
// the end record, restart markers) are walked through; and hostile length fields end the walk
// after reading next to nothing.
#include "carving/format_ends.h"
#include "format_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quillon {
namespace {

using test::ByteVector;
using test::randomBytes;

// A volume held in memory that reads as zeros past its bytes up to any size, and counts what
// is read.
struct Volume {
  ByteVector bytes;
  std::uint64_t read = 0;

  std::optional<std::uint64_t> end(FileFormat format, std::uint64_t limit = 0) {
    FindBytes in(
        [this](std::uint64_t offset, std::span<std::uint8_t> out) {
          read += out.size();
          std::fill(out.begin(), out.end(), std::uint8_t{0});
          if (offset < bytes.size()) {
            const std::size_t n =
                std::min<std::size_t>(out.size(), bytes.size() - static_cast<std::size_t>(offset));
            std::memcpy(out.data(), bytes.data() + offset, n);
          }
          return true;
        },
        0, limit != 0 ? limit : bytes.size());
    return formatEnd(format, in);
  }
};

ByteVector followedByRandom(ByteVector file, std::size_t keep, std::uint32_t seed = 99) {
  file.resize(keep);
  const ByteVector tail = randomBytes(70'000, seed);
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

struct FormatCase {
  const char *name;
  FileFormat format;
  ByteVector file;
  // Whether a cut is seen even when random bytes follow it (not for formats whose data can be
  // anything up to a stated size: a cut inside it is only seen at the limit).
  bool cutSeenInRandomBytes = true;
};

std::vector<FormatCase> formatCases() {
  using namespace test;
  std::vector<FormatCase> cases = {
      {"jpeg", FileFormat::Jpeg, jpegFile()},
      {"jpeg with restart markers", FileFormat::Jpeg, jpegFile(true)},
      {"jpeg across read blocks", FileFormat::Jpeg, jpegFile(true, {}, 700'000)},
      {"png", FileFormat::Png, pngFile()},
      {"png across read blocks", FileFormat::Png, pngFile(6000)},
      {"gif", FileFormat::Gif, gifFile()},
      {"bmp", FileFormat::Bmp, bmpFile(), false},
      {"pdf", FileFormat::Pdf, pdfFile()},
      {"zip", FileFormat::Zip, zipFile({{"a.txt", randomBytes(3000, 1)}, {"b", {}}})},
      {"zip with descriptors", FileFormat::Zip,
       zipFile({{"a.bin", randomBytes(2000, 2), true}, {"b.bin", randomBytes(300'000, 4), true}})},
      {"7z", FileFormat::SevenZip, sevenZipFile()},
      {"rtf", FileFormat::Rtf, rtfFile()},
      {"wav", FileFormat::Riff, wavFile(), false},
      {"wav without its pad byte", FileFormat::Riff, wavFile(3001, false), false},
      {"mp3", FileFormat::Mp3, mp3File(), false},
      {"mp4", FileFormat::IsoMedia, mp4File()},
      {"ogg", FileFormat::Ogg, oggFile()},
      {"mkv", FileFormat::Matroska, mkvFile()},
      {"asf", FileFormat::Asf, asfFile(), false},
  };
  return cases;
}

TEST(FormatEnds, AFileInRandomBytesEndsWhereItEnds) {
  for (const FormatCase &c : formatCases()) {
    Volume v{followedByRandom(c.file, c.file.size())};
    EXPECT_EQ(v.end(c.format), c.file.size()) << c.name;
  }
}

TEST(FormatEnds, AFileCutShortHasNoEnd) {
  for (const FormatCase &c : formatCases()) {
    const std::size_t cut = c.file.size() * 3 / 5;
    // Cut by the end of the volume: the walk reaches the limit.
    Volume atLimit{ByteVector(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(cut))};
    EXPECT_EQ(atLimit.end(c.format), std::nullopt) << c.name << " cut at the limit";
    // Cut and followed by other bytes, as on a volume where the rest was overwritten.
    if (c.cutSeenInRandomBytes) {
      Volume overwritten{followedByRandom(c.file, cut)};
      EXPECT_EQ(overwritten.end(c.format), std::nullopt) << c.name << " cut in random bytes";
    }
  }
}

TEST(FormatEnds, WhatLooksLikeAnEndInsideTheFileIsWalkedThrough) {
  using namespace test;
  struct Case {
    const char *name;
    FileFormat format;
    ByteVector file;
  };
  const ByteVector thumbnail = jpegFile(false, {}, 400);
  ByteVector updated = pdfFile(true);
  const std::vector<Case> cases = {
      {"jpeg with an EXIF thumbnail", FileFormat::Jpeg, jpegFile(false, thumbnail)},
      {"pdf with an incremental update", FileFormat::Pdf, pdfFile(true)},
      {"zip with a comment", FileFormat::Zip,
       zipFile({{"x", randomBytes(100, 9)}}, "a comment that holds PK\x05\x06 too")},
  };
  for (const Case &c : cases) {
    Volume v{followedByRandom(c.file, c.file.size())};
    EXPECT_EQ(v.end(c.format), c.file.size()) << c.name;
  }
  // The update makes the file longer than its first revision, which also ends in %%EOF.
  EXPECT_GT(pdfFile(true).size(), pdfFile(false).size() + 50);
}

TEST(FormatEnds, AFileEndsBeforeTheNextOneOfItsKind) {
  using namespace test;
  struct Case {
    const char *name;
    FileFormat format;
    ByteVector file;
  };
  const std::vector<Case> cases = {
      {"pdf", FileFormat::Pdf, pdfFile()},
      {"mp4", FileFormat::IsoMedia, mp4File()},
      {"zip", FileFormat::Zip, zipFile({{"x", randomBytes(100, 9)}})},
  };
  for (const Case &c : cases) {
    Volume v{c.file};
    v.bytes.insert(v.bytes.end(), c.file.begin(), c.file.end());
    EXPECT_EQ(v.end(c.format), c.file.size()) << c.name;
  }
}

TEST(FormatEnds, BrokenStructureHasNoEnd) {
  using namespace test;
  struct Case {
    const char *name;
    FileFormat format;
    ByteVector file;
    std::size_t at; // the byte changed
  };
  const ByteVector png = pngFile();
  const ByteVector restarts = jpegFile(true);
  // The second restart marker of the scan: RST1 changed to RST5 breaks the cycle.
  std::size_t secondRestart = 0;
  for (std::size_t i = 0, seen = 0; i + 1 < restarts.size(); ++i) {
    if (restarts[i] == 0xFF && restarts[i + 1] == 0xD1 && ++seen == 1) {
      secondRestart = i + 1;
    }
  }
  const std::vector<Case> cases = {
      {"png with a damaged chunk", FileFormat::Png, png, png.size() / 2},
      {"jpeg with restarts out of order", FileFormat::Jpeg, restarts, secondRestart},
      {"gif with an unknown block", FileFormat::Gif, gifFile(1), gifFile(1).size() - 1},
      {"bmp whose size does not fit its pixels", FileFormat::Bmp, bmpFile(), 4},
      {"7z whose end header changed", FileFormat::SevenZip, sevenZipFile(),
       sevenZipFile().size() - 5},
  };
  for (Case c : cases) {
    ASSERT_NE(c.at, 0U) << c.name;
    c.file[c.at] ^= 0x04;
    Volume v{followedByRandom(c.file, c.file.size())};
    EXPECT_EQ(v.end(c.format), std::nullopt) << c.name;
  }
  // Restart markers without a restart interval are not entropy-coded data.
  ByteVector noInterval = jpegFile(true);
  const std::array<std::uint8_t, 2> driMarker = {0xFF, 0xDD};
  const auto dri = static_cast<std::size_t>(
      std::search(noInterval.begin(), noInterval.end(), driMarker.begin(), driMarker.end()) -
      noInterval.begin());
  noInterval.erase(noInterval.begin() + static_cast<std::ptrdiff_t>(dri),
                   noInterval.begin() + static_cast<std::ptrdiff_t>(dri + 6));
  EXPECT_EQ(Volume{noInterval}.end(FileFormat::Jpeg), std::nullopt);
}

// Length fields that point far past the limit, or before the start, end the walk at once: the
// limit is 1 GiB here and the walk reads no more than its first block.
TEST(FormatEnds, HostileLengthFieldsEndTheWalkAtOnce) {
  using namespace test;
  constexpr std::uint64_t kLimit = 1ULL << 30;
  struct Case {
    const char *name;
    FileFormat format;
    ByteVector file;
  };
  ByteVector png = pngFile();
  png[33] = 0x7F; // IDAT's length: 2 GiB
  ByteVector zipBefore = zipFile({{"x", randomBytes(100, 9)}});
  test::putLe32(zipBefore, zipBefore.size() - 6, 0xFFFFFF00); // directory offset
  ByteVector zipHuge = zipFile({{"x", randomBytes(100, 9)}});
  test::putLe32(zipHuge, 18, 0xFFFFFFF0); // compressed size
  ByteVector sevenZip = sevenZipFile();
  for (int i = 12; i < 20; ++i) {
    sevenZip[static_cast<std::size_t>(i)] = 0xFF; // next header offset
  }
  test::putLe32(sevenZip, 8, test::crcOf(sevenZip, 12, 32));
  ByteVector riff = wavFile();
  test::putLe32(riff, 4, 0xFFFFFFF0);
  ByteVector mp4 = mp4File();
  test::putLe32(mp4, 28, 0x01000000); // "free" gets a 64-bit size: the next header's bytes
  ByteVector mkv = mkvFile();
  mkv[31] = 0x7F; // the segment's size
  const std::vector<Case> cases = {
      {"png chunk of 2 GiB", FileFormat::Png, png},
      {"zip directory before the start", FileFormat::Zip, zipBefore},
      {"zip entry of 4 GiB", FileFormat::Zip, zipHuge},
      {"7z end header past the limit", FileFormat::SevenZip, sevenZip},
      {"riff of 4 GiB", FileFormat::Riff, riff},
      {"mp4 box of 64-bit size", FileFormat::IsoMedia, mp4},
      {"mkv segment past the limit", FileFormat::Matroska, mkv},
  };
  for (const Case &c : cases) {
    Volume v{c.file};
    EXPECT_EQ(v.end(c.format, kLimit), std::nullopt) << c.name;
    EXPECT_LE(v.read, FindBytes::kBlockBytes) << c.name;
  }
}

TEST(FormatEnds, RulesNameTheirFormatByExtensionInAnyCase) {
  EXPECT_EQ(formatOfName("JPG"), FileFormat::Jpeg);
  EXPECT_EQ(formatOfName("docx"), FileFormat::Zip);
  EXPECT_EQ(formatOfName("heic"), FileFormat::IsoMedia);
  EXPECT_EQ(formatOfName("Images"), FileFormat::Unknown);
}

TEST(FormatEnds, TheBudgetStopsTheWalk) {
  const ByteVector file = test::pngFile(6000); // larger than one block
  std::uint64_t budget = FindBytes::kBlockBytes;
  FindBytes in(
      [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        const std::size_t n = std::min<std::size_t>(
            out.size(), file.size() - std::min<std::size_t>(file.size(), offset));
        std::memcpy(out.data(), file.data() + offset, n);
        return true;
      },
      0, file.size(), &budget);
  EXPECT_EQ(pngEnd(in), std::nullopt);
  EXPECT_TRUE(in.spent());
}

} // namespace
} // namespace quillon
