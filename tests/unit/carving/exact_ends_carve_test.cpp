// The carving run with exact ends and with ranges: finds of known formats get their files' exact
// sizes (also across the scan's read windows, with and without reading ahead), a file cut short
// keeps its rule's size and is not validated, a skip goes no further than a validated file's
// end, the walks stop reading once the run's budget is spent, and a run limited to ranges looks
// at nothing outside them.
#include "carving_fixtures.h"
#include "core/progress.h"
#include "core/worker_control.h"
#include "format_samples.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::ByteVector;
using test::engineWith;

constexpr std::uint64_t kMiB = 1 << 20;

SignatureFields rule(const char *ext, const char *signature, const char *skip = "",
                     const char *approx = "1048576") {
  SignatureFields f;
  f.extension = ext;
  f.startSignature = signature;
  f.approxSize = approx;
  f.skipSize = skip;
  f.category = "Finds";
  return f;
}

std::unique_ptr<myJpg> pictureEngine(std::uint64_t volumeSize) {
  return engineWith({rule("jpg", "FF,D8,FF"), rule("png", "89,50,4E,47,0D,0A,1A,0A"),
                     rule("zip", "50,4B,03,04"), rule("dat", "DA,7A,DA,7A")},
                    volumeSize);
}

// A volume of random bytes (no signature of the rules starts any of its sectors) with files
// placed at byte offsets.
struct RandomVolume {
  ByteVector bytes;
  explicit RandomVolume(std::uint64_t size) : bytes(test::randomBytes(size, 5)) {
    for (std::size_t s = 0; s < bytes.size(); s += 512) {
      bytes[s] &= 0x7F; // no sector starts with FF, 89, 50 (with 4B) or DA by chance
      bytes[s] = bytes[s] == 0x50 || bytes[s] == 0x5A ? 0x20 : bytes[s];
    }
  }
  void place(std::uint64_t at, const ByteVector &file) {
    std::copy(file.begin(), file.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

struct CarveRun {
  ItemTree tree;
  NullProgress progress;
  WorkerControl control;
  std::vector<CarvingResult> carve(myJpg &engine, const ByteVector &volume,
                                   const std::vector<ByteRange> *ranges = nullptr) {
    MemoryBytes bytes(volume);
    engine.carve(tree, bytes, progress, control, ranges);
    return engine.results;
  }
};

TEST(CarveExactEnds, FindsOfKnownFormatsGetTheirFilesExactSizes) {
  const ByteVector thumbnail = test::jpegFile(false, {}, 300);
  const ByteVector jpeg = test::jpegFile(true, thumbnail, 20'000);
  const ByteVector png = test::pngFile(200);
  ByteVector cut = test::pngFile(200);
  cut.resize(cut.size() / 2);
  const ByteVector zip = test::zipFile({{"a.txt", test::randomBytes(5000, 3)}}, "with a comment");
  ByteVector dat = {0xDA, 0x7A, 0xDA, 0x7A};
  RandomVolume v(4 * kMiB);
  v.place(10 * 512, jpeg);
  v.place(1000 * 512, png);
  v.place(3000 * 512, cut);
  v.place(5000 * 512, zip);
  v.place(7000 * 512, dat);
  auto engine = pictureEngine(v.bytes.size());
  CarveRun run;
  const std::vector<CarvingResult> finds = run.carve(*engine, v.bytes);
  const std::vector<CarvingResult> expected = {
      {10 * 512, jpeg.size(), 0, true},
      {1000 * 512, png.size(), 1, true},
      {3000 * 512, kMiB, 1, false}, // cut short: the rule's size
      {5000 * 512, zip.size(), 2, true},
      {7000 * 512, kMiB, 3, false}, // no format known for the rule
  };
  ASSERT_EQ(finds.size(), expected.size());
  for (std::size_t i = 0; i < finds.size(); ++i) {
    EXPECT_EQ(finds[i].start, expected[i].start) << i;
    EXPECT_EQ(finds[i].size, expected[i].size) << i;
    EXPECT_EQ(finds[i].validated, expected[i].validated) << i;
  }
  EXPECT_EQ(engine->endsNotSought, 0U);

  // Without exact ends every find has its rule's size.
  auto plain = pictureEngine(v.bytes.size());
  plain->exactEnds = false;
  CarveRun again;
  for (const CarvingResult &f : again.carve(*plain, v.bytes)) {
    EXPECT_EQ(f.size, kMiB);
    EXPECT_FALSE(f.validated);
  }
}

TEST(CarveExactEnds, FilesAcrossTheReadWindowsEndWhereTheyEnd) {
  // 8 MiB windows: a PNG that starts before the first window's end runs into the second, one
  // near the end of the second runs past what the read-ahead holds.
  const ByteVector png = test::pngFile(20'000); // about 1.3 MiB
  RandomVolume v(20 * kMiB);
  const std::vector<std::uint64_t> at = {8 * kMiB - 100 * 512, 16 * kMiB - 512};
  for (const std::uint64_t a : at) {
    v.place(a, png);
  }
  for (const bool readAhead : {true, false}) {
    auto engine =
        engineWith({rule("png", "89,50,4E,47,0D,0A,1A,0A", "", "4194304")}, v.bytes.size());
    engine->readAhead = readAhead;
    CarveRun run;
    const std::vector<CarvingResult> finds = run.carve(*engine, v.bytes);
    ASSERT_EQ(finds.size(), at.size()) << readAhead;
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_EQ(finds[i].start, at[i]);
      EXPECT_EQ(finds[i].size, png.size()) << readAhead << " " << i;
      EXPECT_TRUE(finds[i].validated);
    }
  }
}

TEST(CarveExactEnds, ASkipGoesNoFurtherThanAValidatedFilesEnd) {
  // Two MP4 files 20 sectors apart, under a rule that skips a whole MiB after each start.
  const ByteVector mp4 = test::mp4File();
  ASSERT_LT(mp4.size(), 20 * 512U);
  RandomVolume v(4 * kMiB);
  v.place(100 * 512, mp4);
  v.place(120 * 512, mp4);
  SignatureFields f = rule("mp4", "66,74,79,70", "1048576");
  f.startOffset = "4";
  auto engine = engineWith({f}, v.bytes.size());
  CarveRun run;
  const std::vector<CarvingResult> finds = run.carve(*engine, v.bytes);
  ASSERT_EQ(finds.size(), 2U);
  EXPECT_EQ(finds[1].start, 120 * 512U);
  EXPECT_EQ(finds[1].size, mp4.size());

  // A find whose end is not found still skips the whole MiB.
  SignatureFields unknown = f;
  unknown.extension = "xyz";
  auto plain = engineWith({unknown}, v.bytes.size());
  CarveRun again;
  EXPECT_EQ(again.carve(*plain, v.bytes).size(), 1U);
}

TEST(CarveExactEnds, ASpentBudgetLeavesTheRestOfTheFindsUnvalidated) {
  const ByteVector png = test::pngFile(2000);
  RandomVolume v(2 * kMiB);
  v.place(0, png);
  v.place(kMiB, png);
  auto engine = pictureEngine(v.bytes.size());
  engine->endBudgetFactor = 0;
  engine->endBudgetBase = png.size() + 300'000; // the first walk's reads, not the second's
  CarveRun run;
  const std::vector<CarvingResult> finds = run.carve(*engine, v.bytes);
  ASSERT_EQ(finds.size(), 2U);
  EXPECT_TRUE(finds[0].validated);
  EXPECT_FALSE(finds[1].validated);
  EXPECT_EQ(finds[1].size, kMiB);
  EXPECT_EQ(engine->endsNotSought, 1U);
}

TEST(CarveExactEnds, ARunLimitedToRangesLooksAtNothingOutsideThem) {
  const ByteVector jpeg = test::jpegFile(false, {}, 5000);
  RandomVolume v(3 * kMiB);
  const std::vector<std::uint64_t> at = {0, 32 * 512, 64 * 512, kMiB, 2 * kMiB + 4096};
  for (const std::uint64_t a : at) {
    v.place(a, jpeg);
  }
  // Free: sectors 1 to 69, and the third MiB from its second cluster on (that range's start is
  // no sector boundary).
  const std::vector<ByteRange> ranges = {{512, 69 * 512}, {2 * kMiB + 4000, kMiB - 4000}};
  auto engine = pictureEngine(v.bytes.size());
  CarveRun run;
  const std::vector<CarvingResult> finds = run.carve(*engine, v.bytes, &ranges);
  std::vector<std::uint64_t> starts;
  for (const CarvingResult &f : finds) {
    starts.push_back(f.start);
    EXPECT_EQ(f.size, jpeg.size()); // a file may run on past its range
  }
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{32 * 512, 64 * 512, 2 * kMiB + 4096}));

  // No ranges at all: nothing is looked at.
  const std::vector<ByteRange> none;
  auto idle = pictureEngine(v.bytes.size());
  CarveRun empty;
  EXPECT_TRUE(empty.carve(*idle, v.bytes, &none).empty());
}

} // namespace
} // namespace quillon
