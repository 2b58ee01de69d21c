// Images cut short, as a download or copy that stopped leaves them: every command says so once
// on stderr, `info` counts what lies past the end, and what remains is still read.
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

class TruncatedImages : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(
        extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "containers.tar.xz", dir_.path()));
  }
  // The first quarters/4 of image, as a file of its own.
  [[nodiscard]] std::string cut(const std::string &image, int quarters) const {
    const std::vector<std::uint8_t> whole = readFileBytes(dir_ / image);
    const auto keep = static_cast<std::ptrdiff_t>(whole.size() * quarters / 4);
    const std::filesystem::path out = dir_ / ("cut" + std::to_string(quarters) + "-" + image);
    writeFileBytes(out, std::vector<std::uint8_t>(whole.begin(), whole.begin() + keep));
    return out.string();
  }
  static CliResult cli(std::vector<std::string> args) { return runProgram(QUILLON_CLI, args); }
  static std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }
  TempDir dir_;
};

TEST_F(TruncatedImages, EachCommandSaysSoAndReadsWhatRemains) {
  const std::string warning = "quillon-cli: warning: image is truncated: ";
  for (const std::string image : {"sparse.vmdk", "stream.vmdk", "dynamic.vhd", "dynamic.vdi"}) {
    const CliResult whole = cli({"ls", (dir_ / image).string(), "--volume", "0", "--recursive"});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_EQ(count(whole.err, "warning"), 0U) << whole.err;
    for (const int quarters : {1, 2, 3}) {
      const std::string damaged = cut(image, quarters);
      SCOPED_TRACE(damaged);
      const CliResult info = cli({"info", damaged});
      ASSERT_EQ(info.exitCode, 0) << info.err;
      EXPECT_NE(info.out.find("\nimage is truncated: "), std::string::npos) << info.out;
      const bool counted =
          info.out.find(" allocated grains lie past the end of the file\n") != std::string::npos ||
          info.out.find(" allocated blocks lie past the end of the file\n") != std::string::npos;
      EXPECT_TRUE(counted) << info.out;
      EXPECT_EQ(count(info.err, warning), 1U) << info.err;

      // The MBR lies in the first grain or block, so its volumes are listed; the boot record of
      // the extended partition may be lost, which is said (exit 1).
      const CliResult volumes = cli({"volumes", damaged});
      EXPECT_TRUE(volumes.exitCode == 0 || volumes.exitCode == 1) << volumes.err;
      EXPECT_EQ(count(volumes.err, warning), 1U) << volumes.err;
      EXPECT_NE(volumes.out.find("FAT16"), std::string::npos) << volumes.out;

      // The FAT volume is listed from what is left; never a crash.
      const CliResult ls = cli({"ls", damaged, "--volume", "0", "--recursive"});
      EXPECT_TRUE(ls.exitCode == 0 || ls.exitCode == 1) << ls.exitCode << ls.err;
      EXPECT_EQ(count(ls.err, warning), 1U) << ls.err;
      if (quarters == 3) {
        EXPECT_EQ(ls.out, whole.out);
      }
    }
  }
}

TEST_F(TruncatedImages, AStreamWhoseDirectoryWasAtItsEndIsWalked) {
  // A stream-optimized extent as streaming writers leave it: the header says the directory is in
  // the footer at the end, which a cut takes away. The grains are found by their markers.
  std::vector<std::uint8_t> whole = readFileBytes(dir_ / "stream.vmdk");
  for (int i = 0; i < 8; ++i) {
    whole[56 + i] = 0xFF; // gdOffset: at the end
  }
  const CliResult full =
      cli({"ls", (dir_ / "stream.vmdk").string(), "--volume", "0", "--recursive"});
  for (const int quarters : {2, 3, 4}) {
    SCOPED_TRACE(quarters);
    const std::filesystem::path damaged = dir_ / ("footer" + std::to_string(quarters) + ".vmdk");
    writeFileBytes(damaged, std::vector<std::uint8_t>(
                                whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(
                                                                   whole.size() * quarters / 4)));
    const CliResult info = cli({"info", damaged.string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("image is truncated: its grain directory was lost with the end of the "
                            "file; "),
              std::string::npos)
        << info.out;
    EXPECT_EQ(count(info.err, "warning"), 1U) << info.err;
    const CliResult ls = cli({"ls", damaged.string(), "--volume", "0", "--recursive"});
    EXPECT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(ls.out, full.out); // the FAT volume lies in the first grains
  }
}

TEST_F(TruncatedImages, SaveNamesTheFilesLeftIncomplete) {
  TempDir whole;
  const CliResult intact = cli(
      {"save", (dir_ / "sparse.vmdk").string(), "--volume", "1", "--out", whole.path().string()});
  ASSERT_EQ(intact.exitCode, 0) << intact.err;
  // The volume's orphan folder holds nothing: it is not made.
  EXPECT_FALSE(std::filesystem::exists(whole / "ORPHAN_ENTRY"));

  // Cut inside the NTFS volume's log file: the log is saved, with zeros where the image ends,
  // and named as incomplete.
  const std::vector<std::uint8_t> bytes = readFileBytes(dir_ / "sparse.vmdk");
  const std::filesystem::path damaged = dir_ / "cut.vmdk";
  writeFileBytes(damaged, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 700000));
  TempDir out;
  const CliResult saved =
      cli({"save", damaged.string(), "--volume", "1", "--out", out.path().string()});
  EXPECT_EQ(saved.exitCode, 1) << saved.err;
  EXPECT_NE(saved.out.find("incomplete (bytes could not be read from the image): " +
                           (out / "$LogFile").string() + "\n"),
            std::string::npos)
      << saved.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(out / "$LogFile"));
  EXPECT_NE(saved.err.find("quillon-cli: save incomplete: "), std::string::npos) << saved.err;
}

TEST_F(TruncatedImages, TheDiskCopyGoesOnPastWhatWasCutOff) {
  const std::string damaged = cut("sparse.vmdk", 2);
  TempDir out;
  const CliResult copied = cli({"image", damaged, "--out", out.path().string()});
  EXPECT_EQ(copied.exitCode, 1);
  EXPECT_NE(copied.err.find("some of the image could not be read"), std::string::npos)
      << copied.err;
  // The whole disk is there: what was read as it is, what was cut off as zeros.
  const std::vector<std::uint8_t> raw = readFileBytes(dir_ / "disk.raw");
  const std::vector<std::uint8_t> copy =
      readFileBytes(out / std::filesystem::path(damaged).filename().concat(".img"));
  ASSERT_EQ(copy.size(), raw.size());
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + (1 << 20), copy.begin()));
}

TEST_F(TruncatedImages, GrainTablesPastTheEndAreNamed) {
  // qemu-img puts the grain tables of a sparse extent right after its directory: a cut there
  // leaves the directory pointing outside the file.
  const std::vector<std::uint8_t> whole = readFileBytes(dir_ / "sparse.vmdk");
  const std::filesystem::path damaged = dir_ / "tables.vmdk";
  writeFileBytes(damaged, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 12000));
  const CliResult info = cli({"info", damaged.string()});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("image is damaged: 1 of 1 grain tables lie outside the file\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.err.find("warning: image is damaged: 1 of 1 grain tables lie outside the file"),
            std::string::npos);
}

} // namespace
} // namespace quillon::test
