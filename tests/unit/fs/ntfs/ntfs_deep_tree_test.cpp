// The deep mode's folder tree on volumes whose boot sector is gone: records found anywhere are
// placed under the folder their parent reference names (record and sequence number), entries
// whose parent was not found go to ORPHAN_ENTRY, copies of one record are listed once, and
// records without their own number (NTFS 3.0) are grouped by disk order.
#include "fs/ntfs/ntfs_tree.h"
#include "support/ntfs_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillon {
namespace {

using test::NtfsBuilder;
using test::NtfsHarness;
using test::NtfsRecord;

constexpr std::uint64_t kMftOffset = 4 * 4096; // the builder's MFT starts at cluster 4

// Every path the tree shows below ROOT, sorted; a path shown twice is there twice.
std::vector<std::string> listedPaths(const ntfs &parser) {
  std::vector<std::string> paths;
  std::vector<std::pair<std::int64_t, std::string>> stack;
  for (const std::int64_t i : ntfsTopLevel(parser)) {
    stack.emplace_back(i, parser.entries[static_cast<std::size_t>(i)].name);
  }
  while (!stack.empty() && paths.size() <= 2 * parser.entries.size()) {
    const auto [folder, path] = stack.back();
    stack.pop_back();
    paths.push_back(path);
    for (const std::int64_t child : parser.children(folder)) {
      stack.emplace_back(child, path + "/" + parser.entries[static_cast<std::size_t>(child)].name);
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Puts the record at a volume offset outside the MFT and empties its MFT slot.
void moveRecord(NtfsBuilder &b, std::uint64_t number, std::uint64_t offset) {
  b.write(offset, NtfsBuilder::encodeRecord(b.record(number), number));
  b.remove(number);
}

struct DeepTreeCase {
  const char *what;
  bool rootFound;
};

void PrintTo(const DeepTreeCase &c, std::ostream *os) { *os << c.what; }

class NtfsDeepTreeTest : public ::testing::TestWithParam<DeepTreeCase> {};

TEST_P(NtfsDeepTreeTest, EntriesGoUnderTheParentTheirReferenceNames) {
  NtfsBuilder b;
  b.folder(40, "Docs").file(41, "a.txt", 40).folder(42, "Sub", 40).file(43, "b.txt", 42);
  moveRecord(b, 43, 300 * 4096);                   // far from its folder on disk
  b.file(44, "early.txt", 45).folder(45, "Later"); // its folder comes later on disk
  // A deleted folder: freeing it bumped its sequence number past its children's references.
  b.folder(46, "Gone", 5, false).file(47, "gone.txt", 46, {}, false);
  b.record(46).sequence = 2;
  // A parent record reused by another folder: the reference's sequence number no longer
  // matches, so the old child's folder is lost.
  b.folder(48, "Reused").file(49, "old-child.txt", 48).file(50, "new-child.txt", 48);
  b.record(48).sequence = 3;
  b.record(49).names[0].parentSequence = 2;
  b.record(50).names[0].parentSequence = 3;
  // Parents never found, a parent that is a file, and parent references that loop.
  b.file(51, "lost.txt", 60).folder(52, "Stray", 61).file(53, "in-stray.txt", 52);
  b.file(54, "host.txt").file(55, "guest.txt", 54);
  b.folder(56, "L1", 57).folder(57, "L2", 56);
  if (!GetParam().rootFound) {
    b.remove(5);
  }
  b.write(0, std::vector<std::uint8_t>(512, 0));
  NtfsHarness h(b.build());
  h.deepScan();

  // What hangs from the root goes to ORPHAN_ENTRY when the root was not found.
  const std::string top = GetParam().rootFound ? "" : "ORPHAN_ENTRY/";
  std::vector<std::string> want = {"ORPHAN_ENTRY",
                                   "ORPHAN_ENTRY/L1",
                                   "ORPHAN_ENTRY/L1/L2",
                                   "ORPHAN_ENTRY/Stray",
                                   "ORPHAN_ENTRY/Stray/in-stray.txt",
                                   "ORPHAN_ENTRY/guest.txt",
                                   "ORPHAN_ENTRY/lost.txt",
                                   "ORPHAN_ENTRY/old-child.txt"};
  for (const char *path : {"$MFT",          "$MFTMirr",        "$LogFile",
                           "$Volume",       "$AttrDef",        "$Bitmap",
                           "$Boot",         "$BadClus",        "$Secure",
                           "$UpCase",       "$Extend",         "Docs",
                           "Docs/a.txt",    "Docs/Sub",        "Docs/Sub/b.txt",
                           "Later",         "Later/early.txt", "Gone",
                           "Gone/gone.txt", "Reused",          "Reused/new-child.txt",
                           "host.txt"}) {
    want.push_back(top + path);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listedPaths(h.parser), want);

  EXPECT_EQ(h.parser.rootIndex < static_cast<std::int64_t>(h.parser.entries.size()),
            GetParam().rootFound);
  EXPECT_FALSE(h.entry(h.find("Gone")).inUse());
  EXPECT_EQ(h.entry(h.find("b.txt")).recordOffset, 300U * 4096);
  EXPECT_EQ(h.entry(h.find("Docs")).orphan, GetParam().rootFound ? 0 : 1);
  EXPECT_EQ(h.entry(h.find("a.txt")).orphan, 0);
  EXPECT_EQ(h.entry(h.find("lost.txt")).orphan, 1);
}

INSTANTIATE_TEST_SUITE_P(NtfsDeep, NtfsDeepTreeTest,
                         ::testing::Values(DeepTreeCase{"root_found", true},
                                           DeepTreeCase{"root_lost", false}),
                         [](const auto &info) { return std::string(info.param.what); });

// Two copies of record 60 (a file in the root): one in its MFT slot, one further on.
struct CopyCase {
  const char *what;
  NtfsRecord inSlot;
  NtfsRecord further;
  std::vector<std::string> listed; // root files other than the system files
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.what; }

NtfsRecord copy(const char *name, std::uint16_t sequence, bool inUse = true,
                std::uint64_t logSequence = 0) {
  NtfsRecord r = NtfsBuilder::namedRecord(name);
  r.sequence = sequence;
  r.inUse = inUse;
  r.logSequence = logSequence;
  return r;
}

class NtfsDeepCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(NtfsDeepCopyTest, ListsOneCopyOfARecord) {
  NtfsBuilder b;
  b.set(60, GetParam().inSlot);
  b.write(300 * 4096, NtfsBuilder::encodeRecord(GetParam().further, 60));
  b.write(0, std::vector<std::uint8_t>(512, 0));
  NtfsHarness h(b.build());
  h.deepScan();
  std::vector<std::string> listed;
  for (const std::string &path : listedPaths(h.parser)) {
    if (!path.starts_with("$") && path != kOrphanEntryName) {
      listed.push_back(path);
    }
  }
  EXPECT_EQ(listed, GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    NtfsDeep, NtfsDeepCopyTest,
    ::testing::Values(
        CopyCase{"same_copy_twice", copy("a.txt", 1), copy("a.txt", 1), {"a.txt"}},
        CopyCase{"the_one_changed_last",
                 copy("draft.txt", 1, true, 100),
                 copy("final.txt", 1, true, 900),
                 {"final.txt"}},
        CopyCase{"the_one_in_use", copy("stale.txt", 4, false), copy("kept.txt", 4), {"kept.txt"}},
        // Another sequence number is another file that once held the record.
        CopyCase{"two_incarnations",
                 copy("new.txt", 2),
                 copy("old.txt", 1, false),
                 {"new.txt", "old.txt"}}),
    [](const auto &info) { return std::string(info.param.what); });

// NTFS 3.0 record headers carry no number of their own, so the references cannot be matched:
// files go into the folder found last before them, folders under ORPHAN_ENTRY, newest first.
TEST(NtfsDeepTreeTest, RecordsWithoutTheirNumberAreGroupedByDiskOrder) {
  NtfsBuilder b;
  b.folder(16, "A").file(17, "a1").folder(18, "B").file(19, "b1").file(20, "b2");
  NtfsRecord unnamed;
  b.set(21, unnamed); // no $FILE_NAME: not kept
  for (std::uint64_t number = 0; number <= 21; ++number) {
    b.record(number).numbered = false;
  }
  b.write(0, std::vector<std::uint8_t>(512, 0));
  std::vector<std::uint8_t> image = b.build();
  // A second copy of b1 further on: listed again, inside the folder found last before it.
  std::copy_n(image.begin() + kMftOffset + 19 * 1024, 1024, image.begin() + 100 * 4096);
  NtfsHarness h(std::move(image));
  h.deepScan();

  EXPECT_FALSE(h.parser.runsKnown);
  EXPECT_FALSE(h.entry(0).hasName); // index 0 ends chains, so no record is kept there
  EXPECT_TRUE(h.progress.sawStatus("MFT ENTRY 2 Found.Parsing it .."));
  EXPECT_EQ(h.childNames(h.parser.rootIndex), std::vector<std::string>{kOrphanEntryName});
  const std::vector<std::string> top = h.childNames(h.parser.orphanIndex);
  ASSERT_GE(top.size(), 4U);
  // Folders newest first, then the records met before the first folder (the mirror's copies
  // and the first system records), also newest first.
  EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 4),
            (std::vector<std::string>{"B", "A", "$Extend", "$UpCase"}));
  EXPECT_EQ(std::count(top.begin(), top.end(), "$MFT"), 2);
  EXPECT_EQ(h.childNames(h.find("A")), std::vector<std::string>{"a1"});
  EXPECT_EQ(h.childNames(h.find("B")), (std::vector<std::string>{"b1", "b2", "b1"}));
  for (const NtfsEntry &e : h.parser.entries) {
    EXPECT_TRUE(e.ownIndex == 0 || e.hasName);
  }
}

} // namespace
} // namespace quillon
