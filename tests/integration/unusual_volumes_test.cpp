// Volumes that the standard tools make but that are easy to misread: a FAT32 volume so small
// that mkfs.fat writes its size in the 16-bit field (tests/fixtures/make_small_fat32.sh).
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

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
  } cases[] = {{"gpt.raw", {}, "2048"}, {"gpt.raw", {"--scan"}, "2048"},
               {"volume.img", {"--scan"}, "0"}};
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
    std::vector<std::string> save = {"save", at(c.image), "--volume", "0", "--out",
                                     out.path().string()};
    save.insert(save.end(), c.discovery.begin(), c.discovery.end());
    const CliResult saved = cli(save);
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(readFileText(out / "A.TXT"), "small FAT32, root file\n");
    EXPECT_EQ(readFileText(out / "DOCS" / "B.TXT"), "small FAT32, file in a folder\n");
  }
}

} // namespace
} // namespace quillon::test
