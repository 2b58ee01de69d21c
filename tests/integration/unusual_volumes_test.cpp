// Volumes that the standard tools make but that are easy to misread: a FAT32 volume so small
// that mkfs.fat writes its size in the 16-bit field (tests/fixtures/make_small_fat32.sh); and
// volumes whose main boot sector is lost but whose file system keeps a copy of it.
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace quillon::test {
namespace {

class UnusualVolumes : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "small_fat32.tar.xz",
                               dir_.path()));
  }
  [[nodiscard]] std::string at(const char *name) const { return (dir_ / name).string(); }
  static CliResult cli(std::vector<std::string> args) { return runProgram(QUILLON_CLI, args); }
  TempDir dir_;
};

TEST_F(UnusualVolumes, ASmallFat32IsFoundWithItsSizeAndReadWhole) {
  const struct {
    const char *image;
    std::vector<std::string> discovery;
    const char *start;
  } cases[] = {
      {"gpt.raw", {}, "2048"}, {"gpt.raw", {"--scan"}, "2048"}, {"volume.img", {"--scan"}, "0"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.image) + (c.discovery.empty() ? "" : " --scan"));
    std::vector<std::string> volumes = {"volumes", at(c.image), "--json"};
    volumes.insert(volumes.end(), c.discovery.begin(), c.discovery.end());
    const CliResult listed = cli(volumes);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find(std::string("\"fsType\":\"FAT32\",\"volumeSizeText\":\"16  MB\","
                                          "\"startSector\":") +
                              c.start + ",\"index\":0,\"fs\":\"fat32\",\"sizeBytes\":16777216"),
              std::string::npos)
        << listed.out;

    TempDir out;
    std::vector<std::string> save = {"save", at(c.image), "--volume",
                                     "0",    "--out",     out.path().string()};
    save.insert(save.end(), c.discovery.begin(), c.discovery.end());
    const CliResult saved = cli(save);
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(readFileText(out / "A.TXT"), "small FAT32, root file\n");
    EXPECT_EQ(readFileText(out / "DOCS" / "B.TXT"), "small FAT32, file in a folder\n");
  }
}

// The main boot sector (or header) is zeroed; the copy the file system keeps is read, the user
// is told so, and every file is listed as on the whole volume.
TEST(DamagedBootSectors, TheStandardModeReadsTheBackupCopy) {
  TempDir dir;
  for (const char *archive : {"fat.tar.xz", "exfat.tar.xz", "hfsplus.tar.xz", "ntfs.tar.xz"}) {
    ASSERT_TRUE(extractArchive(std::filesystem::path(QUILLON_FIXTURES) / archive, dir.path()));
  }
  const auto sectors = [&](const char *image) {
    return std::to_string(std::filesystem::file_size(dir / image) / 512 - 1);
  };
  const struct {
    const char *image;
    std::vector<std::string> volume;
    std::uint64_t zeroFrom; // byte offset and length of what is zeroed
    std::uint64_t zeroBytes;
  } cases[] = {
      {"f32.img", {"--start", "0", "--end", sectors("f32.img"), "--fs", "FAT32"}, 0, 512},
      {"exfat.img", {"--start", "0", "--end", sectors("exfat.img"), "--fs", "FAT64"}, 0, 12 * 512},
      // The HFS+ volume of the hybrid disc starts at sector 128; its header is 1,024 bytes in.
      {"hfsplus.iso", {"--start", "128", "--end", "1787", "--fs", "HFS+"}, 128 * 512 + 1024, 512},
      {"ntfs-disk.raw", {"--volume", "0"}, 2048 * 512, 512},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.image);
    std::vector<std::string> ls = {"ls", (dir / c.image).string(), "--recursive"};
    ls.insert(ls.end(), c.volume.begin(), c.volume.end());
    const CliResult whole = runProgram(QUILLON_CLI, ls);
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    std::vector<std::uint8_t> bytes = readFileBytes(dir / c.image);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(c.zeroFrom), c.zeroBytes, 0);
    writeFileBytes(dir / c.image, bytes);
    const CliResult damaged = runProgram(QUILLON_CLI, ls);
    ASSERT_EQ(damaged.exitCode, 0) << damaged.err;
    EXPECT_EQ(damaged.out, whole.out);
    EXPECT_EQ(damaged.err, "quillon-cli: warning: the boot sector does not describe the volume: "
                           "read through the backup boot sector\n");
  }
}

// NTFS volumes of one sector and of 128 sectors a cluster (tests/fixtures/make_ntfs_clusters.sh),
// with the boot sector and its copy in the last sector zeroed: the advanced mode works out the
// cluster size from the file records it finds and brings every file back at its path.
TEST(DamagedBootSectors, NtfsAdvancedModeFindsTheClusterSize) {
  TempDir dir;
  ASSERT_TRUE(
      extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "ntfs_clusters.tar.xz", dir.path()));
  std::vector<std::pair<std::string, std::string>> files; // path, fingerprint
  std::istringstream manifest(readFileText(dir / "manifest.tsv"));
  for (std::string kind, path, size, print; manifest >> kind >> path >> size >> print;) {
    files.emplace_back(path, print);
  }
  ASSERT_EQ(files.size(), 30U);
  for (const char *image : {"c512.img", "c64k.img"}) {
    SCOPED_TRACE(image);
    std::vector<std::uint8_t> bytes = readFileBytes(dir / image);
    std::fill_n(bytes.begin(), 512, 0);
    std::fill_n(bytes.end() - 512, 512, 0);
    writeFileBytes(dir / image, bytes);
    const std::vector<std::string> volume = {(dir / image).string(),
                                             "--start",
                                             "0",
                                             "--end",
                                             std::to_string(bytes.size() / 512 - 1),
                                             "--fs",
                                             "NTFS",
                                             "--mode",
                                             "advanced"};

    std::vector<std::string> ls = {"ls"};
    ls.insert(ls.end(), volume.begin(), volume.end());
    ls.insert(ls.end(), {"--recursive", "--json"});
    const CliResult listed = runProgram(QUILLON_CLI, ls);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    TempDir out;
    std::vector<std::string> save = {"save"};
    save.insert(save.end(), volume.begin(), volume.end());
    save.insert(save.end(), {"--out", out.path().string()});
    const CliResult saved = runProgram(QUILLON_CLI, save);
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    for (const auto &[path, print] : files) {
      EXPECT_NE(listed.out.find("{\"path\":\"" + path + "\",\"type\":\"file\""), std::string::npos)
          << path;
      EXPECT_EQ(fileFingerprint((out / path).string()), print) << path;
    }
  }
}

} // namespace
} // namespace quillon::test
