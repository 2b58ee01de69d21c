// The one writer of saved files and the positional reader over a file's description: every kind
// of piece, unreadable bytes named as zeros, and failures and stops that leave no file.
#include "core/file_data.h"

#include "core/worker_control.h"
#include "support/file_size_limit.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>

namespace quillon {
namespace {

namespace fs = std::filesystem;
using Buffer = std::vector<std::uint8_t>;

Buffer pattern(std::size_t n, unsigned seed) {
  Buffer out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(1 + (i * 7 + seed * 13 + i / 509) % 250); // never 0
  }
  return out;
}

void append(Buffer &to, const Buffer &bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

Buffer slice(const Buffer &bytes, std::uint64_t offset, std::uint64_t length) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

// A volume in memory whose bytes [failFrom, failTo) cannot be read (they read as zeros and the
// read says it failed); onRead is told the offset of every read.
struct Volume {
  Buffer bytes = pattern(2 << 20, 1);
  std::uint64_t failFrom = 0;
  std::uint64_t failTo = 0;
  std::function<void(std::uint64_t)> onRead;

  [[nodiscard]] VolumeReader reader() {
    return [this](std::uint64_t offset, std::span<std::uint8_t> out) {
      if (onRead) {
        onRead(offset);
      }
      bool ok = true;
      for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t at = offset + i;
        out[i] = at < bytes.size() ? bytes[at] : 0;
        if (at >= failFrom && at < failTo) {
          out[i] = 0;
          ok = false;
        }
      }
      return ok;
    };
  }
};

// Gives bytes to the sink 1000 at a time; fails with note after failAfter bytes when given.
PieceDecoder decoderOf(Buffer bytes, std::optional<std::size_t> failAfter = std::nullopt) {
  return [bytes, failAfter](const VolumeReader &, const ByteSink &sink, std::string &note) {
    for (std::size_t i = 0; i < bytes.size(); i += 1000) {
      if (failAfter && i >= *failAfter) {
        note = "its compressed data is damaged";
        return false;
      }
      if (!sink(Bytes(bytes).subspan(i, std::min<std::size_t>(1000, bytes.size() - i)))) {
        return false;
      }
    }
    return true;
  };
}

// A description with every kind of piece, and the bytes it stands for. The first two volume
// stretches follow one another on the volume; the last one is read in more than one chunk.
constexpr std::uint64_t kLastStart = 20480;
constexpr std::uint64_t kLastLength = 1500000;

struct Sample {
  FileData data;
  Buffer expected;
  std::uint64_t lastAt = 0; // file offset of the last volume stretch
};

Sample sample(const Volume &v) {
  Sample s;
  s.data.addVolume(1000, 3000);
  s.data.addVolume(4000, 2000);
  append(s.expected, slice(v.bytes, 1000, 5000));
  s.data.addZeros(3000);
  append(s.expected, Buffer(3000, 0));
  const Buffer resident = pattern(700, 5);
  s.data.addBytes(resident);
  append(s.expected, resident);
  const Buffer decoded = pattern(2500, 7);
  s.data.addDecoded(decoded.size(), decoderOf(decoded));
  append(s.expected, decoded);
  s.lastAt = s.expected.size();
  s.data.addVolume(kLastStart, kLastLength);
  append(s.expected, slice(v.bytes, kLastStart, kLastLength));
  return s;
}

TEST(FileData, WritesEveryKindOfPieceAndReadsAnyRangeBack) {
  Volume v;
  Sample s = sample(v);
  EXPECT_EQ(s.data.pieces().size(), 5U); // the neighbouring volume stretches became one
  EXPECT_EQ(s.data.size(), s.expected.size());
  s.data.modified = FileTime{1700000000, 0};
  test::TempDir out;
  WorkerControl control;
  const SaveResult saved = saveFileData(s.data, v.reader(), out.path(), "all.bin", control);
  ASSERT_EQ(saved.status, SaveStatus::Complete) << saved.error << saved.warning;
  EXPECT_TRUE(saved.zeroRanges.empty());
  struct stat st {};
  ASSERT_EQ(::stat(saved.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_TRUE(test::readFileBytes(saved.path) == s.expected);

  // Positional reads: inside pieces, across their boundaries, and running past the end.
  const std::uint64_t size = s.expected.size();
  const std::pair<std::uint64_t, std::size_t> reads[] = {
      {0, 10}, {4990, 20}, {7999, 3002}, {10700, 1000}, {s.lastAt - 1, 70000}, {size - 5, 100},
  };
  for (const auto &[offset, length] : reads) {
    Buffer got(length, 0xEE);
    const auto n = readFileData(s.data, v.reader(), offset, got);
    ASSERT_TRUE(n.has_value()) << offset;
    ASSERT_EQ(*n, std::min<std::uint64_t>(length, size - offset)) << offset;
    got.resize(*n);
    EXPECT_TRUE(got == slice(s.expected, offset, *n)) << offset;
  }
  Buffer past(4);
  EXPECT_EQ(readFileData(s.data, v.reader(), size, past), 0U);
}

TEST(FileData, UnreadableBytesAndKnownLossesMakeAPartialSaveThatNamesThem) {
  Volume v;
  Sample s = sample(v);
  // 600 unreadable bytes over two sectors of the last stretch: those sectors become zeros.
  v.failFrom = kLastStart + 1024;
  v.failTo = v.failFrom + 600;
  s.data.addZeros(100, "lie nowhere and were written as zeros");
  s.data.addWarning("the chain ends early");
  Buffer expected = s.expected;
  std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(s.lastAt + 1024), 1024, 0);
  expected.resize(expected.size() + 100, 0);
  const std::uint64_t lost = s.lastAt + 1024;
  const std::uint64_t end = s.expected.size();

  test::TempDir out;
  WorkerControl control;
  const SaveResult saved = saveFileData(s.data, v.reader(), out.path(), "part.bin", control);
  ASSERT_EQ(saved.status, SaveStatus::Partial) << saved.error;
  EXPECT_EQ(saved.zeroRanges, (std::vector<ByteRange>{{lost, 1024}, {end, 100}}));
  EXPECT_EQ(saved.warning, "the chain ends early; bytes " + std::to_string(lost) + "-" +
                               std::to_string(lost + 1023) +
                               " could not be read and were written as zeros; bytes " +
                               std::to_string(end) + "-" + std::to_string(end + 99) +
                               " lie nowhere and were written as zeros");
  EXPECT_TRUE(test::readFileBytes(saved.path) == expected);

  // A positional read gives the same zeros and names the unreadable part it covered.
  Buffer got(2000);
  std::vector<ByteRange> unreadable;
  ASSERT_EQ(readFileData(s.data, v.reader(), lost - 500, got, &unreadable), 2000U);
  EXPECT_TRUE(got == slice(expected, lost - 500, 2000));
  EXPECT_EQ(unreadable, (std::vector<ByteRange>{{lost, 1024}}));
}

TEST(FileData, FailuresAndStopsLeaveNoFile) {
  const struct {
    const char *what;
    bool damaged = false;    // the decoded piece fails halfway
    bool stopOnRead = false; // a stop is asked for while the first piece is read
    std::uint64_t limit = 0; // a file-size limit that the writes run into
    SaveStatus status;
    const char *error;
  } cases[] = {
      {"a piece that cannot be decoded", true, false, 0, SaveStatus::Failed, "damaged"},
      {"a stop during the first piece", false, true, 0, SaveStatus::Stopped, "stopped"},
      {"a write past the file-size limit", false, false, 8192, SaveStatus::Failed, "cannot write"},
  };
  for (const auto &c : cases) {
    Volume v;
    Sample s = sample(v);
    if (c.damaged) {
      s.data = FileData();
      s.data.addVolume(0, 100);
      s.data.addDecoded(5000, decoderOf(pattern(5000, 3), 2000));
      s.data.addVolume(200, 100);
    }
    WorkerControl control;
    if (c.stopOnRead) {
      v.onRead = [&](std::uint64_t) { control.requestStop(); };
    }
    test::TempDir out;
    SaveResult saved;
    {
      std::optional<test::FileSizeLimit> limit;
      if (c.limit != 0) {
        limit.emplace(c.limit);
        ASSERT_TRUE(limit->ok());
      }
      saved = saveFileData(s.data, v.reader(), out.path(), "f.bin", control);
    }
    EXPECT_EQ(saved.status, c.status) << c.what;
    EXPECT_NE(saved.error.find(c.error), std::string::npos) << c.what << ": " << saved.error;
    EXPECT_TRUE(fs::is_empty(out.path())) << c.what;
  }
}

} // namespace
} // namespace quillon
