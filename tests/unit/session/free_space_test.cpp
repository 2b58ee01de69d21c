// The free space of volumes made by the real tools (the committed fixtures): the file system is
// recognised from the volume's first sectors, its allocation map is read, no byte of a file the
// volume lists lies in the free space, and the free space is as large as the file system's own
// count says where it keeps one. A volume without a file system that can be read has no free
// space to give.
#include "browse/folder_walk.h"
#include "core/byte_order.h"
#include "core/progress.h"
#include "core/worker_control.h"
#include "session/free_space.h"
#include "session/session.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace quillon {
namespace {

// Offsets of the free-block counters the file systems keep (from the volume's start).
constexpr std::size_t kExtSuperblock = 1024;
constexpr std::size_t kExtFreeBlocksLo = 0x0C;
constexpr std::size_t kExtLogBlockSize = 0x18;
constexpr std::size_t kHfsHeader = 1024;
constexpr std::size_t kHfsFreeBlocks = 0x30;
constexpr std::size_t kHfsBlockSize = 0x28;

struct VolumeCase {
  const char *archive;
  const char *image;
  std::uint64_t startSector;
  const char *fsName;
  enum class Count { None, Ext, Hfs } count = Count::None;
  bool full = false; // the volume has no free space
};

// Whether any byte of [offset, offset + length) lies in one of the sorted ranges.
bool overlaps(const std::vector<ByteRange> &ranges, std::uint64_t offset, std::uint64_t length) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                             [](std::uint64_t o, const ByteRange &r) { return o < r.offset; });
  if (it != ranges.begin() && std::prev(it)->offset + std::prev(it)->length > offset) {
    return true;
  }
  return it != ranges.end() && it->offset < offset + length;
}

// Reads the free space of the volume at startSector of image as a RAW volume and checks it
// against the files the volume lists and the file system's own count.
void expectFreeSpace(const std::filesystem::path &image, const VolumeCase &c) {
  using Count = VolumeCase::Count;
  NullProgress progress;
  WorkerControl control;
  Session session(progress, control);
  std::string error;
  ASSERT_TRUE(session.openImage(ReaderChoice{}, image, error)) << error;
  // Carved as RAW: the file system is told by the volume's first sectors.
  const VolumeRecord raw =
      makeVolumeRecord("RAW", c.startSector, session.diskSectors() - c.startSector);
  const FreeSpace free = session.freeSpace(raw, control);
  ASSERT_TRUE(free.ranges.has_value()) << free.why;
  EXPECT_EQ(free.fsName, c.fsName);
  ASSERT_EQ(free.ranges->empty(), c.full);
  EXPECT_TRUE(std::is_sorted(
      free.ranges->begin(), free.ranges->end(),
      [](const ByteRange &a, const ByteRange &b) { return a.offset + a.length < b.offset; }));
  if (!free.ranges->empty()) {
    EXPECT_LE(free.ranges->back().offset + free.ranges->back().length, raw.sizeBytes());
  }

  // Every piece of every listed live file lies outside the free space.
  VolumeRecord typed = raw;
  typed.kind = fileSystemAt(*session.disk(), c.startSector);
  typed.fsType = std::string(fsTypeTextOf(typed.kind));
  const std::unique_ptr<VolumeScan> scan = session.openVolume(typed);
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->scan(ScanOptions{}).status, ScanOutcome::Status::Scanned);
  FsBrowser &browser = scan->browser();
  std::size_t checked = 0;
  (void)walkBelow(
      browser, ItemData{}, 0, &control,
      [&](const ItemData &file, const EntryInfo &info, int) {
        std::string why;
        const std::optional<FileData> data =
            info.deleted ? std::nullopt : browser.fileData(file, why);
        if (!data) {
          return;
        }
        for (const FilePiece &p : data->pieces()) {
          if (p.kind == FilePiece::Kind::Volume) {
            ++checked;
            EXPECT_FALSE(overlaps(*free.ranges, p.volumeOffset, p.length)) << info.name;
          }
        }
      },
      [](const ItemData &, const EntryInfo &, int, int &) { return true; },
      [](const ItemData &, const EntryInfo &, int) {});
  EXPECT_GT(checked, 0U);

  // The file system's own count of free blocks agrees.
  std::vector<std::uint8_t> head(2048);
  ASSERT_TRUE(session.disk()->readAt(c.startSector * kSectorSize, head));
  if (c.count == Count::Ext) {
    const Bytes sb = Bytes(head).subspan(kExtSuperblock);
    const std::uint64_t blockSize = 1024ULL << le32(sb, kExtLogBlockSize);
    EXPECT_EQ(free.bytes, le32(sb, kExtFreeBlocksLo) * blockSize);
  } else if (c.count == Count::Hfs) {
    const Bytes vh = Bytes(head).subspan(kHfsHeader);
    EXPECT_EQ(free.bytes, std::uint64_t{be32(vh, kHfsFreeBlocks)} * be32(vh, kHfsBlockSize));
  }
}

TEST(FreeSpace, VolumesMadeByTheRealToolsGiveTheirFreeSpaceAndNoFileIsInIt) {
  using Count = VolumeCase::Count;
  const std::vector<VolumeCase> cases = {
      {"ntfs.tar.xz", "ntfs-disk.raw", 2048, "NTFS"},
      {"fat.tar.xz", "f16.img", 0, "FAT16"},
      {"fat.tar.xz", "f32.img", 0, "FAT32"},
      {"exfat.tar.xz", "exfat.img", 0, "exFAT"},
      {"ext.tar.xz", "ext2.img", 0, "ext2/3/4", Count::Ext},
      {"ext.tar.xz", "ext4-64k.img", 0, "ext2/3/4", Count::Ext},
      {"ext_kernel.tar.xz", "ext4-4k.img", 0, "ext2/3/4", Count::Ext},
      // An ISO image's HFS+ volume is made full: its count of free blocks is 0.
      {"hfsplus.tar.xz", "hfsplus.iso", 128, "HFS+", Count::Hfs, true},
  };
  for (const VolumeCase &c : cases) {
    SCOPED_TRACE(c.image);
    test::TempDir dir;
    ASSERT_TRUE(
        test::extractArchive(std::filesystem::path(QUILLON_FIXTURES) / c.archive, dir.path()));
    expectFreeSpace(dir / c.image, c);
  }
}

// An HFS+ volume written by macOS (shared test data, skipped when absent) has free space.
TEST(FreeSpace, HfsVolumeWrittenByMacOs) {
  const std::filesystem::path packed =
      std::filesystem::path(QUILLON_SOURCE_DIR) / "../shared/fixtures/hfsplus/hfsplus.raw.gz";
  if (!std::filesystem::exists(packed)) {
    GTEST_SKIP() << "no shared fixtures at " << packed;
  }
  test::TempDir dir;
  const std::string cmd =
      "gzip -dc '" + packed.string() + "' > '" + (dir / "hfsplus.raw").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  expectFreeSpace(dir / "hfsplus.raw", {"", "hfsplus.raw", 0, "HFS+", VolumeCase::Count::Hfs});
}

TEST(FreeSpace, AVolumeWithoutAReadableFileSystemHasNone) {
  test::TempDir dir;
  std::vector<std::uint8_t> zeros(64 * kSectorSize);
  std::ofstream(dir / "disk.img", std::ios::binary)
      .write(reinterpret_cast<const char *>(zeros.data()),
             static_cast<std::streamsize>(zeros.size()));
  NullProgress progress;
  WorkerControl control;
  Session session(progress, control);
  std::string error;
  ASSERT_TRUE(session.openImage(ReaderChoice{}, dir / "disk.img", error)) << error;
  // Typed NTFS by hand, or RAW: either way nothing can be read.
  for (const char *type : {"NTFS", "RAW"}) {
    const FreeSpace free = session.freeSpace(makeVolumeRecord(type, 0, 64), control);
    EXPECT_FALSE(free.ranges.has_value()) << type;
    EXPECT_EQ(freeSpaceNote(free).rfind("The file system of this volume cannot be read (", 0), 0U)
        << freeSpaceNote(free);
  }
}

} // namespace
} // namespace quillon
