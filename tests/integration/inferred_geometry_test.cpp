// FAT volumes whose boot sector (or more) is lost, read in the advanced mode with no geometry
// given: the cluster size and the data area are worked out from the folders' "." slots; and a
// folder that lost its first cluster, read in the standard mode. The
// volumes are made by mkfs.fat with 2 KiB and 16 KiB clusters (tests/fixtures/
// make_fat_clusters.sh); each test damages a copy and compares what comes back with what the
// whole volume gives.
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include "core/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace quillon::test {
namespace {

struct Layout {
  std::uint64_t tableSector = 0; // the first allocation table
  std::uint64_t dataSector = 0;  // cluster 2
  std::uint32_t sectorsPerCluster = 0;
};

class InferredGeometry : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "fat_clusters.tar.xz",
                               dir_.path()));
    std::ifstream manifest(dir_ / "manifest.tsv");
    for (std::string line; std::getline(manifest, line);) {
      files_.push_back(line.substr(0, line.find('\t')));
    }
    ASSERT_EQ(files_.size(), 107U);
  }

  [[nodiscard]] std::vector<std::string> volume(const std::string &image, bool fat32) const {
    const auto sectors = std::filesystem::file_size(dir_ / image) / 512;
    return {(dir_ / image).string(),  "--start", "0", "--end", std::to_string(sectors - 1), "--fs",
            fat32 ? "FAT32" : "FAT16"};
  }

  // The layout the image's boot sector gives, before it is damaged.
  [[nodiscard]] Layout layoutOf(const std::string &image) const {
    const std::vector<std::uint8_t> bytes = readFileBytes(dir_ / image);
    const Bytes boot(bytes.data(), 512);
    const std::uint32_t reserved = le16(boot, 14);
    const std::uint32_t tables = boot[16];
    const std::uint32_t tableSectors = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
    const std::uint32_t rootSectors = le16(boot, 17) * 32 / 512;
    return {reserved, reserved + tables * tableSectors + rootSectors, boot[13]};
  }

  void zero(const std::string &image, std::uint64_t fromSector, std::uint64_t sectors) const {
    std::vector<std::uint8_t> bytes = readFileBytes(dir_ / image);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(fromSector * 512), sectors * 512, 0);
    writeFileBytes(dir_ / image, bytes);
  }

  static CliResult cli(const std::string &command, std::vector<std::string> volume,
                       std::vector<std::string> more = {}) {
    std::vector<std::string> args = {command};
    args.insert(args.end(), volume.begin(), volume.end());
    args.insert(args.end(), more.begin(), more.end());
    return runProgram(QUILLON_CLI, args);
  }

  static CliResult save(std::vector<std::string> volume, const TempDir &out,
                        std::vector<std::string> more = {}) {
    more.insert(more.end(), {"--out", out.path().string()});
    return cli("save", std::move(volume), std::move(more));
  }

  TempDir dir_;
  std::vector<std::string> files_; // every file, its path below the root
};

// Boot sector lost (and FAT32's backup at sector 6 too): the standard mode says what the
// advanced mode would start from, and the advanced mode with no geometry given brings every
// file back at its path, byte for byte.
TEST_F(InferredGeometry, EveryFileComesBackAtItsPathWithNoGeometryGiven) {
  const struct {
    const char *image;
    bool fat32;
  } cases[] = {
      {"f16-2k.img", false}, {"f16-16k.img", false}, {"f32-2k.img", true}, {"f32-16k.img", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.image);
    const std::vector<std::string> v = volume(c.image, c.fat32);
    const Layout layout = layoutOf(c.image);
    TempDir whole;
    ASSERT_EQ(save(v, whole).exitCode, 0);
    zero(c.image, 0, 1);
    if (c.fat32) {
      zero(c.image, 6, 1);
    }

    const CliResult standard = cli("ls", v);
    EXPECT_EQ(standard.exitCode, 1);
    EXPECT_NE(standard.err.find("; try --mode advanced (table found at sector " +
                                std::to_string(layout.tableSector) + ", " +
                                std::to_string(layout.sectorsPerCluster) +
                                " sectors per cluster inferred)"),
              std::string::npos)
        << standard.err;

    const CliResult offered = cli("candidates", v);
    ASSERT_EQ(offered.exitCode, 0) << offered.err;
    EXPECT_NE(offered.out.find("Sectors per cluster\n" + std::to_string(layout.sectorsPerCluster) +
                               " (from "),
              std::string::npos)
        << offered.out;

    TempDir out;
    const CliResult saved = save(v, out, {"--mode", "advanced"});
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(saved.err.find("warning: "), std::string::npos) << saved.err;
    for (const std::string &f : files_) {
      EXPECT_EQ(readFileBytes(out / f), readFileBytes(whole / f)) << f;
    }
  }
}

// A cluster size that the folders contradict is warned of once, and so is a table whose
// folders do not start where that size puts them.
TEST_F(InferredGeometry, AContradictingClusterSizeIsWarnedOf) {
  const std::vector<std::string> v = volume("f16-2k.img", false);
  zero("f16-2k.img", 0, 1);
  const CliResult listed = cli("ls", v, {"--mode", "advanced", "--sectors-per-cluster", "8"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const std::string warning = "warning: the folders found say 4 sectors per cluster, not 8: the "
                              "files read may be wrong\n";
  const std::size_t at = listed.err.find(warning);
  EXPECT_NE(at, std::string::npos) << listed.err;
  EXPECT_EQ(listed.err.find(warning, at + 1), std::string::npos) << listed.err;
  EXPECT_NE(listed.err.find("folders found do not start where 8 sectors per cluster put them"),
            std::string::npos)
      << listed.err;

  // The size the folders say gives no warning.
  const CliResult right = cli("ls", v, {"--mode", "advanced", "--sectors-per-cluster", "4"});
  EXPECT_EQ(right.err.find("warning"), std::string::npos) << right.err;
}

// Boot sector and the second table's start lost, and one slot in the first table that passes for
// a directory entry amid table bytes: the root folder is not stretched down over the table, so
// no table bytes are read as entries.
TEST_F(InferredGeometry, TableBytesAreNotTakenForTheRootFolder) {
  const std::vector<std::string> v = volume("f16-2k.img", false);
  const Layout layout = layoutOf("f16-2k.img");
  TempDir whole;
  ASSERT_EQ(save(v, whole).exitCode, 0);
  std::vector<std::uint8_t> bytes = readFileBytes(dir_ / "f16-2k.img");
  const std::uint32_t tableSectors = le16(Bytes(bytes.data(), 512), 22);
  const std::uint64_t planted = (layout.tableSector + 2) * 512;  // in the first table
  const std::uint64_t rootSlot = (layout.dataSector - 32) * 512; // the root's first sector
  std::mt19937 random(21);
  for (std::uint64_t at = planted; at < planted + 512; ++at) {
    bytes[at] = static_cast<std::uint8_t>(random() | 0x80);
  }
  // A real file's slot (the root's second: the first is the label) copied in.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(rootSlot + 32), 32,
              bytes.begin() + static_cast<std::ptrdiff_t>(planted + 64));
  std::fill_n(bytes.begin(), 512, 0);
  std::fill_n(bytes.begin() +
                  static_cast<std::ptrdiff_t>((layout.tableSector + tableSectors) * 512),
              512, 0);
  writeFileBytes(dir_ / "f16-2k.img", bytes);

  TempDir out;
  ASSERT_EQ(save(v, out, {"--mode", "advanced"}).exitCode, 0);
  // Every file, and the planted copy below ORPHAN ENTRY, where the entries no folder claims go.
  EXPECT_EQ(filesBelow(out.path()).size(), files_.size() + 1);
  EXPECT_EQ(readFileBytes(out / "ORPHAN ENTRY" / "README.TXT"),
            readFileBytes(whole / "README.TXT"));
  for (const std::string &f : files_) {
    EXPECT_EQ(readFileBytes(out / f), readFileBytes(whole / f)) << f;
  }
}

// Tables and root folder overwritten: no table is left, so each file is read as contiguous
// clusters (and the user is told so). Every file below a folder comes back whole, named as its
// entry names it, under ORPHAN ENTRY (its first folder's entry was in the root).
TEST_F(InferredGeometry, WithNoTableLeftFilesAreReadAsContiguous) {
  const std::vector<std::string> v = volume("f16-2k.img", false);
  const Layout layout = layoutOf("f16-2k.img");
  TempDir whole;
  ASSERT_EQ(save(v, whole).exitCode, 0);
  zero("f16-2k.img", 0, layout.dataSector);

  TempDir out;
  const CliResult saved = save(v, out, {"--mode", "advanced"});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_NE(saved.err.find("warning: no allocation table was found: each file is read as "
                           "contiguous clusters from its first one"),
            std::string::npos)
      << saved.err;
  std::size_t below = 0;
  for (const std::string &f : files_) {
    const std::size_t slash = f.find('/');
    if (slash == std::string::npos) {
      continue; // its entry was in the root
    }
    ++below;
    EXPECT_EQ(readFileBytes(out / "ORPHAN ENTRY" / f.substr(slash + 1)), readFileBytes(whole / f))
        << f;
  }
  EXPECT_EQ(below, 105U);
}

// exFAT with its main and backup boot regions lost: the heap and the cluster size come from the
// up-case table and the folders' entry sets, and every file comes back at its path.
TEST_F(InferredGeometry, ExFatWithoutItsBootRegionsComesBackWhole) {
  TempDir fixture;
  ASSERT_TRUE(
      extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "exfat.tar.xz", fixture.path()));
  const std::filesystem::path image = fixture / "exfat.img";
  const auto sectors = std::filesystem::file_size(image) / 512;
  const std::vector<std::string> v = {
      image.string(), "--start", "0", "--end", std::to_string(sectors - 1), "--fs", "EXFAT"};
  TempDir whole;
  ASSERT_EQ(save(v, whole).exitCode, 0);
  std::vector<std::uint8_t> bytes = readFileBytes(image);
  std::fill_n(bytes.begin(), 24 * 512, 0); // both boot regions
  writeFileBytes(image, bytes);

  const CliResult standard = cli("ls", v);
  EXPECT_EQ(standard.exitCode, 1);
  EXPECT_NE(standard.err.find("; try --mode advanced (table found at sector 2048, 8 sectors per "
                              "cluster inferred)"),
            std::string::npos)
      << standard.err;

  TempDir out;
  const CliResult saved = save(v, out, {"--mode", "advanced"});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  const std::vector<std::filesystem::path> files = filesBelow(whole.path());
  EXPECT_EQ(files.size(), 157U);
  for (const auto &f : files) {
    EXPECT_EQ(readFileBytes(out / f), readFileBytes(whole / f)) << f;
  }

  // The heap chosen by its number in the list `candidates` offers is the one read, also when
  // only the folders' layout shows it: with the allocation bitmap's first byte changed, the
  // search for a bitmap's start no longer finds the heap, and the up-case table does.
  bytes = readFileBytes(image);
  bytes[2097152] = 0x7F;
  writeFileBytes(image, bytes);
  const CliResult offered = cli("candidates", v);
  ASSERT_EQ(offered.exitCode, 0) << offered.err;
  EXPECT_NE(offered.out.find("HEAP:0          2097152\n"), std::string::npos) << offered.out;
  TempDir chosen;
  const CliResult byNumber = save(v, chosen, {"--mode", "advanced", "--heap", "0"});
  ASSERT_EQ(byNumber.exitCode, 0) << byNumber.err;
  for (const auto &f : files) {
    EXPECT_EQ(readFileBytes(chosen / f), readFileBytes(whole / f)) << f;
  }
}

// A live folder whose first cluster was overwritten keeps the rest of its chain: the standard
// mode skips the damaged cluster (no "." there) and reads the entries of the clusters after it.
TEST_F(InferredGeometry, AFolderThatLostItsFirstClusterKeepsTheRest) {
  const std::vector<std::string> v = volume("f32-2k.img", true);
  const Layout layout = layoutOf("f32-2k.img");
  TempDir whole;
  ASSERT_EQ(save(v, whole).exitCode, 0);
  // MANY's first cluster, from its slot in the root folder (cluster 2).
  std::vector<std::uint8_t> bytes = readFileBytes(dir_ / "f32-2k.img");
  const std::uint64_t clusterBytes = std::uint64_t{layout.sectorsPerCluster} * 512;
  const auto clusterAt = [&](std::uint32_t c) {
    return (layout.dataSector * 512) + (c - 2) * clusterBytes;
  };
  std::uint32_t many = 0;
  for (std::uint64_t at = clusterAt(2); at < clusterAt(3); at += 32) {
    if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + 11), "MANY       ")) {
      const Bytes slot(bytes.data() + at, 32);
      many = (std::uint32_t{le16(slot, 20)} << 16) | le16(slot, 26);
    }
  }
  ASSERT_GE(many, 3U);
  // The names the first cluster holds are lost with it; the rest must come back.
  std::vector<std::string> lost;
  for (std::uint64_t at = clusterAt(many); at < clusterAt(many + 1); at += 32) {
    std::string name(reinterpret_cast<const char *>(bytes.data() + at), 8);
    name.erase(name.find_last_not_of(' ') + 1);
    lost.push_back("MANY/" + name + ".TXT");
  }
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(clusterAt(many)), clusterBytes, 0xA5);
  writeFileBytes(dir_ / "f32-2k.img", bytes);

  TempDir out;
  ASSERT_EQ(save(v, out).exitCode, 0);
  std::size_t kept = 0;
  for (const std::string &f : files_) {
    if (std::find(lost.begin(), lost.end(), f) != lost.end()) {
      continue;
    }
    EXPECT_EQ(readFileBytes(out / f), readFileBytes(whole / f)) << f;
    kept += f.rfind("MANY/", 0) == 0 ? 1 : 0;
  }
  EXPECT_GE(kept, 30U); // the folder's second cluster holds the later files

  // A folder entry that names a file's clusters instead (a damaged entry) lists nothing: the
  // file's bytes are not taken for entries.
  bytes = readFileBytes(dir_ / "f32-2k.img");
  std::size_t manySlot = 0;
  std::size_t bigSlot = 0;
  for (std::uint64_t at = clusterAt(2); at < clusterAt(3); at += 32) {
    const std::string name(reinterpret_cast<const char *>(bytes.data() + at), 11);
    manySlot = name == "MANY       " ? at : manySlot;
    bigSlot = name == "BIG     BIN" ? at : bigSlot;
  }
  ASSERT_NE(manySlot, 0U);
  ASSERT_NE(bigSlot, 0U);
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(bigSlot + 20), 2,
              bytes.begin() + static_cast<std::ptrdiff_t>(manySlot + 20));
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(bigSlot + 26), 2,
              bytes.begin() + static_cast<std::ptrdiff_t>(manySlot + 26));
  writeFileBytes(dir_ / "f32-2k.img", bytes);
  const CliResult listed = cli("ls", v, {"--path", "/MANY", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "") << listed.out;
}

} // namespace
} // namespace quillon::test
