// Carving real files through quillon-cli. A volume of files written by ImageMagick, Ghostscript,
// zlib and Python's zipfile and wave modules, each followed by random bytes
// (tests/fixtures/make_carve_files.sh): every file is found where it lies, validated, and
// written byte-identical. Volumes made by mkntfs with ntfs-3g, mkfs.fat with mtools and mke2fs
// with debugfs that hold live and deleted files (tests/fixtures/make_carve_free.sh): carving
// the free space alone gives back every deleted file and none of the live ones.
#include "support/cli_runner.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace quillon::test {
namespace {

using ByteVec = std::vector<std::uint8_t>;

struct Find {
  std::string category;
  std::string name;
  std::uint64_t size = 0;
  bool validated = false;
};

// The finds of `carve --json`, by their start.
std::map<std::uint64_t, Find> parseFinds(const std::string &out) {
  std::map<std::uint64_t, Find> finds;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) {
      finds[std::stoull(jsonField(line, "start"))] = {
          jsonField(line, "category"), jsonField(line, "name"),
          std::stoull(jsonField(line, "size")), jsonField(line, "validated") == "true"};
    }
  }
  return finds;
}

// Every file written under folder, by its bytes.
std::multiset<ByteVec> writtenFiles(const std::filesystem::path &folder) {
  std::multiset<ByteVec> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      files.insert(readFileBytes(e.path()));
    }
  }
  return files;
}

TEST(CarveFiles, EveryRealFileComesBackByteIdentical) {
  TempDir dir;
  ASSERT_TRUE(
      extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "carve_files.tar.xz", dir.path()));
  // WebP has no rule in the default file: one of our own, which names the format.
  const std::string sig = (dir / "webp.sig").string();
  const CliResult added =
      runProgram(QUILLON_CLI,
                 {"signatures", "add", sig, "--ext", "webp", "--start-sig",
                  "52,49,46,46,*,*,*,*,57,45", "--approx-size", "1000000", "--category", "Images"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  const std::filesystem::path out = dir / "out";
  const CliResult r =
      runProgram(QUILLON_CLI, {"carve", (dir / "image.raw").string(), "--signatures", sig, "--out",
                               out.string(), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::uint64_t, Find> finds = parseFinds(r.out);

  std::ifstream manifest(dir / "manifest.tsv");
  std::size_t files = 0;
  for (std::string line; std::getline(manifest, line); ++files) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    fields >> name >> at >> size;
    SCOPED_TRACE(name);
    const auto it = finds.find(at);
    ASSERT_NE(it, finds.end());
    const Find &f = it->second;
    EXPECT_TRUE(f.validated);
    EXPECT_EQ(f.size, size);
    EXPECT_EQ(f.name, std::to_string(at) + " ." + name.substr(name.rfind('.') + 1));
    EXPECT_TRUE(readFileBytes(out / f.category / f.name) == readFileBytes(dir / "files" / name));
    finds.erase(it);
  }
  EXPECT_EQ(files, 17U);
  EXPECT_TRUE(finds.empty()) << finds.size() << " finds more, the first at "
                             << finds.begin()->first;
}

TEST(CarveFreeOnly, DeletedFilesAreCarvedAndLiveOnesAreNot) {
  TempDir dir;
  ASSERT_TRUE(
      extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "carve_free.tar.xz", dir.path()));
  std::map<std::string, std::multiset<ByteVec>> live;
  std::map<std::string, std::multiset<ByteVec>> deleted;
  std::ifstream manifest(dir / "manifest.tsv");
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream fields(line);
    std::string image;
    std::string name;
    std::string state;
    fields >> image >> name >> state;
    (state == "live" ? live : deleted)[image].insert(readFileBytes(dir / "files" / name));
  }
  ASSERT_EQ(deleted.size(), 3U);
  for (const auto &[image, gone] : deleted) {
    SCOPED_TRACE(image);
    // The whole image is the volume; its file system is told by its first sectors.
    const std::string last = std::to_string(std::filesystem::file_size(dir / image) / 512 - 1);
    const std::vector<std::string> volume = {
        "carve", (dir / image).string(), "--start", "0", "--end", last};
    std::vector<std::string> freeOnly = volume;
    freeOnly.insert(freeOnly.end(), {"--free-only", "--out", (dir / (image + ".free")).string()});
    const CliResult r = runProgram(QUILLON_CLI, freeOnly);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Only the free space of the "), std::string::npos) << r.err;
    EXPECT_EQ(writtenFiles(dir / (image + ".free")), gone);

    // Carved whole, the volume gives the live files too.
    std::vector<std::string> whole = volume;
    whole.insert(whole.end(), {"--out", (dir / (image + ".all")).string()});
    ASSERT_EQ(runProgram(QUILLON_CLI, whole).exitCode, 0);
    std::multiset<ByteVec> every = gone;
    every.insert(live[image].begin(), live[image].end());
    EXPECT_EQ(writtenFiles(dir / (image + ".all")), every);
  }
}

} // namespace
} // namespace quillon::test
