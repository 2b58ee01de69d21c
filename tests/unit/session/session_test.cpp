// The session over one image: it owns the disk it opened, cuts stretches of it at its end, and
// hands carving the bytes of a stretch counted from its start.
#include "core/progress.h"
#include "core/worker_control.h"
#include "session/session.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <vector>

namespace quillon {
namespace {

// A raw image of 8 sectors; each byte is its offset's low byte plus its sector number.
std::vector<std::uint8_t> rawDisk() {
  std::vector<std::uint8_t> bytes(8 * kSectorSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i + i / kSectorSize);
  }
  return bytes;
}

TEST(Session, OwnsItsDiskAndCutsStretchesAtItsEnd) {
  test::TempDir dir;
  const std::vector<std::uint8_t> disk = rawDisk();
  std::ofstream(dir / "disk.img", std::ios::binary)
      .write(reinterpret_cast<const char *>(disk.data()),
             static_cast<std::streamsize>(disk.size()));

  NullProgress progress;
  WorkerControl control;
  Session session(progress, control);
  std::string error;
  EXPECT_FALSE(session.imageOpen());
  EXPECT_EQ(session.diskSectors(), 0U);
  EXPECT_FALSE(session.stretch(0, 512));
  ASSERT_TRUE(session.openImage(ReaderChoice{}, dir / "disk.img", error)) << error;
  EXPECT_EQ(session.diskSectors(), 8U);

  struct Case {
    std::uint64_t start;
    std::uint64_t wanted;
    bool exists;
    std::uint64_t bytes;
    bool cut;
  };
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  for (const Case c : {Case{0, 4096, true, 4096, false}, Case{2, 1024, true, 1024, false},
                       Case{6, 4096, true, 1024, true}, Case{7, kHuge, true, 512, true},
                       Case{8, 1, false, 0, false}, Case{kHuge, 1, false, 0, false}}) {
    const std::optional<DiskStretch> s = session.stretch(c.start, c.wanted);
    ASSERT_EQ(s.has_value(), c.exists) << c.start;
    if (s) {
      EXPECT_EQ(s->startSector, c.start);
      EXPECT_EQ(s->bytes, c.bytes) << c.start;
      EXPECT_EQ(s->cut, c.cut) << c.start;
    }
  }

  // Carving offsets count from the stretch's start sector.
  const std::unique_ptr<VolumeBytes> bytes = session.carvingBytes(3);
  std::vector<std::uint8_t> got(16);
  ASSERT_TRUE(bytes->read(100, got));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), disk.begin() + 3 * kSectorSize + 100));

  // A failed open leaves no disk.
  EXPECT_FALSE(session.openImage(ReaderChoice{}, dir / "missing.img", error));
  EXPECT_FALSE(session.imageOpen());
  EXPECT_EQ(session.carvingBytes(0), nullptr);
}

// A discovery or a save is a run of its own: a stop pressed before it does not end it.
TEST(Session, AStopFromBeforeARunDoesNotEndIt) {
  test::TempDir dir;
  constexpr std::uint64_t kDiskBytes = 3 * kImageSaveChunk; // a copy of three chunks
  std::ofstream(dir / "disk.img", std::ios::binary).put('\0');
  std::filesystem::resize_file(dir / "disk.img", kDiskBytes);
  NullProgress progress;
  WorkerControl control;
  Session session(progress, control);
  std::string error;
  ASSERT_TRUE(session.openImage(ReaderChoice{}, dir / "disk.img", error)) << error;
  control.requestStop();
  std::filesystem::path output;
  const ImageSaveResult saved =
      session.saveDiskImage(ReaderChoice{}, dir / "disk.img", dir.path(), output);
  EXPECT_FALSE(saved.stopped);
  EXPECT_EQ(std::filesystem::file_size(output), kDiskBytes);
  // The session's own disk stays open after the copy.
  EXPECT_TRUE(session.imageOpen());
}

// A FAT16 volume without its boot sector: the advice names the advanced mode with what it found,
// and a look that was asked to stop gives no advice (the page that asked has gone).
TEST(Session, AdvisesTheAdvancedModeUnlessItsLookIsStopped) {
  test::TempDir dir;
  ASSERT_TRUE(
      test::extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "fat.tar.xz", dir.path()));
  std::vector<std::uint8_t> bytes = test::readFileBytes(dir / "f16.img");
  std::fill_n(bytes.begin(), kSectorSize, 0);
  test::writeFileBytes(dir / "f16.img", bytes);

  NullProgress progress;
  WorkerControl control;
  Session session(progress, control);
  std::string error;
  ASSERT_TRUE(session.openImage(ReaderChoice{}, dir / "f16.img", error)) << error;
  const VolumeRecord volume = makeVolumeRecord("FAT16", 0, bytes.size() / kSectorSize);
  const ModeAdvice advice = session.adviseMode(volume);
  EXPECT_EQ(advice.mode, ScanMode::Advanced);
  EXPECT_NE(advice.found.find("sectors per cluster inferred"), std::string::npos) << advice.found;

  WorkerControl stopped;
  stopped.requestStop();
  EXPECT_EQ(session.adviseMode(volume, stopped).mode, ScanMode::Standard);
}

} // namespace
} // namespace quillon
