// ext3 and ext4 volumes written by the kernel through a loop mount and emptied with rm and
// rm -r (tests/fixtures/make_ext_journal.sh): every removed file whose journal copies survive is
// listed as deleted under its path and saved with its modification time, byte-identical, or
// with zeros (a Partial save) exactly where its blocks belong to another file now; a removed file
// whose copies were written over is not listed under its path; nothing listed as deleted saves
// bytes that were never written; and the live files are those the mount (and debugfs) listed.
#include "ext_harness.h"

#include "disk/memory_reader.h"
#include "support/file_util.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace quillon::test {
namespace {

struct Removed {
  std::string fingerprint;
  std::int64_t mtime = 0;
  std::vector<ByteRange> zeros;
  std::string savedFingerprint;
};

struct Manifest {
  std::set<std::string> live;
  std::map<std::string, Removed> back;
  std::set<std::string> lost;
  std::set<std::string> written; // fingerprints of every file ever written
};

Manifest readManifest(const std::filesystem::path &path) {
  Manifest m;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto f = tabFields(line);
    if (f[0] == "file" && f.size() == 5) {
      m.live.insert(f[1]);
      m.written.insert(f[3]);
    } else if (f[0] == "deleted" && f.size() == 8) {
      Removed r{f[3], std::stoll(f[4]), {}, f[7]};
      std::istringstream ranges(f[6] == "-" ? "" : f[6]);
      for (std::string range; std::getline(ranges, range, ',');) {
        const auto plus = range.find('+');
        r.zeros.push_back(
            {std::stoull(range.substr(0, plus)), std::stoull(range.substr(plus + 1))});
      }
      m.back[f[1]] = r;
      m.written.insert(f[3]);
    } else if (f[0] == "lost" && f.size() == 5) {
      m.lost.insert(f[1]);
      m.written.insert(f[3]);
    }
  }
  return m;
}

class ExtJournalVolume : public ::testing::TestWithParam<const char *> {
protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(extractArchive(std::filesystem::path(QUILLON_FIXTURES) / "ext_journal.tar.xz",
                               dir_->path()));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> ExtJournalVolume::dir_;

TEST_P(ExtJournalVolume, RemovedFilesComeBackAndTheLiveListingStays) {
  const std::filesystem::path image = dir_->path() / GetParam();
  const Manifest m = readManifest(std::filesystem::path(image).replace_extension(".tsv"));
  ASSERT_FALSE(m.back.empty());
  ExtHarness h(std::make_unique<MemoryReader>(readFileBytes(image)),
               makeVolumeRecord("extX", 0, std::filesystem::file_size(image) / 512));
  ASSERT_TRUE(h.scan());
  EXPECT_TRUE(h.parser.journalNote().empty()) << h.parser.journalNote();

  std::set<std::string> live;
  std::multimap<std::string, ItemData> deleted;
  ASSERT_TRUE(listBelow(h.browser, ListedEntry{}, true, &h.control, [&](const ListedEntry &e) {
    if (e.info.folder) {
      return;
    }
    const std::string path = joinPath(e.path);
    if (e.info.deleted) {
      deleted.emplace(path, e.record);
    } else {
      live.insert(path);
    }
  }));
  EXPECT_EQ(live, m.live);

  for (const auto &[path, r] : m.back) {
    SCOPED_TRACE(path);
    ASSERT_EQ(deleted.count(path), 1U);
    const SaveResult saved = h.browser.saveFile(deleted.find(path)->second, h.out.path());
    ASSERT_TRUE(saved.written()) << saved.error;
    EXPECT_EQ(saved.status, r.zeros.empty() ? SaveStatus::Complete : SaveStatus::Partial);
    EXPECT_EQ(saved.zeroRanges, r.zeros);
    EXPECT_EQ(fnv1aHex(readFileBytes(saved.path)), r.savedFingerprint);
    struct stat st {};
    ASSERT_EQ(::stat(saved.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, r.mtime);
    std::filesystem::remove(saved.path);
  }
  for (const std::string &path : m.lost) {
    EXPECT_EQ(deleted.count(path), 0U) << path;
  }
  // Whatever else is listed as deleted (a file the journal kept without a name) is whole only
  // when its bytes are those of a file that was written.
  for (const auto &[path, record] : deleted) {
    if (m.back.contains(path)) {
      continue;
    }
    SCOPED_TRACE(path);
    const SaveResult saved = h.browser.saveFile(record, h.out.path());
    if (saved.status == SaveStatus::Complete) {
      EXPECT_TRUE(m.written.contains(fnv1aHex(readFileBytes(saved.path))));
    }
    std::filesystem::remove(saved.path);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, ExtJournalVolume,
                         ::testing::Values("ext4.img", "ext3.img", "later.img", "reused.img"),
                         [](const auto &info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

} // namespace
} // namespace quillon::test
