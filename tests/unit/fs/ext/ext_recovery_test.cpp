// Deleted files and folders brought back through the journal, on volumes built in memory the
// way the kernel leaves them: a removed file's inode freed with its block map and size cleared,
// its record wiped, its folder's blocks freed and revoked; the journal holding the older copies.
// The live listing never changes; names, folders, data and times come from the copies of the
// right time; a volume whose journal cannot be read says so and lists what it holds.
#include "ext_harness.h"

#include "browse/tree_growth.h"
#include "core/byte_order.h"
#include "support/journal_builder.h"

namespace quillon::test {
namespace {

constexpr std::uint32_t kDeletedAt = 1700009999;

// Bytes of n blocks, each block telling which it is.
std::vector<std::uint8_t> dataOf(const std::string &tag, std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(tag[i % tag.size()] + (i / 1024));
  }
  return out;
}

// The copy of a volume block as it is now.
std::vector<std::uint8_t> snapshot(ExtBuilder &b, std::uint64_t block) { return b.block(block); }

// The block an inode's i_block[0] names, as written.
std::uint32_t firstBlock(ExtBuilder &b, std::uint32_t inode) {
  const std::size_t at =
      (std::size_t{(inode - 1) % b.options().inodesPerGroup} * b.options().inodeSize) %
      b.blockSize();
  return le32(b.block(b.inodeBlock(inode)), at + 0x28);
}

// The inode as the kernel leaves it once removed.
ExtInode removed(ExtInode inode) {
  inode.links = 0;
  inode.dtime = kDeletedAt;
  inode.size = 0;
  inode.block = {};
  return inode;
}

std::vector<std::string> liveOnly(const std::vector<std::string> &listing) {
  std::vector<std::string> live;
  std::copy_if(listing.begin(), listing.end(), std::back_inserter(live),
               [](const std::string &p) { return p.back() != '*' && !p.starts_with("ORPHAN"); });
  return live;
}

// root: lost+found, keep/ (a.txt live, removed.txt removed), gone.txt removed, docs/ removed
// with d1.txt and sub/s.txt in it. Transaction 10 logged them all; transaction 11 the removal.
ExtBuilder removalVolume(bool withJournal, JournalOptions journal = {.blocks = 96}) {
  ExtBuilder b;
  JournalBuilder j(journal);
  ExtInode file;
  file.mtime = 1700001111;
  b.addFolder(2, 2, {{11, "lost+found", 2}, {12, "keep", 2}, {13, "gone.txt", 1}, {14, "docs", 2}});
  b.addFolder(11, 2, {});
  b.addFolder(12, 2, {{15, "a.txt", 1}, {16, "removed.txt", 1}});
  b.addFile(15, bytesOf("alive"));
  const std::uint64_t gone = b.addFile(13, dataOf("gone", 3000), file);
  const std::uint64_t removedData = b.addFile(16, dataOf("removed", 1500), file);
  b.addFolder(14, 2, {{17, "d1.txt", 1}, {18, "sub", 2}});
  const std::uint64_t d1 = b.addFile(17, dataOf("d1", 700), file);
  b.addFolder(18, 14, {{19, "s.txt", 1}});
  const std::uint64_t s = b.addFile(19, dataOf("s", 2100), file);
  const std::uint32_t root = firstBlock(b, 2);
  const std::uint32_t keep = firstBlock(b, 12);
  const std::uint32_t docs = firstBlock(b, 14);
  const std::uint32_t sub = firstBlock(b, 18);
  JournalTransaction t10{.sequence = 10};
  for (const std::uint64_t block :
       {std::uint64_t{root}, std::uint64_t{keep}, std::uint64_t{docs}, std::uint64_t{sub},
        b.inodeBlock(13), b.inodeBlock(16), b.inodeBlock(17), b.inodeBlock(19)}) {
    t10.copies.emplace_back(block, snapshot(b, block));
  }
  j.add(t10);

  // The removal: records wiped, inodes freed, folder blocks freed (their bytes cleared here so
  // that only the journal can name what was in them).
  b.write(root, b.dirBlock({{2, ".", 2}, {2, "..", 2}, {11, "lost+found", 2}, {12, "keep", 2}}));
  b.write(keep, b.dirBlock({{12, ".", 2}, {2, "..", 2}, {15, "a.txt", 1}}));
  for (const std::uint32_t inode : {13, 16, 17, 19}) {
    b.writeInode(inode, removed(file));
  }
  for (const std::uint32_t inode : {14, 18}) {
    ExtInode folder;
    folder.mode = kExtDirMode;
    b.writeInode(inode, removed(folder));
  }
  for (const std::uint64_t block : {gone, gone + 1, gone + 2, removedData, removedData + 1, d1, s,
                                    s + 1, s + 2, std::uint64_t{docs}, std::uint64_t{sub}}) {
    b.setInUse(block, false);
  }
  b.write(docs, std::vector<std::uint8_t>(b.blockSize(), 0));
  b.write(sub, std::vector<std::uint8_t>(b.blockSize(), 0));
  JournalTransaction t11{.sequence = 11, .revokes = {docs, sub}};
  for (const std::uint64_t block : {std::uint64_t{root}, std::uint64_t{keep}, b.inodeBlock(13),
                                    b.inodeBlock(16), b.inodeBlock(17), b.inodeBlock(19)}) {
    t11.copies.emplace_back(block, snapshot(b, block));
  }
  j.add(t11);
  if (withJournal) {
    b.addJournal(j.bytes());
  }
  return b;
}

TEST(ExtJournalRecovery, RemovedFilesAndFoldersComeBackWithNamesAndData) {
  for (const int checksum : {0, 3}) {
    SCOPED_TRACE(checksum == 0 ? "no checksums" : "checksum v3");
    ExtHarness h(removalVolume(true, {.blocks = 96, .checksum = checksum}));
    ASSERT_TRUE(h.scan());
    EXPECT_TRUE(h.parser.journalNote().empty()) << h.parser.journalNote();
    const auto listing = h.listing();
    EXPECT_EQ(listing, (std::vector<std::string>{
                           "docs/*", "docs/sub/*", "docs/sub/s.txt*", "docs/d1.txt*", "gone.txt*",
                           "keep/", "keep/removed.txt*", "keep/a.txt", "lost+found/", "./"}));
    EXPECT_EQ(h.saved("gone.txt"), dataOf("gone", 3000));
    EXPECT_EQ(h.saved("keep/removed.txt"), dataOf("removed", 1500));
    EXPECT_EQ(h.saved("docs/d1.txt"), dataOf("d1", 700));
    EXPECT_EQ(h.saved("docs/sub/s.txt"), dataOf("s", 2100));
    const SaveResult whole = h.browser.saveFile(h.at("docs/sub/s.txt"), h.out.path(), "again.txt");
    EXPECT_EQ(whole.status, SaveStatus::Complete);
    // Size and times are the copy's, not the freed inode's.
    EXPECT_EQ(h.browser.dataSize(h.at("gone.txt")), 3000U);
    EXPECT_EQ(h.browser.times(h.at("gone.txt")).modified, 1700001111);
    // The live entries are those of the same volume without a journal.
    ExtHarness plain(removalVolume(false));
    ASSERT_TRUE(plain.scan());
    EXPECT_EQ(liveOnly(listing), liveOnly(plain.listing()));
    // In the tree they are drawn deleted, like every deleted entry.
    ItemTree tree;
    fillTopLevel(h.browser, tree);
    for (const ItemHandle item : tree.children(tree.rootItem())) {
      EXPECT_EQ(tree.deletedLook(item), tree.text(item) == "docs" || tree.text(item) == "gone.txt")
          << tree.text(item);
    }
  }
}

// A file of twenty 1 KiB blocks through a block map: twelve direct pointers and a single
// indirect block. How its indirect block can be had after the removal decides what comes back.
TEST(ExtJournalRecovery, IndirectBlocksAreReadAsTheyWereWhenTheInodeWasCopied) {
  struct Case {
    const char *what;
    bool logged;  // the journal holds the indirect block's copy from the file's time
    bool reused;  // another file owns the indirect block now (with other pointers, logged)
    bool partial; // blocks 12-19 cannot be found
  };
  const std::vector<Case> cases = {
      {"the copy of its time, though revoked and the block since another file's", true, true,
       false},
      {"no copy: the freed block as it lies", false, false, false},
      {"no copy, and the block is another file's: unknown, written as zeros", false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ExtBuilder b;
    JournalBuilder j({.blocks = 64});
    b.addFolder(2, 2, {{11, "lost+found", 2}, {13, "big.bin", 1}});
    b.addFolder(11, 2, {});
    const std::vector<std::uint8_t> data = dataOf("big", 20 * 1024);
    const std::uint64_t first = b.allocate(20);
    b.write(first, data);
    const std::uint64_t indirect = b.allocate();
    std::map<std::uint32_t, std::uint32_t> pointers;
    for (std::uint32_t i = 0; i < 8; ++i) {
      pointers[i] = static_cast<std::uint32_t>(first + 12 + i);
    }
    b.writePointers(indirect, pointers);
    std::vector<std::uint32_t> direct;
    for (std::uint32_t i = 0; i < 12; ++i) {
      direct.push_back(static_cast<std::uint32_t>(first + i));
    }
    ExtInode file;
    file.size = data.size();
    file.block = extBlockMap(direct, static_cast<std::uint32_t>(indirect));
    b.writeInode(13, file);
    const std::uint32_t root = firstBlock(b, 2);
    JournalTransaction t20{
        .sequence = 20,
        .copies = {{root, snapshot(b, root)}, {b.inodeBlock(13), snapshot(b, b.inodeBlock(13))}}};
    if (c.logged) {
      t20.copies.emplace_back(indirect, snapshot(b, indirect));
    }
    j.add(t20);
    // The removal frees the data and the indirect block, and revokes the latter.
    b.write(root, b.dirBlock({{2, ".", 2}, {2, "..", 2}, {11, "lost+found", 2}}));
    b.writeInode(13, removed(file));
    for (std::uint64_t i = 0; i < 20; ++i) {
      b.setInUse(first + i, false);
    }
    b.setInUse(indirect, false);
    j.add({.sequence = 21,
           .copies = {{root, snapshot(b, root)}, {b.inodeBlock(13), snapshot(b, b.inodeBlock(13))}},
           .revokes = {indirect}});
    if (c.reused) {
      // Another file's indirect block now, pointing at blocks of its own.
      const std::uint64_t other = b.allocate(1);
      b.block(indirect) = std::vector<std::uint8_t>(1024, 0);
      b.writePointers(indirect, {{0, static_cast<std::uint32_t>(other)}});
      b.setInUse(indirect, true);
      j.add({.sequence = 22, .copies = {{indirect, snapshot(b, indirect)}}});
    }
    b.addJournal(j.bytes());
    ExtHarness h(b);
    ASSERT_TRUE(h.scan());
    const SaveResult saved = h.browser.saveFile(h.at("big.bin"), h.out.path());
    ASSERT_TRUE(saved.written()) << saved.error;
    std::vector<std::uint8_t> expected = data;
    if (c.partial) {
      std::fill(expected.begin() + 12 * 1024, expected.end(), 0);
      EXPECT_EQ(saved.status, SaveStatus::Partial);
      EXPECT_EQ(saved.zeroRanges, (std::vector<ByteRange>{{12 * 1024, 8 * 1024}}));
    } else {
      EXPECT_EQ(saved.status, SaveStatus::Complete);
    }
    EXPECT_EQ(readFileBytes(saved.path), expected);
  }
}

TEST(ExtJournalRecovery, BlocksAnotherFileOwnsNowAreZeros) {
  // gone.txt's second block went to a new file after the removal.
  ExtBuilder v = removalVolume(true);
  ExtHarness probe(v);
  ASSERT_TRUE(probe.scan());
  const auto *copy = probe.parser.recoveredInode(probe.node("gone.txt"));
  ASSERT_NE(copy, nullptr);
  const std::uint32_t goneFirst = le32(copy->bytes, 0x28);
  v.setInUse(goneFirst + 1, true);
  v.write(goneFirst + 1, std::vector<std::uint8_t>(1024, 0xEE));
  ExtHarness h(v);
  ASSERT_TRUE(h.scan());
  const SaveResult saved = h.browser.saveFile(h.at("gone.txt"), h.out.path());
  EXPECT_EQ(saved.status, SaveStatus::Partial);
  EXPECT_EQ(saved.zeroRanges, (std::vector<ByteRange>{{1024, 1024}}));
  std::vector<std::uint8_t> expected = dataOf("gone", 3000);
  std::fill(expected.begin() + 1024, expected.begin() + 2048, 0);
  EXPECT_EQ(readFileBytes(saved.path), expected);
}

// Inode 20 held two files in turn (generations 1 and 2); the journal holds the second one's
// copy with its block map.
TEST(ExtJournalRecovery, ANameFromAnotherLifeOfTheInodeIsNotUsed) {
  for (const bool secondNamed : {true, false}) {
    SCOPED_TRACE(secondNamed ? "the second file's record is logged" : "only the first file's");
    ExtBuilder b;
    JournalBuilder j({.blocks = 64});
    b.addFolder(2, 2, {{11, "lost+found", 2}, {20, "first.txt", 1}});
    b.addFolder(11, 2, {});
    ExtInode one;
    one.generation = 1;
    b.setInUse(b.addFile(20, dataOf("one", 100), one), false);
    const std::uint32_t root = firstBlock(b, 2);
    const std::uint64_t table = b.inodeBlock(20);
    j.add({.sequence = 3, .copies = {{root, snapshot(b, root)}, {table, snapshot(b, table)}}});
    ExtInode two;
    two.generation = 2;
    b.setInUse(b.addFile(20, dataOf("two", 200), two), false);
    b.write(root,
            b.dirBlock({{2, ".", 2}, {2, "..", 2}, {11, "lost+found", 2}, {20, "second.txt", 1}}));
    JournalTransaction t5{.sequence = 5, .copies = {{table, snapshot(b, table)}}};
    if (secondNamed) {
      t5.copies.emplace_back(root, snapshot(b, root));
    }
    j.add(t5);
    b.write(root, b.dirBlock({{2, ".", 2}, {2, "..", 2}, {11, "lost+found", 2}}));
    b.writeInode(20, removed(two));
    b.addJournal(j.bytes());
    ExtHarness h(b);
    ASSERT_TRUE(h.scan());
    const std::string path = secondNamed ? "second.txt" : "ORPHAN_ENTRY/inode_20";
    EXPECT_EQ(h.saved(path), dataOf("two", 200));
    const auto listing = h.listing();
    EXPECT_EQ(std::count(listing.begin(), listing.end(), "first.txt*"), 0);
  }
}

TEST(ExtJournalRecovery, OrphansAndFoldersKnownOnlyByTheirRecords) {
  ExtBuilder b;
  JournalBuilder j({.blocks = 64});
  // old/ (21) held kept.txt (22); nameless.bin (23) was named in no block the journal kept.
  b.addFolder(2, 2, {{11, "lost+found", 2}, {21, "old", 2}});
  b.addFolder(11, 2, {});
  b.addFolder(21, 2, {{22, "kept.txt", 1}});
  b.setInUse(b.addFile(22, dataOf("kept", 500)), false);
  b.setInUse(b.addFile(23, dataOf("nameless", 900)), false);
  const std::uint32_t root = firstBlock(b, 2);
  const std::uint32_t old = firstBlock(b, 21);
  j.add({.sequence = 7,
         .copies = {{root, snapshot(b, root)},
                    {old, snapshot(b, old)},
                    {b.inodeBlock(22), snapshot(b, b.inodeBlock(22))}}});
  // Removed; old/'s inode went to a live file since, so its own copy says nothing of it.
  b.write(root, b.dirBlock({{2, ".", 2}, {2, "..", 2}, {11, "lost+found", 2}, {21, "new.txt", 1}}));
  b.addFile(21, dataOf("new", 300));
  b.writeInode(22, removed({}));
  b.writeInode(23, removed({}));
  b.setInUse(old, false);
  b.write(old, std::vector<std::uint8_t>(1024, 0));
  j.add({.sequence = 8, .copies = {{root, snapshot(b, root)}}, .revokes = {old}});
  b.addJournal(j.bytes());
  ExtHarness h(b);
  ASSERT_TRUE(h.scan());
  EXPECT_EQ(h.listing(),
            (std::vector<std::string>{"old/*", "old/kept.txt*", "new.txt", "lost+found/", "./",
                                      "ORPHAN_ENTRY/", "ORPHAN_ENTRY/inode_23*"}));
  EXPECT_EQ(h.saved("old/kept.txt"), dataOf("kept", 500));
  EXPECT_EQ(h.saved("ORPHAN_ENTRY/inode_23"), dataOf("nameless", 900));
  EXPECT_EQ(h.saved("new.txt"), dataOf("new", 300));
  ASSERT_TRUE(h.browser.orphanFolder().has_value());
  EXPECT_EQ(h.browser.info(*h.browser.orphanFolder()).name, "ORPHAN_ENTRY");
  bool orphanFlagged = false;
  ASSERT_TRUE(listBelow(h.browser, ListedEntry{}, true, &h.control, [&](const ListedEntry &e) {
    if (joinPath(e.path) == "ORPHAN_ENTRY/inode_23") {
      orphanFlagged = e.orphan;
    }
  }));
  EXPECT_TRUE(orphanFlagged);
}

TEST(ExtJournalRecovery, ARecordLeftInSlackAndTheJournalsCopyAreOneEntry) {
  ExtBuilder b;
  JournalBuilder j({.blocks = 64});
  b.addFolder(2, 2, {{11, "lost+found", 2}, {13, "gone.txt", 1}});
  b.addFolder(11, 2, {});
  const std::uint64_t gone = b.addFile(13, dataOf("gone", 1200));
  b.setInUse(gone, false);
  b.setInUse(gone + 1, false);
  const std::uint32_t root = firstBlock(b, 2);
  j.add({.sequence = 4,
         .copies = {{root, snapshot(b, root)}, {b.inodeBlock(13), snapshot(b, b.inodeBlock(13))}}});
  // A kernel that leaves the record in the slack of the one before it.
  b.write(root, b.dirBlock(
                    {{2, ".", 2}, {2, "..", 2}, {11, "lost+found", 2}, {13, "gone.txt", 1, true}}));
  b.writeInode(13, removed({}));
  b.addJournal(j.bytes());
  ExtHarness h(b);
  ASSERT_TRUE(h.scan());
  EXPECT_EQ(h.listing(), (std::vector<std::string>{"gone.txt*", "lost+found/", "./"}));
  EXPECT_EQ(h.saved("gone.txt"), dataOf("gone", 1200));
}

TEST(ExtJournalRecovery, AJournalThatCannotBeReadIsSaidSoAndChangesNothing) {
  struct Case {
    const char *what;
    std::function<void(ExtBuilder &)> setUp;
    std::string note;
    bool message; // the user is told in a message box
  };
  const std::vector<Case> cases = {
      {"an external journal",
       [](ExtBuilder &b) {
         b.setSuperblockField(0x5C, 0x4, 4);
         b.setSuperblockField(0xD0, 0x1234, 4); // the journal device's UUID
       },
       "The journal of this volume lies on another device and is not read: deleted files are "
       "found only from what the volume itself holds.",
       true},
      {"a journal inode that maps its own inode-table block",
       [](ExtBuilder &b) {
         ExtInode journal;
         journal.mode = 0x8180;
         journal.size = 4096;
         b.writeInode(8, journal);
         journal.block = extBlockMap({static_cast<std::uint32_t>(b.inodeBlock(8))});
         b.writeInode(8, journal);
         b.setSuperblockField(0x5C, 0x4, 4);
         b.setSuperblockField(0xE0, 8, 4);
       },
       "the journal holds no journal superblock", false},
      {"a journal inode past the inode count",
       [](ExtBuilder &b) {
         b.setSuperblockField(0x5C, 0x4, 4);
         b.setSuperblockField(0xE0, 5000, 4);
       },
       "The journal inode cannot be read.", false},
      {"a journal whose blocks are not the volume's size",
       [](ExtBuilder &b) {
         b.addJournal(JournalBuilder({.blockSize = 4096, .blocks = 8}).bytes());
       },
       "The journal's block size is not the volume's.", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ExtBuilder b = removalVolume(false);
    c.setUp(b);
    ExtHarness h(b);
    ASSERT_TRUE(h.scan());
    EXPECT_EQ(h.parser.journalNote(), c.note);
    const auto messages = h.progress.messages();
    EXPECT_EQ(messages.size(), c.message ? 1U : 0U);
    if (c.message && !messages.empty()) {
      EXPECT_EQ(messages[0].text, c.note);
    }
    ExtHarness plain(removalVolume(false));
    ASSERT_TRUE(plain.scan());
    EXPECT_EQ(h.listing(), plain.listing());
  }
}

TEST(ExtJournalRecovery, DeletedFoldersThatNameEachOtherEndUnderOrphanEntry) {
  ExtBuilder b;
  JournalBuilder j({.blocks = 64});
  b.addFolder(2, 2, {{11, "lost+found", 2}});
  b.addFolder(11, 2, {});
  // a/ (21) holds b/ (22) and f.txt, and b/ holds a/: a loop only a damaged journal can show.
  b.addFolder(21, 22, {{22, "b", 2}, {23, "f.txt", 1}});
  b.addFolder(22, 21, {{21, "a", 2}});
  b.setInUse(b.addFile(23, dataOf("f", 400)), false);
  const std::uint32_t a = firstBlock(b, 21);
  const std::uint32_t bb = firstBlock(b, 22);
  j.add({.sequence = 3,
         .copies = {{a, snapshot(b, a)},
                    {bb, snapshot(b, bb)},
                    {b.inodeBlock(21), snapshot(b, b.inodeBlock(21))}}});
  ExtInode folder;
  folder.mode = kExtDirMode;
  b.writeInode(21, removed(folder));
  b.writeInode(22, removed(folder));
  b.writeInode(23, removed({}));
  for (const std::uint32_t block : {a, bb}) {
    b.setInUse(block, false);
    b.write(block, std::vector<std::uint8_t>(1024, 0));
  }
  b.addJournal(j.bytes());
  ExtHarness h(b);
  ASSERT_TRUE(h.scan());
  EXPECT_EQ(h.listing(),
            (std::vector<std::string>{"lost+found/", "./", "ORPHAN_ENTRY/", "ORPHAN_ENTRY/b/*",
                                      "ORPHAN_ENTRY/b/a/*", "ORPHAN_ENTRY/b/a/f.txt*"}));
  EXPECT_EQ(h.saved("ORPHAN_ENTRY/b/a/f.txt"), dataOf("f", 400));
}

// Only inodes that are free now can come back: a volume on which none was ever freed has its
// journal left unread (listing it costs nothing more), unless a crash left the journal open.
TEST(ExtJournalRecovery, TheJournalIsReadWhenSomethingWasFreedOrItWasLeftOpen) {
  struct Case {
    const char *what;
    bool freed;
    bool open;
    bool read;
  };
  const std::vector<Case> cases = {
      {"nothing freed, closed cleanly", false, false, false},
      {"a freed inode", true, false, true},
      {"nothing freed, left open", false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ExtBuilder b;
    JournalBuilder j({.blocks = 64});
    b.addFolder(2, 2, {{11, "lost+found", 2}, {12, "a.txt", 1}});
    b.addFolder(11, 2, {});
    b.addFile(12, dataOf("a", 100));
    j.add({.sequence = 2, .copies = {{b.inodeBlock(12), snapshot(b, b.inodeBlock(12))}}});
    if (c.freed) {
      ExtInode gone;
      gone.links = 0;
      gone.dtime = kDeletedAt;
      b.writeInode(13, gone);
    }
    if (c.open) {
      b.setSuperblockField(0x60, 0x2 | 0x4, 4); // file types, needs recovery
    }
    b.addJournal(j.bytes());
    ExtHarness h(b);
    ASSERT_TRUE(h.scan());
    EXPECT_EQ(h.progress.sawStatus("reading the journal...."), c.read);
    EXPECT_EQ(h.parser.journal().empty(), !c.read);
    EXPECT_EQ(h.listing(), (std::vector<std::string>{"a.txt", "lost+found/", "./"}));
  }
}

} // namespace
} // namespace quillon::test
