// VHDX images made by qemu-img (make_vhdx.sh): fixed and dynamic images of one disk read
// byte-identical to the raw disk, found by --type auto and by --type vhdx.
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

class VhdxImages : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(
        extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "vhdx.tar.xz", dir_.path()));
  }
  TempDir dir_;
};

TEST_F(VhdxImages, ReadLikeTheRawDisk) {
  const std::vector<std::uint8_t> raw = readFileBytes(dir_ / "disk.raw");
  for (const auto &[name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"fixed.vhdx", "VHDX fixed"}, {"dynamic.vhdx", "VHDX dynamic"}}) {
    for (const ImageType type : {ImageType::Auto, ImageType::Vhdx}) {
      SCOPED_TRACE(name);
      RecordingProgress progress;
      std::string error;
      ReaderChoice choice;
      choice.type = type;
      const auto reader = openReader(choice, dir_ / name, progress, error);
      ASSERT_NE(reader, nullptr) << error;
      EXPECT_EQ(reader->kindText(), kind);
      EXPECT_FALSE(reader->parentLink().has_value());
      ASSERT_EQ(reader->sectorCount() * 512, raw.size());
      std::vector<std::uint8_t> got(raw.size());
      const readWriteInterface &disk = *reader;
      ASSERT_TRUE(disk.readAt(0, got));
      EXPECT_TRUE(got == raw);
    }
  }
}

TEST_F(VhdxImages, FilesAreListedThroughTheCli) {
  const CliResult r = runProgram(
      QUILLON_CLI, {"ls", (dir_ / "dynamic.vhdx").string(), "--volume", "0", "--type", "vhdx"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("HELLO.TXT"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RANDOM.BIN"), std::string::npos) << r.out;
}

} // namespace
} // namespace quillon::test
