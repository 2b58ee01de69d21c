// The save contract, the same for every file system: a file in two fragments is saved whole and
// read back at any offset; a write that fails leaves no file (Failed); a stop while the first
// fragment is read leaves no file (Stopped); bytes that cannot be read become zeros and the save
// says which (Partial).
#include "browse/exfat_browser.h"
#include "browse/ext_browser.h"
#include "browse/fat_browser.h"
#include "browse/hfs_browser.h"
#include "browse/ntfs_browser.h"
#include "core/progress.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "fs/ext/ext2.h"
#include "fs/fat/exfat.h"
#include "fs/fat/fat16.h"
#include "fs/fat/fat32.h"
#include "fs/hfsplus/hfsplus.h"
#include "fs/ntfs/ntfs.h"
#include "support/browse_check.h"
#include "support/exfat_builder.h"
#include "support/ext_builder.h"
#include "support/fat_builder.h"
#include "support/file_size_limit.h"
#include "support/file_util.h"
#include "support/hfs_builder.h"
#include "support/hooked_reader.h"
#include "support/ntfs_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using Buffer = std::vector<std::uint8_t>;

// Non-zero bytes, so that no part of the file is written as a hole.
Buffer contentOf(std::size_t size) {
  // Each byte is 1 plus a value below 251, so it is never zero; bytes 0 and 1 are 1 and 32, and
  // the i / 257 term moves the 251-byte cycle on by one every 257 bytes.
  Buffer out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(1 + (i * 31 + i / 257) % 251);
  }
  return out;
}

// A volume holding one file in two fragments, and where they lie.
struct Built {
  Buffer image;
  VolumeRecord record;
  std::string path;           // of the file, from ROOT
  Buffer content;             // the file's bytes
  std::uint64_t first = 0;    // volume offset of the first fragment
  std::uint64_t second = 0;   // volume offset of the second fragment
  std::uint64_t secondAt = 0; // file offset of the second fragment
};

// The parser of a built volume and its browse adapter.
struct Opened {
  // Keeps whichever parser type was built alive; browser is declared after it, so it is destroyed
  // before the parser it works on.
  std::shared_ptr<void> parser;
  std::unique_ptr<FsBrowser> browser;
};

using OpenFn = Opened (*)(readWriteInterface &, Progress &, WorkerControl &, const VolumeRecord &);

Built ntfsVolume() {
  NtfsGeometry geometry;
  geometry.mftRecords = 128;
  NtfsBuilder b(geometry);
  const std::uint64_t cs = b.clusterSize();
  // The file is three clusters plus 100 bytes; the first two clusters go to cluster 100 and the
  // rest to cluster 200, so the second fragment starts at file offset 2 * cs.
  Built built{{}, {}, "f.bin", contentOf(3 * cs + 100), 100 * cs, 200 * cs, 2 * cs};
  b.file(64, "f.bin");
  NtfsAttribute data;
  data.resident = false;
  // Two runs of two clusters cover 4 * cs bytes; realSize trims the unused tail of the last
  // cluster.
  data.runs = {{100, 2, false}, {200, 2, false}};
  data.realSize = built.content.size();
  b.record(64).attributes = {data};
  b.write(built.first, Buffer(built.content.begin(), built.content.begin() + 2 * cs));
  b.write(built.second, Buffer(built.content.begin() + 2 * cs, built.content.end()));
  built.image = b.build();
  // The size text is the image size in whole MiB, size >> 20.
  built.record = VolumeRecord{
      "NTFS", "", "0",
      format("%llu   MB", static_cast<unsigned long long>(built.image.size() >> 20)), 0};
  return built;
}

Opened openNtfs(readWriteInterface &r, Progress &p, WorkerControl &c, const VolumeRecord &v) {
  auto parser = std::make_shared<ntfs>(r, p, c, v);
  parser->mode = NtfsMode::Standard;
  (void)parser->readBootSector();
  (void)parser->locateMftRuns();
  // The entry table is finished only after all MFT records are read; the results dropped above
  // mean a failed open shows up as SetUp's owns check failing.
  parser->readMftRecords();
  parser->finishEntryTable();
  return {parser, std::make_unique<NtfsBrowser>(*parser)};
}

// FAT16 and FAT32: 512-byte clusters, the file in clusters 40-41 and 60-61.
Built fatVolume(bool fat32) {
  FatBuilder b(fat32);
  // For 1636 bytes, clusters 40 and 41 hold the first 1024, hence secondAt 1024, and clusters 60
  // and 61 hold the last 612.
  Built built{{},  {}, "F.BIN", contentOf(3 * 512 + 100), b.clusterOffset(40), b.clusterOffset(60),
              1024};
  b.writeRoot({fatShortSlot("F.BIN", 0x20, 40, static_cast<std::uint32_t>(built.content.size()))});
  b.writeChain({40, 41, 60, 61}, built.content);
  built.image = b.image;
  built.record = VolumeRecord{fat32 ? "FAT32" : "FAT16", "", "0", "1   MB", 0};
  return built;
}

// One opener serves both FAT16 and FAT32 parsers, both shown through FatBrowser.
template <typename Parser>
Opened openFat(readWriteInterface &r, Progress &p, WorkerControl &c, const VolumeRecord &v) {
  auto parser = std::make_shared<Parser>(r, p, c, v);
  (void)parser->standardScan();
  return {parser, std::make_unique<FatBrowser>(*parser)};
}

// exFAT: 512-byte clusters chained with a free cluster between each.
Built exfatVolume() {
  ExFatBuilder b;
  // Only the first four fields are set here; the offsets are filled in once the clusters are
  // stored.
  Built built{{}, {}, "f.bin", contentOf(3 * 512 + 100)};
  const std::uint32_t first = b.store(built.content, false, true);
  ExFatSetLayout set;
  set.name = u"f.bin";
  set.firstCluster = first;
  // Valid data length equals data length, so the whole file counts as written data.
  set.validDataLength = built.content.size();
  set.dataLength = built.content.size();
  b.setRoot([&] {
    Buffer root = exFatRootHeader();
    const Buffer entry = exFatEntrySet(set);
    // The root directory is the header entries followed by the file's entry set.
    root.insert(root.end(), entry.begin(), entry.end());
    return root;
  }());
  built.first = b.clusterOffset(first);
  // With a free cluster after each one, the second cluster of the file is first + 2, at file
  // offset 512.
  built.second = b.clusterOffset(first + 2);
  built.secondAt = 512;
  built.image = b.image();
  built.record = VolumeRecord{"FAT64", "", "0", "1", 0};
  return built;
}

Opened openExFat(readWriteInterface &r, Progress &p, WorkerControl &c, const VolumeRecord &v) {
  auto parser = std::make_shared<Fat64Class>(r, p, c, v);
  (void)parser->runStandardScan();
  return {parser, std::make_unique<ExFatBrowser>(*parser)};
}

// ext: 1 KiB blocks, the file in two pairs of blocks with a foreign block between them.
Built extVolume() {
  ExtBuilder b;
  Built built{{}, {}, "f.bin", contentOf(3 * 1024 + 100)};
  // One block is taken between the pairs, so c cannot directly follow a + 1.
  const std::uint64_t a = b.allocate(2);
  (void)b.allocate(1);
  const std::uint64_t c = b.allocate(2);
  b.write(a, Buffer(built.content.begin(), built.content.begin() + 2048));
  // Of 3172 bytes, blocks a and a + 1 hold the first 2048 and blocks c and c + 1 the remaining
  // 1124.
  b.write(c, Buffer(built.content.begin() + 2048, built.content.end()));
  ExtInode inode;
  inode.size = built.content.size();
  inode.block = extBlockMap({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(a + 1),
                             static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c + 1)});
  b.writeInode(12, inode);
  // The root folder, inode 2, lists inode 12 as f.bin.
  b.addFolder(2, 2, {{12, "f.bin", 1}});
  built.first = a * 1024;
  built.second = c * 1024;
  built.secondAt = 2048;
  built.image = b.image();
  built.record = b.record();
  return built;
}

Opened openExt(readWriteInterface &r, Progress &p, WorkerControl &c, const VolumeRecord &v) {
  auto parser = std::make_shared<ext2Class>(r, p, c, v);
  (void)parser->standardScan();
  return {parser, std::make_unique<ExtBrowser>(*parser)};
}

// HFS+: 4 KiB blocks, the data fork cut into two extents.
Built hfsVolume() {
  HfsBuilder b;
  Built built{{}, {}, "f.bin", contentOf(3 * 4096 + 100)};
  HfsFileLayout file = fileWith(built.content);
  // Two fragments split the data fork into two extents; their start blocks and the first extent's
  // length are read back from the builder's layout below.
  file.fragments = 2;
  const std::uint32_t cnid = b.addFile(kHfsRootFolderId, "f.bin", file);
  built.image = b.build();
  built.record = b.record();
  const auto &extents = b.layout.dataExtents.at(cnid);
  built.first = std::uint64_t{extents.at(0).startBlock} * 4096;
  built.second = std::uint64_t{extents.at(1).startBlock} * 4096;
  // secondAt is the first extent's length in bytes.
  built.secondAt = std::uint64_t{extents.at(0).blockCount} * 4096;
  return built;
}

Opened openHfs(readWriteInterface &r, Progress &p, WorkerControl &c, const VolumeRecord &v) {
  auto parser = std::make_shared<HFSP>(r, p, c, v);
  (void)parser->standardScan();
  return {parser, std::make_unique<HfsBrowser>(*parser)};
}

struct FsCase {
  const char *name;
  Built (*build)();
  OpenFn open;
};

// Each case supplies a builder and an opener; its name becomes the instance suffix below.
const FsCase kFileSystems[] = {
    {"Ntfs", ntfsVolume, openNtfs},
    {"Fat16", [] { return fatVolume(false); }, openFat<Fat16Class>},
    {"Fat32", [] { return fatVolume(true); }, openFat<Fat32Class>},
    {"ExFat", exfatVolume, openExFat},
    {"Ext", extVolume, openExt},
    {"HfsPlus", hfsVolume, openHfs},
};

// One built volume, scanned, with its file found.
class SaveContract : public ::testing::TestWithParam<FsCase> {
protected:
  void SetUp() override {
    // The order matters: the reader wraps the built image, the opener scans through that reader,
    // and the file is then looked up by path.
    built_ = GetParam().build();
    reader_ = std::make_unique<HookedReader>(built_.image);
    opened_ = GetParam().open(*reader_, progress_, control_, built_.record);
    file_ = entryAt(browser(), built_.path);
    ASSERT_TRUE(browser().owns(file_));
  }

  FsBrowser &browser() { return *opened_.browser; }
  SaveResult save() { return browser().saveFile(file_, out_.path()); }

  Built built_;
  // reader_ is declared before opened_, so the parser and browser are destroyed before the reader
  // they read through.
  std::unique_ptr<HookedReader> reader_;
  NullProgress progress_;
  WorkerControl control_;
  Opened opened_;
  ItemData file_;
  TempDir out_;
};

TEST_P(SaveContract, SavesTheWholeFileAndReadsItBackAtAnyOffset) {
  const SaveResult saved = save();
  ASSERT_EQ(saved.status, SaveStatus::Complete) << saved.error << saved.warning;
  EXPECT_EQ(readFileBytes(saved.path), built_.content);
  const Buffer &c = built_.content;
  // The offsets are 0, then secondAt - 3, whose 100 bytes cross the fragment boundary, then size -
  // 10, where only 10 bytes remain.
  for (const std::uint64_t offset : {std::uint64_t{0}, built_.secondAt - 3, c.size() - 10}) {
    Buffer got(100, 0xEE);
    const auto n = browser().read(file_, offset, got);
    ASSERT_TRUE(n.has_value()) << offset;
    // For example, at size - 10 this is min(100, 10) = 10.
    ASSERT_EQ(*n, std::min<std::uint64_t>(100, c.size() - offset)) << offset;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(*n),
                           c.begin() + static_cast<std::ptrdiff_t>(offset)))
        << offset;
  }
  // The limit is inclusive: a limit equal to the size gives the whole file, while one byte less
  // gives nothing.
  EXPECT_EQ(browser().readSmallFile(file_, c.size()), c);
  EXPECT_FALSE(browser().readSmallFile(file_, c.size() - 1).has_value());
}

TEST_P(SaveContract, AWriteThatFailsLeavesNoFile) {
  SaveResult saved;
  {
    // Every content is larger than 1024 bytes, the smallest being 1636, so the write must fail
    // under this limit; the inner block lifts the limit before the checks.
    const FileSizeLimit limit(1024);
    ASSERT_TRUE(limit.ok());
    saved = save();
  }
  EXPECT_EQ(saved.status, SaveStatus::Failed);
  EXPECT_NE(saved.error.find("cannot write"), std::string::npos) << saved.error;
  // The failed save leaves nothing behind in the output folder.
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_P(SaveContract, AStopWhileTheFirstFragmentIsReadLeavesNoFile) {
  bool asked = false;
  // The hook sees each range the reader maps and stops the worker once [offset, offset + length)
  // holds the first fragment's start; the difference form keeps offset + length from overflowing.
  // For example, offset 0, length 4096 and first 2048 give 2048 < 4096, so it stops.
  reader_->onMap = [&](std::uint64_t offset, std::uint64_t length) {
    if (offset <= built_.first && built_.first - offset < length) {
      asked = true;
      control_.requestStop();
    }
  };
  const SaveResult saved = save();
  EXPECT_TRUE(asked);
  EXPECT_EQ(saved.status, SaveStatus::Stopped);
  EXPECT_NE(saved.error.find("stopped"), std::string::npos) << saved.error;
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_P(SaveContract, AReadErrorBecomesZerosAndTheSaveNamesTheRange) {
  // The first 512 bytes of the second fragment become unreadable; they are file bytes secondAt to
  // secondAt + 511.
  reader_->failBytes(built_.second, built_.second + 512);
  const SaveResult saved = save();
  ASSERT_EQ(saved.status, SaveStatus::Partial) << saved.error;
  EXPECT_EQ(saved.zeroRanges, (std::vector<ByteRange>{{built_.secondAt, 512}}));
  // The range's end is inclusive: for FAT, secondAt 1024 gives "1024-1535".
  const std::string range =
      std::to_string(built_.secondAt) + "-" + std::to_string(built_.secondAt + 511);
  EXPECT_NE(saved.warning.find("bytes " + range + " could not be read"), std::string::npos)
      << saved.warning;
  Buffer expected = built_.content;
  // The expected file is the content with exactly those 512 bytes zeroed.
  std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(built_.secondAt), 512, 0);
  EXPECT_EQ(readFileBytes(saved.path), expected);
}

// Each instance is named after its FsCase name, such as Ntfs or Fat16.
INSTANTIATE_TEST_SUITE_P(FileSystems, SaveContract, ::testing::ValuesIn(kFileSystems),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quillon::test
