// vmfsSparse and SESparse snapshot deltas over the qemu-img base of the chains fixture (a FAT16
// volume): each delta, built to hold what changed from state 0 to state 1, reads as state 1,
// `info` names its container and the chain, and the volume's files are listed and saved through
// it.
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "disk/vmdk_reader.h"
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"
#include "support/vmdk_delta_builder.h"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

TEST(VmdkDeltaCli, DeltasOverTheChainsBaseShowTheirVolume) {
  TempDir dir;
  ASSERT_TRUE(
      extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "chains.tar.xz", dir.path()));
  FileReadSeekVmdk base;
  ASSERT_TRUE(base.open(dir / "base.vmdk")) << base.lastError();
  const std::vector<std::uint8_t> state0 = readFileBytes(dir / "state0.raw");
  const std::vector<std::uint8_t> state1 = readFileBytes(dir / "state1.raw");

  const struct {
    VmdkDeltaKind kind;
    std::uint64_t grainSize;
    const char *name;
    const char *container;
  } deltas[] = {{VmdkDeltaKind::VmfsSparse, 1, "vmfs", "VMDK vmfsSparse delta"},
                {VmdkDeltaKind::SeSparse, 8, "se", "VMDK SESparse delta"}};
  for (const auto &d : deltas) {
    SCOPED_TRACE(d.container);
    VmdkDeltaLayout layout = deltaBetween(d.kind, d.grainSize, state0, state1);
    layout.parentCid = base.layerId();
    const std::string top = d.name + std::string(".vmdk");
    const BuiltVmdkDelta built = buildVmdkDelta(layout, d.name + std::string("-delta.vmdk"));
    writeFileText(dir / top, built.descriptor);
    writeFileBytes(dir / (d.name + std::string("-delta.vmdk")), built.extent);

    RecordingProgress progress;
    std::string error;
    const auto reader = openReader(ReaderChoice{}, dir / top, progress, error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_TRUE(progress.messages().empty());
    std::vector<std::uint8_t> got(state1.size());
    ASSERT_TRUE(static_cast<const readWriteInterface &>(*reader).readAt(0, got));
    EXPECT_TRUE(got == state1);

    const CliResult info = runProgram(QUILLON_CLI, {"info", (dir / top).string()});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("container:    ") + d.container), std::string::npos)
        << info.out;
    const auto chain = info.out.find("chain:\n");
    ASSERT_NE(chain, std::string::npos) << info.out;
    const std::string lines = info.out.substr(chain);
    EXPECT_NE(lines.find("0  " + top), std::string::npos) << lines;
    EXPECT_NE(lines.find(d.container), std::string::npos) << lines;
    EXPECT_NE(lines.find("parent base.vmdk"), std::string::npos) << lines;
    EXPECT_NE(lines.find("1  base.vmdk"), std::string::npos) << lines;

    const std::vector<std::string> volume = {
        (dir / top).string(), "--start", "0", "--end", "16383", "--fs", "FAT16"};
    std::vector<std::string> ls = {"ls"};
    ls.insert(ls.end(), volume.begin(), volume.end());
    const CliResult listed = runProgram(QUILLON_CLI, ls);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    for (const char *name : {"A.TXT", "B.BIN", "C.BIN"}) {
      EXPECT_NE(listed.out.find(name), std::string::npos) << name << "\n" << listed.out;
    }
    TempDir out;
    std::vector<std::string> save = {"save"};
    save.insert(save.end(), volume.begin(), volume.end());
    save.insert(save.end(), {"--out", out.path().string(), "--path", "A.TXT"});
    const CliResult saved = runProgram(QUILLON_CLI, save);
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_EQ(readFileText(out / "A.TXT"), "second version of a, longer than the first one\n");

    // The grains the delta holds are counted; cut short, it says so and is still read.
    EXPECT_NE(info.out.find("allocated:    "), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("image is truncated"), std::string::npos) << info.out;
    const std::filesystem::path extent = dir / (d.name + std::string("-delta.vmdk"));
    std::filesystem::resize_file(extent, built.extent.size() / 2);
    const CliResult cut = runProgram(QUILLON_CLI, {"info", (dir / top).string()});
    EXPECT_EQ(cut.exitCode, 0) << cut.err;
    EXPECT_NE(cut.err.find("quillon-cli: warning: image is truncated: "), std::string::npos)
        << cut.err;
  }
}

} // namespace
} // namespace quillon::test
