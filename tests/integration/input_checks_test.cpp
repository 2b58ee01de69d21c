// Input that quillon-cli refuses, with its message and exit code, and volumes it finds without
// being told where they are. The disk is gpt_ext.tar.xz (tests/fixtures/make_gpt_ext.sh): a GPT
// disk made by sfdisk whose three partitions hold ext2, ext3 and ext4 volumes made by mke2fs,
// read as made and with its partition tables wiped.
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace quillon::test {
namespace {

constexpr std::uint64_t kDiskSectors = 53248;
constexpr std::size_t kRecordBytes = 173;
// The partitions' first sectors and the file system each holds.
const std::vector<std::pair<std::uint64_t, std::string>> kVolumes = {
    {2048, "ext2"}, {18432, "ext3"}, {34816, "ext4"}};

class InputChecks : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(
        extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "gpt_ext.tar.xz", dir_.path()));
    ASSERT_EQ(std::filesystem::file_size(disk_), kDiskSectors * 512);
  }

  static CliResult cli(const std::vector<std::string> &args) {
    return runProgram(QUILLON_CLI, args);
  }

  // A copy of the disk whose protective MBR, GPT header and entries (sectors 0-33) are zeros.
  std::string lostTables() const {
    std::vector<std::uint8_t> bytes = readFileBytes(disk_);
    std::fill_n(bytes.begin(), 34 * 512, 0);
    writeFileBytes(dir_ / "lost.img", bytes);
    return (dir_ / "lost.img").string();
  }

  // The text of readme.txt saved from a volume, which names the volume's file system.
  std::string savedReadme(const std::vector<std::string> &imageAndVolume) const {
    TempDir out;
    std::vector<std::string> args = {"save"};
    args.insert(args.end(), imageAndVolume.begin(), imageAndVolume.end());
    args.insert(args.end(), {"--path", "readme.txt", "--out", out.path().string()});
    const CliResult r = cli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::uint8_t> text = readFileBytes(out / "readme.txt");
    return {text.begin(), text.end()};
  }

  TempDir dir_;
  const std::string disk_ = (dir_ / "disk.img").string();
};

TEST_F(InputChecks, BadInputIsRefusedWithItsReason) {
  const std::string sig = (dir_ / "new.sig").string();
  // 346 zero bytes: two records' room, the last one says index 0.
  const std::string zeros = (dir_ / "zeros.sig").string();
  writeFileBytes(zeros, std::vector<std::uint8_t>(2 * kRecordBytes));
  // Three records of noise whose last one passes the whole-file checks (index 2, a size field of
  // 4 bytes): each record must be refused on its own.
  std::vector<std::uint8_t> noise(3 * kRecordBytes);
  std::mt19937 rng(7);
  for (auto &b : noise) {
    b = static_cast<std::uint8_t>(rng());
  }
  noise[2 * kRecordBytes + 0x23] = 2;
  std::copy_n(std::vector<std::uint8_t>{4, 0, 0, 0}.begin(), 4,
              noise.begin() + 2 * kRecordBytes + 0x28);
  const std::string noisy = (dir_ / "noise.sig").string();
  writeFileBytes(noisy, noise);
  const std::string tiny = (dir_ / "tiny.img").string();
  writeFileBytes(tiny, std::vector<std::uint8_t>(511, 0xEB));

  const struct {
    const char *what;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> messages; // each a whole line of stderr
  } cases[] = {
      {"a start signature token that is no hexadecimal byte",
       {"signatures", "add", sig, "--ext", "jpg", "--start-sig", "FF,0xZZ"},
       2,
       {"quillon-cli: signatures: --start-sig: '0xZZ' is not a hexadecimal byte (00 to FF) or *"}},
      {"an end signature token over FF",
       {"signatures", "add", sig, "--ext", "jpg", "--start-sig", "FF,D8", "--end-sig", "FF,1FF"},
       2,
       {"quillon-cli: signatures: --end-sig: '1FF' is not a hexadecimal byte (00 to FF) or *"}},
      {"a file of zeros is no signature file",
       {"signatures", "list", zeros},
       1,
       {"quillon-cli: " + zeros + ": record 0: no file extension",
        "quillon-cli: " + zeros +
            ": 1 of 1 records are not signature records the loaders can use"}},
      {"a file of noise is no signature file",
       {"signatures", "list", noisy, "--json"},
       1,
       {"quillon-cli: " + noisy +
        ": 3 of 3 records are not signature records the loaders can use"}},
      {"a custom volume that starts after its end",
       {"ls", disk_, "--start", "4096", "--end", "2048", "--fs", "ext2"},
       2,
       {"quillon-cli: ls: --start 4096 lies after --end 2048"}},
      {"a custom volume that starts past the disk",
       {"ls", disk_, "--start", "60000", "--end", "70000", "--fs", "ext2"},
       1,
       {"quillon-cli: cannot use the custom volume: the start sector 60000 lies past the end of "
        "the disk (53248 sectors)"}},
      {"a file shorter than one sector",
       {"volumes", tiny},
       1,
       {"quillon-cli: cannot open " + tiny + ": too small to be a disk image"}},
  };
  for (const auto &c : cases) {
    const CliResult r = cli(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what << "\n" << r.err;
    for (const std::string &line : c.messages) {
      EXPECT_NE(("\n" + r.err).find("\n" + line + "\n"), std::string::npos) << c.what << "\n"
                                                                            << r.err;
    }
    EXPECT_EQ(r.out.find("jpg"), std::string::npos) << c.what;
    EXPECT_TRUE(r.out.empty() || c.args[0] == "ls") << c.what << "\n" << r.out;
  }
  // Nothing was written by the refused additions.
  EXPECT_FALSE(std::filesystem::exists(sig));
  // The noise records are each named.
  const CliResult listed = cli({"signatures", "list", noisy});
  for (const char *record : {": record 0: ", ": record 1: ", ": record 2: "}) {
    EXPECT_NE(listed.err.find(noisy + record), std::string::npos) << listed.err;
  }
}

TEST_F(InputChecks, BorderlineInputIsAcceptedWithANote) {
  // An end past the disk is cut there: the ext2 volume of the first partition is read.
  const CliResult cut = cli({"ls", disk_, "--start", "2048", "--end", "99999999", "--fs", "ext2"});
  EXPECT_EQ(cut.exitCode, 0) << cut.err;
  EXPECT_EQ(cut.err, "quillon-cli: warning: --end 99999999 lies past the end of the disk; the "
                     "volume is cut at sector 53247\n");
  EXPECT_NE(cut.out.find(" readme.txt\n"), std::string::npos) << cut.out;

  // A raw image of one sector without any magic is a disk, one with no volumes.
  const std::string blank = (dir_ / "blank.img").string();
  writeFileBytes(blank, std::vector<std::uint8_t>(512));
  const CliResult empty = cli({"volumes", blank});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.err, "quillon-cli: " + blank +
                           ": no volumes were found in the partition table; --scan searches the "
                           "whole disk for volumes\n");

  // A VMDK text descriptor is shorter than a sector and still opens the disk it describes.
  writeFileText(dir_ / "small.vmdk",
                "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicFlat\"\n"
                "RW 1 FLAT \"blank.img\" 0\n");
  ASSERT_LT(std::filesystem::file_size(dir_ / "small.vmdk"), 512U);
  const CliResult described = cli({"info", (dir_ / "small.vmdk").string()});
  EXPECT_EQ(described.exitCode, 0) << described.err;
  EXPECT_NE(described.out.find("disk size:    1 sectors"), std::string::npos) << described.out;
}

TEST_F(InputChecks, AGptDiskIsReadThroughItsGptWithoutBeingTold) {
  // Each partition's size is its last sector minus its first, in whole MiB.
  const std::string rows = "{\"number\":\"0\",\"fsType\":\"extX\",\"volumeSizeText\":\"8\","
                           "\"startSector\":2048,\"index\":0,\"fs\":\"ext\",\"sizeBytes\":8388608,"
                           "\"endSector\":18431}\n"
                           "{\"number\":\"1\",\"fsType\":\"extX\",\"volumeSizeText\":\"8\","
                           "\"startSector\":18432,\"index\":1,\"fs\":\"ext\",\"sizeBytes\":8388608,"
                           "\"endSector\":34815}\n"
                           "{\"number\":\"2\",\"fsType\":\"extX\",\"volumeSizeText\":\"8\","
                           "\"startSector\":34816,\"index\":2,\"fs\":\"ext\",\"sizeBytes\":8388608,"
                           "\"endSector\":51199}\n";
  for (const bool gpt : {false, true}) {
    std::vector<std::string> args = {"volumes", disk_, "--json"};
    if (gpt) {
      args.emplace_back("--gpt");
    }
    const CliResult r = cli(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, rows) << (gpt ? "--gpt" : "no options");
    EXPECT_EQ(r.err, "");
  }
  // Rows of the same discovery name the volumes to read.
  for (std::size_t i = 0; i < kVolumes.size(); ++i) {
    EXPECT_EQ(savedReadme({disk_, "--volume", std::to_string(i)}),
              "Quillon " + kVolumes[i].second + " volume.\n");
  }
}

TEST_F(InputChecks, TheScanFindsExtVolumesWhoseTablesWereLost) {
  const std::string lost = lostTables();
  const CliResult walked = cli({"volumes", lost});
  EXPECT_EQ(walked.exitCode, 0) << walked.err;
  EXPECT_EQ(walked.out, "Volume  File System   Volume Size   Start Sector\n");
  EXPECT_NE(walked.err.find("no volumes were found in the partition table; --scan searches the "
                            "whole disk for volumes"),
            std::string::npos)
      << walked.err;

  const CliResult scanned = cli({"volumes", lost, "--scan", "--json"});
  ASSERT_EQ(scanned.exitCode, 0) << scanned.err;
  std::string rows;
  for (std::size_t i = 0; i < kVolumes.size(); ++i) {
    rows += "{\"number\":\"" + std::to_string(i) +
            "\",\"fsType\":\"extX\",\"volumeSizeText\":\"8  MB\",\"startSector\":" +
            std::to_string(kVolumes[i].first) + ",\"index\":" + std::to_string(i) +
            ",\"fs\":\"ext\",\"sizeBytes\":8388608,\"endSector\":" +
            std::to_string(kVolumes[i].first + 16383) + "}\n";
  }
  EXPECT_EQ(scanned.out, rows);
  for (std::size_t i = 0; i < kVolumes.size(); ++i) {
    EXPECT_EQ(savedReadme({lost, "--volume", std::to_string(i), "--scan"}),
              "Quillon " + kVolumes[i].second + " volume.\n");
  }
  // Without skipping, the volumes' contents are tested too; their backup superblocks are no
  // volume starts.
  const CliResult everything = cli({"volumes", lost, "--scan", "--no-skip", "--json"});
  ASSERT_EQ(everything.exitCode, 0) << everything.err;
  EXPECT_EQ(everything.out, rows);
}

} // namespace
} // namespace quillon::test
