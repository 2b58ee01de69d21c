// quillon-cli save over a volume whose files cannot all be recovered whole: a file whose cluster
// chain ends before its size is saved as far as it goes, one warning line on stderr names it and
// why, and the exit code stays 0, whether the file is saved alone or with its folder.
#include "support/cli_runner.h"
#include "support/fat_builder.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

TEST(SaveCli, APartialFileIsSavedWithAWarningAndTheExitCodeStaysZero) {
  FatBuilder b(false);
  b.writeRoot({fatShortSlot("CUT.BIN", 0x20, 60, 2000), fatShortSlot("OK.TXT", 0x20, 70, 5)});
  b.writeChain({60, 61}, std::vector<std::uint8_t>(1024, 'c'));
  b.writeChain({70}, {'h', 'e', 'l', 'l', 'o'});
  TempDir dir;
  const auto image = dir / "fat16.img";
  writeFileBytes(image, b.image);
  const std::string end = std::to_string(b.image.size() / 512 - 1);

  for (const std::vector<std::string> &which :
       {std::vector<std::string>{}, std::vector<std::string>{"--path", "CUT.BIN"}}) {
    TempDir out;
    std::vector<std::string> args = {
        "save", image.string(), "--start", "0",     "--end",
        end,    "--fs",         "FAT16",   "--out", out.path().string()};
    args.insert(args.end(), which.begin(), which.end());
    const CliResult save = runProgram(QUILLON_CLI, args);
    EXPECT_EQ(save.exitCode, 0) << save.err;
    EXPECT_NE(save.err.find("quillon-cli: warning: " + (out / "CUT.BIN").string() +
                            ": its cluster chain ends after 1024 of its 2000 bytes\n"),
              std::string::npos)
        << save.err;
    std::size_t lines = 0;
    for (std::size_t at = save.err.find("warning:"); at != std::string::npos;
         at = save.err.find("warning:", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1U) << save.err;
    EXPECT_EQ(readFileBytes(out / "CUT.BIN"), std::vector<std::uint8_t>(1024, 'c'));
  }
}

} // namespace
} // namespace quillon::test
