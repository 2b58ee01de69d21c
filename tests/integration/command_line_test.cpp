// quillon-cli as a command line: its version and help, one line per error, shell-style patterns,
// the deleted-only listing, a save of several paths at once, and the man page and completion
// made from the same help texts. Over the NTFS fixture (tests/fixtures/make_ntfs.sh).
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace quillon::test {
namespace {

class CommandLine : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(
        extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "ntfs.tar.xz", dir_.path()));
  }
  [[nodiscard]] std::string disk() const { return (dir_ / "ntfs-disk.raw").string(); }
  static CliResult cli(std::vector<std::string> args) { return runProgram(QUILLON_CLI, args); }
  // A file the build made beside the program.
  static std::filesystem::path besideCli(const char *name) {
    return std::filesystem::path(QUILLON_CLI).parent_path() / name;
  }
  static std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }
  TempDir dir_;
};

TEST_F(CommandLine, VersionAndEachCommandsHelp) {
  const CliResult version = cli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("quillon-cli ", 0), 0U) << version.out;

  const CliResult overview = cli({"--help"});
  EXPECT_EQ(overview.exitCode, 0);
  for (const char *command :
       {"info", "volumes", "ls", "save", "search", "candidates", "image", "carve", "diff"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(overview.out.find(std::string("  ") + command + " "), std::string::npos);
    // --help anywhere among a command's words prints its options, one line each.
    const CliResult help = cli({command, "IMAGE", "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_EQ(help.out.rfind(std::string("usage: quillon-cli ") + command + " ", 0), 0U);
    for (const std::string &line : lines(help.out)) {
      if (line.starts_with("  --")) {
        EXPECT_GT(line.find("  ", 4), 4U) << "option without its text: " << line;
      }
    }
  }
  const CliResult ls = cli({"ls", "--help"});
  for (const char *option : {"  --deleted ", "  --recursive ", "  --volume N ", "  --type "}) {
    EXPECT_NE(ls.out.find(option), std::string::npos) << option;
  }
  const CliResult sub = cli({"signatures", "add", "--help"});
  EXPECT_EQ(sub.exitCode, 0);
  EXPECT_NE(sub.out.find("  --start-sig BYTES"), std::string::npos) << sub.out;
  // An option the help does not name is refused.
  const CliResult unknown = cli({"ls", disk(), "--volume", "0", "--recursve"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err, "quillon-cli: ls: unknown option --recursve\n");
}

TEST_F(CommandLine, AnErrorIsSaidOnce) {
  const std::string missing = (dir_ / "nothing.vmdk").string();
  for (const char *command : {"info", "volumes"}) {
    const CliResult r = cli({command, missing});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "quillon-cli: cannot open " + missing + ": No such file or directory\n");
  }
}

TEST_F(CommandLine, GlobsDeletedEntriesAndSeveralPaths) {
  // A shell-style pattern matches whole names, with case ignored.
  const CliResult glob = cli({"search", disk(), "--volume", "0", "--glob", "*.DOC"});
  ASSERT_EQ(glob.exitCode, 0) << glob.err;
  EXPECT_NE(glob.out.find(" Docs/report.doc\n"), std::string::npos) << glob.out;
  EXPECT_EQ(glob.out.find("old_report.txt"), std::string::npos) << glob.out;
  const CliResult one = cli({"search", disk(), "--volume", "0", "--glob", "report.do?"});
  EXPECT_EQ(lines(one.out).size(), 2U) << one.out; // the header and Docs/report.doc

  const CliResult deleted = cli({"ls", disk(), "--volume", "0", "--recursive", "--deleted"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  const std::vector<std::string> rows = lines(deleted.out);
  ASSERT_GT(rows.size(), 2U);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].ends_with("  [deleted]")) << rows[i];
  }
  EXPECT_NE(deleted.out.find(" Docs/deleted_note.txt  [deleted]"), std::string::npos);

  TempDir out;
  const CliResult saved = cli({"save", disk(), "--volume", "0", "--out", out.path().string(),
                               "--path", "Docs/report.doc", "--path", "Docs/Nested"});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_EQ(saved.err, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(out / "report.doc"));
  EXPECT_TRUE(std::filesystem::is_regular_file(out / "photo.jpg"));
  EXPECT_TRUE(std::filesystem::is_regular_file(out / "Deeper" / "deep.txt"));
  EXPECT_NE(saved.out.find("3 files written into " + out.path().string() + ", "), std::string::npos)
      << saved.out;
  // A path that is not on the volume saves nothing.
  TempDir none;
  const CliResult typo = cli({"save", disk(), "--volume", "0", "--out", none.path().string(),
                              "--path", "Docs/report.doc", "--path", "Docs/nope"});
  EXPECT_EQ(typo.exitCode, 1);
  EXPECT_TRUE(std::filesystem::is_empty(none.path()));
}

TEST_F(CommandLine, ManPageAndCompletion) {
  const std::filesystem::path page = besideCli("quillon-cli.1");
  ASSERT_TRUE(std::filesystem::is_regular_file(page));
  if (std::system("command -v man >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "man is not installed";
  }
  const CliResult man = runProgram("/usr/bin/env", {"MANWIDTH=100", "man", "-l", page.string()});
  ASSERT_EQ(man.exitCode, 0) << man.err;
  for (const char *text :
       {"SYNOPSIS", "quillon-cli save IMAGE VOLUME --out DIR", "--no-parent", "EXIT STATUS"}) {
    EXPECT_NE(man.out.find(text), std::string::npos) << text;
  }
  const std::filesystem::path completion = besideCli("quillon-cli.bash");
  const CliResult words = runProgram(
      "/bin/bash", {"-c", "source '" + completion.string() +
                              "'; COMP_WORDS=(quillon-cli ls --recu); COMP_CWORD=2; _quillon_cli;"
                              " echo \"${COMPREPLY[*]}\"; COMP_WORDS=(quillon-cli sa); "
                              "COMP_CWORD=1; _quillon_cli; echo \"${COMPREPLY[*]}\""});
  EXPECT_EQ(words.out, "--recursive\nsave\n") << words.err;
}

} // namespace
} // namespace quillon::test
