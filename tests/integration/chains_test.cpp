// Snapshot chains made by qemu-img (make_chains.sh): a VMDK base, a middle layer and a top
// layer that each hold only what changed. Every layer reads as the disk state it holds; a lost,
// wrong or looping parent is said, never read around silently.
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillon::test {
namespace {

class Chains : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(
        extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "chains.tar.xz", dir_.path()));
  }
  [[nodiscard]] std::string at(const std::string &name) const { return (dir_ / name).string(); }
  [[nodiscard]] CliResult cli(std::vector<std::string> args) const {
    return runProgram(QUILLON_CLI, args);
  }
  TempDir dir_;
};

TEST_F(Chains, EveryLayerReadsAsTheStateItHolds) {
  for (const auto &[layer, state] : std::vector<std::pair<std::string, std::string>>{
           {"base.vmdk", "state0.raw"}, {"mid.vmdk", "state1.raw"}, {"top.vmdk", "state2.raw"}}) {
    SCOPED_TRACE(layer);
    RecordingProgress progress;
    std::string error;
    const auto reader = openReader(ReaderChoice{}, dir_ / layer, progress, error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_TRUE(progress.messages().empty());
    const std::vector<std::uint8_t> expected = readFileBytes(dir_ / state);
    ASSERT_EQ(reader->sectorCount() * 512, expected.size());
    std::vector<std::uint8_t> got(expected.size());
    const readWriteInterface &disk = *reader;
    ASSERT_TRUE(disk.readAt(0, got));
    EXPECT_TRUE(got == expected);
  }
}

// A copy of the disk reads only what some layer stores: the holes of every layer are skipped,
// and what they skip reads as zeros.
TEST_F(Chains, TheDiskCopySkipsWhatNoLayerHolds) {
  RecordingProgress progress;
  std::string error;
  const auto reader = openReader(ReaderChoice{}, dir_ / "top.vmdk", progress, error);
  ASSERT_NE(reader, nullptr) << error;
  const std::vector<std::uint8_t> state = readFileBytes(dir_ / "state2.raw");
  std::uint64_t holes = 0;
  for (std::uint64_t at = 0; at < state.size();) {
    const readWriteInterface::Stretch s = reader->stretchAt(at, state.size() - at);
    ASSERT_GT(s.length, 0U);
    if (s.hole) {
      holes += s.length;
      EXPECT_TRUE(std::all_of(state.begin() + static_cast<std::ptrdiff_t>(at),
                              state.begin() + static_cast<std::ptrdiff_t>(at + s.length),
                              [](std::uint8_t b) { return b == 0; }))
          << "a hole at " << at << " holds data";
    }
    at += s.length;
  }
  EXPECT_GT(holes, state.size() / 2); // three small layers over an 8 MiB disk
  TempDir out;
  const CliResult copied = cli({"image", at("top.vmdk"), "--out", out.path().string()});
  ASSERT_EQ(copied.exitCode, 0) << copied.err;
  EXPECT_TRUE(readFileBytes(out / "top.vmdk.img") == state);
}

TEST_F(Chains, InfoShowsTheChainDownToItsBase) {
  const CliResult r = cli({"info", at("top.vmdk")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto chain = r.out.find("chain:\n");
  ASSERT_NE(chain, std::string::npos) << r.out;
  const std::string lines = r.out.substr(chain);
  EXPECT_NE(lines.find("0  top.vmdk"), std::string::npos) << lines;
  EXPECT_NE(lines.find("parent mid.vmdk"), std::string::npos) << lines;
  EXPECT_NE(lines.find("2  base.vmdk"), std::string::npos) << lines;
  EXPECT_NE(lines.find("base\n"), std::string::npos) << lines;
}

TEST_F(Chains, FilesAreListedAndSavedThroughTheTop) {
  const std::vector<std::string> volume = {at("top.vmdk"), "--start", "0", "--end", "16383",
                                           "--fs", "FAT16"};
  std::vector<std::string> ls = {"ls"};
  ls.insert(ls.end(), volume.begin(), volume.end());
  const CliResult listed = cli(ls);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("A.TXT"), std::string::npos);
  EXPECT_NE(listed.out.find("C.BIN"), std::string::npos);
  EXPECT_NE(listed.out.find("D.BIN"), std::string::npos);
  TempDir out;
  std::vector<std::string> save = {"save"};
  save.insert(save.end(), volume.begin(), volume.end());
  save.insert(save.end(), {"--out", out.path().string()});
  const CliResult saved = cli(save);
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_EQ(readFileText(out / "A.TXT"), "second version of a, longer than the first one\n");
  EXPECT_EQ(std::filesystem::file_size(out / "D.BIN"), 30000U);
}

// The states were made with known changes: A.TXT rewritten, C.BIN added (state 1), B.BIN
// removed and D.BIN added (state 2).
TEST_F(Chains, DiffListsWhatChangedBetweenTwoLayers) {
  const std::vector<std::string> volume = {"--start", "0", "--end", "16383", "--fs", "FAT16"};
  std::vector<std::string> args = {"diff", at("top.vmdk")};
  args.insert(args.end(), volume.begin(), volume.end());
  args.insert(args.end(), {"--against", at("base.vmdk")});
  CliResult r = cli(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = r.out.substr(at, end - at);
    lines.push_back(line.substr(0, line.find("  (")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"changed  A.TXT", "removed  B.BIN", "added    C.BIN",
                                             "added    D.BIN"}));
  args.push_back("--json");
  args[1] = at("mid.vmdk");
  args[args.size() - 2] = at("top.vmdk"); // --against the later state: the other way round
  r = cli(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"change":"added","path":"B.BIN","afterSize":20000)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"({"change":"removed","path":"D.BIN","beforeSize":30000)"),
            std::string::npos)
      << r.out;
}

TEST_F(Chains, LostWrongAndLoopingParentsAreSaid) {
  // The base is gone: an error that names it, where it was looked for, and the ways on.
  std::filesystem::rename(dir_ / "base.vmdk", dir_ / "elsewhere.vmdk");
  CliResult r = cli({"info", at("top.vmdk")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot find the parent of mid.vmdk: it names base.vmdk (looked for " +
                       at("base.vmdk") + ")"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("--parent FILE"), std::string::npos);
  EXPECT_NE(r.err.find("--no-parent"), std::string::npos);

  // --no-parent reads a layer alone, with a warning.
  r = cli({"info", at("mid.vmdk"), "--no-parent"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("warning: mid.vmdk is read without its parent base.vmdk"),
            std::string::npos)
      << r.err;

  // --parent names the moved base; the moved file is the right one, so no warning.
  r = cli({"info", at("mid.vmdk"), "--parent", at("elsewhere.vmdk")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

  // A wrong parent (its CID is not the one the child recorded) is a warning, and reading goes
  // on.
  r = cli({"info", at("top.vmdk"), "--parent", at("elsewhere.vmdk")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("warning: elsewhere.vmdk may not be the parent of top.vmdk"),
            std::string::npos)
      << r.err;

  // A layer that names itself: the chain loops.
  std::vector<std::uint8_t> top = readFileBytes(dir_ / "top.vmdk");
  const std::string hint = "parentFileNameHint=\"mid.vmdk\"";
  const auto found = std::search(top.begin(), top.end(), hint.begin(), hint.end());
  ASSERT_NE(found, top.end());
  const std::string self = "parentFileNameHint=\"lop.vmdk\"";
  std::copy(self.begin(), self.end(), found);
  writeFileBytes(dir_ / "lop.vmdk", top);
  r = cli({"info", at("lop.vmdk")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the snapshot chain loops: lop.vmdk names"), std::string::npos) << r.err;

  r = cli({"info", at("top.vmdk"), "--parent", at("mid.vmdk"), "--no-parent"});
  EXPECT_EQ(r.exitCode, 2);
}

} // namespace
} // namespace quillon::test
