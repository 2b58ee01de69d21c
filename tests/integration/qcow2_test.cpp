// QCOW2 images made by qemu-img (make_qcow2.sh): every image, snapshot and chain reads as the
// raw disk state it holds; what cannot be read is refused with its reason.
#include "core/progress.h"
#include "disk/reader_factory.h"
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace quillon::test {
namespace {

class Qcow2Images : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(
        extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "qcow2.tar.xz", dir_.path()));
  }
  [[nodiscard]] std::string at(const std::string &name) const { return (dir_ / name).string(); }
  [[nodiscard]] CliResult cli(std::vector<std::string> args) const {
    return runProgram(QUILLON_CLI, args);
  }
  TempDir dir_;
};

TEST_F(Qcow2Images, EveryImageReadsAsTheStateItHolds) {
  struct Case {
    const char *image;
    const char *snapshot;
    const char *state;
  };
  const Case cases[] = {
      {"v3.qcow2", "", "state0.raw"},         {"v2.qcow2", "", "state0.raw"},
      {"compressed.qcow2", "", "state0.raw"}, {"child.qcow2", "", "state1.raw"},
      {"sub.qcow2", "", "state1.raw"},        {"snap.qcow2", "", "state1.raw"},
      {"snap.qcow2", "snap1", "state0.raw"},  {"snap.qcow2", "1", "state0.raw"},
      {"datafile.qcow2", "", "state0.raw"},  {"zstd.qcow2", "", "state0.raw"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.snapshot);
    RecordingProgress progress;
    std::string error;
    ReaderChoice choice;
    choice.snapshot = c.snapshot;
    const auto reader = openReader(choice, dir_ / c.image, progress, error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_TRUE(progress.messages().empty());
    const std::vector<std::uint8_t> expected = readFileBytes(dir_ / c.state);
    ASSERT_EQ(reader->sectorCount() * 512, expected.size());
    std::vector<std::uint8_t> got(expected.size());
    const readWriteInterface &disk = *reader;
    ASSERT_TRUE(disk.readAt(0, got));
    EXPECT_TRUE(got == expected);
  }
}

TEST_F(Qcow2Images, InfoNamesTheContainerAndListsTheSnapshots) {
  CliResult r = cli({"info", at("snap.qcow2")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("container:    QCOW2 v3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("snapshots:\n  1      snap1 "), std::string::npos) << r.out;

  r = cli({"info", at("snap.qcow2"), "--snapshot", "snap1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("container:    QCOW2 v3 (snapshot 1 snap1)"), std::string::npos) << r.out;

  r = cli({"info", at("sub.qcow2")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("QCOW2 v3 (extended L2)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("parent base.qcow2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("snapshots:"), std::string::npos) << r.out;
}

TEST_F(Qcow2Images, WhatCannotBeReadIsRefusedWithItsReason) {
  // A snapshot that is not there: the ones that are.
  CliResult r = cli({"info", at("snap.qcow2"), "--snapshot", "nosuch"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("snap.qcow2 has no snapshot nosuch; its snapshots: 1 (snap1)"),
            std::string::npos)
      << r.err;

  // A lost backing file is the chain's error, never a layer read alone.
  std::filesystem::rename(dir_ / "base.qcow2", dir_ / "moved.qcow2");
  r = cli({"info", at("child.qcow2")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot find the parent of child.qcow2: it names base.qcow2 (looked for " +
                       at("base.qcow2") + ")"),
            std::string::npos)
      << r.err;
  r = cli({"info", at("child.qcow2"), "--parent", at("moved.qcow2")});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // A lost external data file.
  std::filesystem::remove(dir_ / "datafile.data");
  r = cli({"info", at("datafile.qcow2")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot find the data file of datafile.qcow2: it names datafile.data"),
            std::string::npos)
      << r.err;

  // A backing file in a format that is not read.
  std::vector<std::uint8_t> child = readFileBytes(dir_ / "child.qcow2");
  const std::vector<std::uint8_t> format = {0xE2, 0x79, 0x2A, 0xCA, 0,   0,  0,
                                            5,    'q',  'c',  'o',  'w', '2'};
  const auto found = std::search(child.begin(), child.end(), format.begin(), format.end());
  ASSERT_NE(found, child.end());
  const std::vector<std::uint8_t> qed = {0xE2, 0x79, 0x2A, 0xCA, 0, 0, 0, 3, 'q', 'e', 'd', 0, 0};
  std::copy(qed.begin(), qed.end(), found);
  writeFileBytes(dir_ / "qedchild.qcow2", child);
  r = cli({"info", at("qedchild.qcow2")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the backing file base.qcow2 of qedchild.qcow2 is a qed image, a format "
                       "that cannot be read"),
            std::string::npos)
      << r.err;


  // A container that is recognised but not read is not a raw disk.
  std::vector<std::uint8_t> qedImage(65536, 0);
  std::copy_n("QED", 4, qedImage.begin());
  writeFileBytes(dir_ / "disk.qed", qedImage);
  r = cli({"info", at("disk.qed")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("disk.qed is a QED image, a container that cannot be read"),
            std::string::npos)
      << r.err;

  r = cli({"info", at("state0.raw"), "--snapshot", "snap1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("--snapshot chooses a snapshot inside a QCOW2 image"), std::string::npos)
      << r.err;
}

} // namespace
} // namespace quillon::test
