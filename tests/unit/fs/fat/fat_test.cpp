// FAT16 and FAT32 standard mode over volumes built in memory: names, long names, the walk,
// chains and hostile links, linking and saving.
#include "fs/fat/fat16.h"
#include "fs/fat/fat32.h"

#include "browse/fat_browser.h"
#include "core/progress.h"
#include "core/worker_control.h"
#include "disk/memory_reader.h"
#include "support/fat_builder.h"
#include "support/temp_dir.h"
#include "volumes/boot_sector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quillon {
namespace {

using test::FatBuilder;
using test::fatDelete;
using test::fatLongSlots;
using test::fatNamedSlots;
using test::fatShortSlot;
using test::FatSlot;

// Attribute bytes handed to fatShortSlot. 0x20 is the FAT archive bit and marks plain files, 0x10
// is the directory bit. Some tests pass 0x08 directly, which is the volume-label bit.
constexpr std::uint8_t kFile = 0x20;
constexpr std::uint8_t kFolder = 0x10;

// Joins slot runs in the given order, so one folder's slot sequence can be built from short,
// long-named and deleted pieces. An empty list gives an empty folder.
std::vector<FatSlot> cat(std::initializer_list<std::vector<FatSlot>> parts) {
  std::vector<FatSlot> out;
  for (const auto &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// One scanned volume: the reader and the parser of the right width.
struct Scanned {
  // Builds the parser of the chosen width over the builder's image and runs the standard scan at
  // once, keeping its result in ok. driveFormatted is set before standardScan so the scan sees it.
  explicit Scanned(const FatBuilder &b, bool fat32, bool formatted = false) : reader(b.image) {
    VolumeRecord record = makeVolumeRecord(fat32 ? "FAT32" : "FAT16", 0, 2048);
    if (fat32) {
      f32 = std::make_unique<Fat32Class>(reader, progress, control, record);
      f32->driveFormatted = formatted;
      ok = f32->standardScan();
    } else {
      f16 = std::make_unique<Fat16Class>(reader, progress, control, record);
      f16->driveFormatted = formatted;
      ok = f16->standardScan();
    }
  }
  // The constructor creates exactly one parser. f16 is tested first, so f32 is used only when the
  // FAT16 pointer is empty.
  fat::FatVolume &volume() { return f16 ? static_cast<fat::FatVolume &>(*f16) : *f32; }
  std::vector<FatEntry> &entries() { return volume().entries; }

  // Every record below record 0 along the links, as "path" with "*" for deleted, in order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    std::vector<std::pair<const FatEntry *, std::string>> stack;
    // Collects the children first and pushes them in reverse, so the first child ends up on top of
    // the stack and is printed first. The pointers stay valid because nothing is added to entries
    // during the walk.
    const auto pushChildren = [&](const FatEntry &folder, const std::string &prefix) {
      std::vector<const FatEntry *> kids;
      for (const LinkKey c : tableChildren(entries(), folder.selfIndex)) {
        kids.push_back(&entries()[static_cast<std::size_t>(c)]);
      }
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        stack.emplace_back(*it, prefix);
      }
    };
    pushChildren(entries().at(0), "");
    while (!stack.empty()) {
      auto [e, prefix] = stack.back();
      stack.pop_back();
      const std::string path = prefix + e->name;
      // A nonzero deleted flag adds "*", so a deleted folder and its deleted children are told
      // apart from live ones by suffix alone.
      out.push_back(path + (e->deleted != 0 ? "*" : ""));
      pushChildren(*e, path + "/");
    }
    return out;
  }

  // Returns the first record whose name matches exactly. On a miss it records a non-fatal failure
  // and falls back to record 0, so the caller still gets a reference and the test goes on.
  const FatEntry &named(const std::string &name) {
    for (const auto &e : entries()) {
      if (e.name == name) {
        return e;
      }
    }
    ADD_FAILURE() << "no entry " << name;
    return entries().at(0);
  }

  // These are declared before the parsers, so they are destroyed after them; each parser holds the
  // reader, progress and control it was built with.
  MemoryReader reader;
  RecordingProgress progress;
  WorkerControl control;
  std::unique_ptr<Fat16Class> f16;
  std::unique_ptr<Fat32Class> f32;
  bool ok = false;
};

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string, which
// then fails the comparison.
std::string readFile(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Byte i is seed + 7*i + i/512, cut to 8 bits. Since 7*512 = 3584 is a multiple of 256, the i/512
// term is what makes 512-byte blocks differ. With seed 3, byte 0 is 3 and byte 512 is 4, so a
// cluster read from the wrong place shows up.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 512);
  }
  return v;
}

// Raw names are the 11 bytes of a short slot: 8 for the base and 3 for the extension, space
// padded. Expected names are UTF-8.
TEST(FatNames, ShortNameForms) {
  struct Case {
    std::string raw;
    std::uint8_t caseFlags;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"FOO     TXT", 0, "FOO.TXT"},
      {"README     ", 0, "README"},
      {"DOCS       ", 0, "DOCS"},
      {"A B     C  ", 0, "A B.C"},
      {"\xE5OO     TXT", 0, "_OO.TXT"}, // deleted: the first character is lost
      {"\x05"
       "B      TXT",
       0,
       "\xC3\xA5"
       "B.TXT"},                                // 0x05 stands for 0xE5 (å)
      {"CAF\xC9    TXT", 0, "CAF\xC3\x89.TXT"}, // Windows-1252 É
      {"FOO     TXT", 0x18, "foo.txt"},
      {"FOO     TXT", 0x08, "foo.TXT"},
  };
  for (const auto &c : cases) {
    FatSlot slot = fatShortSlot(c.raw, kFile, 0, 0);
    // Byte 12 holds the case flags: 0x08 lowers the base and 0x10 the extension, as the last two
    // cases show.
    slot[12] = c.caseFlags;
    EXPECT_EQ(fat::shortName(slot), c.expected) << c.raw;
  }
}

TEST(FatNames, EntryTexts) {
  FatEntry e;
  // FAT date packing: years since 1980 in bits 9-15, month in bits 5-8, day in bits 0-4, so 45
  // gives 2025. Times keep hours in bits 11-15 and minutes in bits 5-10.
  e.createDate = static_cast<std::uint16_t>((45 << 9) | (4 << 5) | 12); // 2025-04-12
  e.createTime = static_cast<std::uint16_t>((12 << 11) | (30 << 5));
  e.accessDate = e.createDate;
  e.writeDate = e.createDate;
  e.writeTime = static_cast<std::uint16_t>((15 << 11) | (7 << 5));
  // 0x23 is read-only (0x01), hidden (0x02) and archive (0x20), which the browser prints as
  // "-R-H-A". 1536 bytes is 1.5 times 1024, which gives "1.50 KB".
  e.attributes = 0x23;
  e.fileSize = 1536;
  // A blank scanned volume only supplies a table to hold the hand-made record. It is appended
  // last, so its index is size() - 1, which is what ItemData carries.
  Scanned s(FatBuilder(false), false);
  s.entries().push_back(e);
  FatBrowser browser(s.volume());
  const ListTexts texts =
      browser.listTexts(ItemData{static_cast<std::int64_t>(s.entries().size() - 1)});
  EXPECT_EQ(texts.created, "04/12/2025  12:30 AM");
  // FAT keeps only a date for the last access, so the accessed text has no time part.
  EXPECT_EQ(texts.accessed, "04/12/2025 ");
  EXPECT_EQ(texts.modified, "04/12/2025  03:07 PM");
  EXPECT_EQ(texts.attributes, "-R-H-A");
  EXPECT_EQ(texts.size, "1.50 KB");
}

// The parameter picks the width: true runs the FAT32 parser, false the FAT16 one.
class FatScan : public ::testing::TestWithParam<bool> {
protected:
  bool fat32() const { return GetParam(); }
};

TEST_P(FatScan, ListsLongShortAndDeletedNamesInNestedFolders) {
  FatBuilder b(fat32());
  const std::u16string longestName = std::u16string(170, u'x') + u".txt"; // 14 slots
  auto deletedLong =
      fatNamedSlots(u"Deleted report.docx", fatShortSlot("DELETE~1.DOC", kFile, 40, 10));
  // A deleted short slot loses its first byte, and shortName shows it as "_". GONE.TXT therefore
  // appears as "_ONE.TXT*", while the deleted long-named file keeps its full long name.
  fatDelete(deletedLong);
  auto deletedShort = std::vector<FatSlot>{fatShortSlot("GONE.TXT", kFile, 41, 10)};
  fatDelete(deletedShort);
  b.writeRoot(
      cat({{fatShortSlot("VOLUME", 0x08, 0, 0)},
           {fatShortSlot("FOO.TXT", kFile, 0, 0)},
           fatNamedSlots(u"A long file name.txt", fatShortSlot("ALONGF~1.TXT", kFile, 0, 0)),
           deletedLong,
           deletedShort,
           fatNamedSlots(u"Documents", fatShortSlot("DOCUME~1", kFolder, 10, 0)),
           fatNamedSlots(longestName, fatShortSlot("XXXXXX~1.TXT", kFile, 0, 0))}),
      {2, 3}); // FAT32: the root needs two clusters
  // Documents spans three clusters out of order; a long name straddles two of them.
  std::vector<FatSlot> docs;
  for (int i = 0; i < 12; ++i) {
    docs.push_back(fatShortSlot("F" + std::to_string(i) + ".BIN", kFile, 0, 0));
  }
  auto straddling =
      fatNamedSlots(u"straddles clusters.dat", fatShortSlot("STRADD~1.DAT", kFile, 0, 0));
  docs.insert(docs.end(), straddling.begin(), straddling.end());
  for (int i = 12; i < 30; ++i) {
    docs.push_back(fatShortSlot("F" + std::to_string(i) + ".BIN", kFile, 0, 0));
  }
  docs.push_back(fatShortSlot("INNER", kFolder, 30, 0));
  b.writeFolder({10, 20, 15}, 0, docs);
  b.writeFolder({30}, 10, {fatShortSlot("DEEP.TXT", kFile, 0, 0)});

  Scanned s(b, fat32());
  ASSERT_TRUE(s.ok);
  const auto paths = s.paths();
  // The volume label is not a file.
  std::vector<std::string> expected{"FOO.TXT", "A long file name.txt", "Deleted report.docx*",
                                    "_ONE.TXT*", "Documents"};
  for (int i = 0; i < 12; ++i) {
    expected.push_back("Documents/F" + std::to_string(i) + ".BIN");
  }
  expected.push_back("Documents/straddles clusters.dat");
  for (int i = 12; i < 30; ++i) {
    expected.push_back("Documents/F" + std::to_string(i) + ".BIN");
  }
  expected.push_back("Documents/INNER");
  expected.push_back("Documents/INNER/DEEP.TXT");
  expected.push_back(std::string(170, 'x') + ".txt");
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(s.entries().at(0).name, "DUMMY ENTRY");
  for (std::size_t i = 0; i < s.entries().size(); ++i) {
    // Each record's selfIndex equals its position in entries; paths() and the links rely on that
    // index.
    EXPECT_EQ(s.entries()[i].selfIndex, i);
  }
  EXPECT_EQ(s.progress.statuses().at(0),
            fat32() ? "Finding Fat32 File And Directory entries recursively...."
                    : "Finding Fat16 File And Directory entries recursively....");
}

// The deleted folder's chain is not followed, only its first cluster 50 is read. Cluster 51 holds
// OTHER.TXT, which must stay out of the listing.
TEST_P(FatScan, DeletedFolderShowsItsFirstCluster) {
  FatBuilder b(fat32());
  auto old = fatNamedSlots(u"Old stuff", fatShortSlot("OLDSTU~1", kFolder, 50, 0));
  fatDelete(old);
  b.writeRoot(old);
  auto file = fatNamedSlots(u"kept letter.txt", fatShortSlot("KEPTLE~1.TXT", kFile, 0, 0));
  fatDelete(file);
  b.writeFolder({50, 51}, 0, file);
  // The freed chain is not trusted: a second cluster that now belongs to another file is not
  // read as part of the folder.
  const auto other = test::fatSlotBytes({fatShortSlot("OTHER.TXT", kFile, 0, 0)});
  std::copy(other.begin(), other.end(), b.image.begin() + static_cast<long>(b.clusterOffset(51)));
  Scanned s(b, fat32());
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"Old stuff*", "Old stuff/kept letter.txt*"}));
}

TEST_P(FatScan, FolderSlotsOfOneClusterAreOneRecord) {
  // Folder A was deleted and B created over the same cluster; a later slot C names it again.
  // One record stands for the cluster: the live slot wins, then the later name.
  FatBuilder b(fat32());
  auto deletedA = std::vector<FatSlot>{fatShortSlot("A", kFolder, 10, 0)};
  fatDelete(deletedA);
  b.writeRoot(cat({deletedA,
                   {fatShortSlot("B", kFolder, 10, 0)},
                   {fatShortSlot("OTHER", kFolder, 11, 0)},
                   {fatShortSlot("C", kFolder, 10, 0)}}));
  b.writeFolder({10}, 0, {fatShortSlot("IN.TXT", kFile, 0, 0)});
  b.writeFolder({11}, 0, {});
  Scanned s(b, fat32());
  // The one record for cluster 10 sits before OTHER, where the first slot for that cluster was,
  // but carries the name C. A and B do not appear.
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"C", "C/IN.TXT", "OTHER"}));
  // Merging the slots leaves no gap in the table: selfIndex still matches the position of every
  // record.
  for (std::size_t i = 0; i < s.entries().size(); ++i) {
    EXPECT_EQ(s.entries()[i].selfIndex, i);
  }
}

// Deleted long-name slots right before a live short slot must not give NEW.TXT their name, so it
// keeps its short name.
TEST_P(FatScan, StaleLongNameIsNotGivenToANewShortSlot) {
  FatBuilder b(fat32());
  auto stale = fatLongSlots(u"old deleted name.txt", fatShortSlot("OLDDEL~1.TXT", kFile, 0, 0));
  fatDelete(stale);
  b.writeRoot(cat({stale, {fatShortSlot("NEW.TXT", kFile, 0, 0)}}));
  Scanned s(b, fat32());
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"NEW.TXT"}));
}

TEST_P(FatScan, FreeSlotInTheMiddleOfAFolder) {
  FatBuilder b(fat32());
  b.writeRoot({fatShortSlot("SUB", kFolder, 10, 0)});
  // An all-zero slot has a first byte of 0, which FAT uses to mark a free slot with no more
  // entries after it.
  b.writeFolder(
      {10, 11}, 0,
      {fatShortSlot("BEFORE.TXT", kFile, 0, 0), FatSlot{}, fatShortSlot("AFTER.TXT", kFile, 0, 0)});
  // The next cluster of the folder is still read after a free slot.
  std::vector<FatSlot> second{fatShortSlot("NEXT.TXT", kFile, 0, 0)};
  const auto bytes = test::fatSlotBytes(second);
  std::copy(bytes.begin(), bytes.end(), b.image.begin() + static_cast<long>(b.clusterOffset(11)));
  Scanned s(b, fat32());
  // FAT16 reads on past a free slot; on FAT32 a free slot ends the cluster.
  const std::vector<std::string> expected =
      fat32() ? std::vector<std::string>{"SUB", "SUB/BEFORE.TXT", "SUB/NEXT.TXT"}
              : std::vector<std::string>{"SUB", "SUB/BEFORE.TXT", "SUB/AFTER.TXT", "SUB/NEXT.TXT"};
  EXPECT_EQ(s.paths(), expected);
}

TEST_P(FatScan, HostileLinksEndQuickly) {
  FatBuilder b(fat32());
  // FAR and FAR.BIN point at a cluster far past the volume's end. NOTDIR points at cluster 30,
  // which holds slot bytes written as plain file data.
  b.writeRoot({fatShortSlot("LOOP", kFolder, 10, 0), fatShortSlot("SELF", kFolder, 20, 0),
               fatShortSlot("FAR", kFolder, 0x0FFFFF00, 0),
               fatShortSlot("FAR.BIN", kFile, 0x0FFFFF00, 100),
               fatShortSlot("NOTDIR", kFolder, 30, 0)});
  b.writeFolder({10, 11}, 0, {fatShortSlot("A.TXT", kFile, 0, 0)});
  b.setFat(11, 10); // 10 -> 11 -> 10
  const auto second = test::fatSlotBytes({fatShortSlot("B.TXT", kFile, 0, 0)});
  std::copy(second.begin(), second.end(), b.image.begin() + static_cast<long>(b.clusterOffset(11)));
  b.writeFolder({20}, 0, {fatShortSlot("AGAIN", kFolder, 20, 0)}); // its own child
  b.writeChain({30}, test::fatSlotBytes({fatShortSlot("JUNK.TXT", kFile, 0, 0)}));
  Scanned s(b, fat32());
  ASSERT_TRUE(s.ok);
  // Each trap ends with one listing. The loop 10 -> 11 -> 10 reads each cluster once, SELF's child
  // AGAIN is listed but not entered again, and FAR and NOTDIR get no children.
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"LOOP", "LOOP/A.TXT", "LOOP/B.TXT", "SELF",
                                                 "SELF/AGAIN", "FAR", "FAR.BIN", "NOTDIR"}));
  test::TempDir dir;
  // Saving a file whose first cluster lies past the volume still creates the file. It is empty,
  // its status is Partial and the warning names the first cluster.
  const SaveResult saved = s.volume().saveEntryFile(s.named("FAR.BIN"), dir.path());
  ASSERT_EQ(saved.status, SaveStatus::Partial) << saved.error;
  EXPECT_EQ(std::filesystem::file_size(saved.path), 0U);
  EXPECT_NE(saved.warning.find("first cluster"), std::string::npos) << saved.warning;
}

TEST_P(FatScan, ChainEndValues) {
  // Every value here must end the chain after cluster 11: the end marks, the bad-cluster mark,
  // free (0), the reserved value 1, and 300.
  const std::vector<std::uint32_t> ends =
      fat32() ? std::vector<std::uint32_t>{0x0FFFFFF8, 0x0FFFFFFE, 0x0FFFFFFF, 0xFFFFFFFF,
                                           0x0FFFFFF7, 0,          1,          300}
              : std::vector<std::uint32_t>{0xFFF8, 0xFFFE, 0xFFFF, 0xFFF7, 0, 1, 300};
  for (const std::uint32_t end : ends) {
    FatBuilder c(fat32());
    c.setFat(10, 11);
    c.setFat(11, end);
    Scanned s(c, fat32());
    EXPECT_EQ(s.volume().chain(10, 1000), (std::vector<std::uint32_t>{10, 11})) << std::hex << end;
  }
  if (fat32()) { // the top four bits are reserved
    FatBuilder c(true);
    // Only the low 28 bits count on FAT32, so 0xF000000C is read as 12 and the chain goes on to
    // cluster 12.
    c.setFat(10, 0xF000000C);
    c.setFat(12, 0x0FFFFFFF);
    Scanned s(c, true);
    EXPECT_EQ(s.volume().chain(10, 1000), (std::vector<std::uint32_t>{10, 12}));
  }
}

TEST_P(FatScan, SavesLiveAndDeletedFilesWithTheirTimes) {
  ::setenv("TZ", "UTC", 1);
  FatBuilder b(fat32());
  // Clusters hold 512 bytes, so LIVE needs three of them: 512 + 512 + 276. CUT needs four for 2000
  // bytes, but its chain ends at 61, so only 1024 bytes can be read.
  const auto live = pattern(1300, 3); // fragmented: 40, 43, 41
  const auto gone = pattern(1100, 9); // deleted: its chain is freed, read from 50 on
  const auto cut = pattern(2000, 5);  // chain shorter than the size
  auto goneSlots = std::vector<FatSlot>{fatShortSlot("GONE.BIN", kFile, 50, 1100)};
  fatDelete(goneSlots);
  b.writeRoot(cat({{fatShortSlot("LIVE.BIN", kFile, 40, 1300)},
                   goneSlots,
                   {fatShortSlot("CUT.BIN", kFile, 60, 2000)},
                   {fatShortSlot("EMPTY.TXT", kFile, 0, 0)}}));
  b.writeChain({40, 43, 41}, live);
  b.writeChain({50, 51, 52}, gone);
  for (std::uint32_t c : {50U, 51U, 52U}) {
    // Setting the table entries to 0 frees GONE's chain. The deleted file is then read from
    // cluster 50 onward for its recorded size of 1100 bytes.
    b.setFat(c, 0);
  }
  b.writeChain({60, 61, 62, 63}, cut);
  b.setFat(61, b.endMark());
  Scanned s(b, fat32());
  test::TempDir dir;
  // "_ONE.BIN" is GONE.BIN after deletion replaced its first character.
  for (const char *name : {"LIVE.BIN", "_ONE.BIN", "CUT.BIN", "EMPTY.TXT"}) {
    const SaveResult saved = s.volume().saveEntryFile(s.named(name), dir.path());
    ASSERT_TRUE(saved.written()) << saved.error;
    // The chain that ends early leaves a shorter file, and the save says so.
    EXPECT_EQ(saved.status,
              std::string(name) == "CUT.BIN" ? SaveStatus::Partial : SaveStatus::Complete)
        << name << ": " << saved.warning;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "LIVE.BIN").c_str(), &st), 0);
  // 2025-04-12 15:17:56 UTC
  EXPECT_EQ(st.st_mtime, 1744471076);
  // 1744471076 - 1744416000 = 55076 seconds, which is 15:17:56. The access time is midnight of the
  // same day because FAT stores only an access date.
  EXPECT_EQ(st.st_atime, 1744416000);
  EXPECT_EQ(readFile(dir / "LIVE.BIN"), std::string(live.begin(), live.end()));
  EXPECT_EQ(readFile(dir / "_ONE.BIN"), std::string(gone.begin(), gone.end()));
  EXPECT_EQ(readFile(dir / "CUT.BIN"), std::string(cut.begin(), cut.begin() + 1024));
  EXPECT_EQ(readFile(dir / "EMPTY.TXT"), "");
}

// On a formatted drive the table is not trusted. SUB is read only from cluster 10, so TWO.TXT in
// cluster 11 is missing.
TEST_P(FatScan, FormattedDriveReadsFirstClustersOnly) {
  FatBuilder b(fat32());
  const auto data = pattern(1024, 1);
  b.writeRoot({fatShortSlot("SUB", kFolder, 10, 0), fatShortSlot("DATA.BIN", kFile, 40, 1024)});
  b.writeFolder({10, 11}, 0, {fatShortSlot("ONE.TXT", kFile, 0, 0)});
  const auto second = test::fatSlotBytes({fatShortSlot("TWO.TXT", kFile, 0, 0)});
  std::copy(second.begin(), second.end(), b.image.begin() + static_cast<long>(b.clusterOffset(11)));
  b.writeChain({40, 45}, data);
  auto contiguous = pattern(512, 77);
  std::copy(contiguous.begin(), contiguous.end(),
            b.image.begin() + static_cast<long>(b.clusterOffset(41)));
  Scanned s(b, fat32(), true);
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"SUB", "SUB/ONE.TXT", "DATA.BIN"}));
  test::TempDir dir;
  ASSERT_TRUE(s.volume().saveEntryFile(s.named("DATA.BIN"), dir.path()).written());
  // DATA.BIN's chain 40 -> 45 is ignored. After cluster 40 the save reads on into cluster 41, so
  // the second half is the contiguous pattern, not the data in cluster 45.
  std::string expected(data.begin(), data.begin() + 512);
  expected.append(contiguous.begin(), contiguous.end());
  EXPECT_EQ(readFile(dir / "DATA.BIN"), expected);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatScan, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Fat32" : "Fat16"; });

TEST(FatBoot, AcceptsByStructureAndRefusesOtherVolumes) {
  FatBuilder f16(false);
  // Writes an OEM name into bytes 3-10. The FAT16 volume is still accepted, because acceptance
  // goes by the sector's structure.
  std::copy_n("MSWIN4.1", 8, f16.image.begin() + 3);
  f16.writeRoot({fatShortSlot("A.TXT", kFile, 0, 0)});
  EXPECT_TRUE(Scanned(f16, false).ok);
  // Each class refuses the other width and a blank sector, with its message.
  FatBuilder f32(true);
  Scanned wrong16(f32, false);
  EXPECT_FALSE(wrong16.ok);
  // Each refusal reports exactly one message, and its text names the width that was asked for.
  ASSERT_EQ(wrong16.progress.messages().size(), 1U);
  EXPECT_EQ(wrong16.progress.messages()[0].text, "Selected Drive is not in Fat16 Format");
  Scanned wrong32(f16, true);
  EXPECT_FALSE(wrong32.ok);
  ASSERT_EQ(wrong32.progress.messages().size(), 1U);
  EXPECT_EQ(wrong32.progress.messages()[0].text, "Selected Drive is not in Fat32 Format");
  FatBuilder blank(true);
  std::fill_n(blank.image.begin(), 512, 0);
  EXPECT_FALSE(Scanned(blank, true).ok);
}

// Volume discovery and the parsers accept a FAT boot sector by one test: what discovery types as
// FAT12/FAT16 (FAT32) the FAT16 (FAT32) parser reads, and what it refuses they refuse. Only the
// jump, which tells discovery where a volume starts, is not asked of a volume already chosen.
TEST(FatBoot, DiscoveryAndTheParsersAcceptTheSameBootSectors) {
  using Change = std::function<void(std::vector<std::uint8_t> &)>;
  // Boot-sector fields that are changed: byte 16 is the table count, bytes 11-12 the bytes per
  // sector, byte 13 the sectors per cluster, bytes 14-15 the reserved sectors, and bytes 510-511
  // the signature.
  const struct {
    const char *what;
    Change change;
    bool discovered;
    bool read;
  } cases[] = {
      {"as mkfs.fat writes it", [](auto &) {}, true, true},
      {"three tables", [](auto &b) { b[16] = 3; }, true, true},
      {"four tables", [](auto &b) { b[16] = 4; }, true, true},
      {"five tables", [](auto &b) { b[16] = 5; }, false, false},
      {"no table", [](auto &b) { b[16] = 0; }, false, false},
      {"no signature and no type text", [](auto &b) { b[510] = b[511] = 0; }, false, false},
      {"256-byte sectors", [](auto &b) { putLe(b, 11, 256, 2); }, false, false},
      {"3 sectors per cluster", [](auto &b) { b[13] = 3; }, false, false},
      {"no reserved sector", [](auto &b) { putLe(b, 14, 0, 2); }, false, false},
      {"512 KiB clusters (mkfs.fat -S 4096 -s 128)",
       [](auto &b) {
         // 4096-byte sectors times 128 sectors per cluster gives 512 KiB clusters, which both
         // checks accept.
         putLe(b, 11, 4096, 2);
         b[13] = 128;
       },
       true, true},
      {"another jump", [](auto &b) { b[1] = 0x50; }, false, true},
  };
  for (const bool fat32 : {false, true}) {
    for (const auto &c : cases) {
      FatBuilder b(fat32);
      // Each case starts from a fresh builder, so one change never carries over into the next
      // case.
      c.change(b.image);
      const BootKind kind =
          classifyBootSector(Bytes(b.image).first(512), FatSizeRule::Walk, false).kind;
      const bool discovered =
          fat32 ? kind == BootKind::Fat32 : (kind == BootKind::Fat12 || kind == BootKind::Fat16);
      MemoryReader reader(b.image);
      RecordingProgress progress;
      WorkerControl control;
      const VolumeRecord record = makeVolumeRecord(fat32 ? "FAT32" : "FAT16", 0, 2048);
      // Only readBootSector runs here, on a temporary parser, so the boot checks are compared
      // without any scan.
      const bool read = fat32 ? Fat32Class(reader, progress, control, record).readBootSector()
                              : Fat16Class(reader, progress, control, record).readBootSector();
      EXPECT_EQ(discovered, c.discovered) << c.what << (fat32 ? " (FAT32)" : " (FAT16)");
      EXPECT_EQ(read, c.read) << c.what << (fat32 ? " (FAT32)" : " (FAT16)");
    }
  }
}

TEST(FatBoot, Fat32RootFollowsTheRootClusterField) {
  FatBuilder b(true);
  // Root at cluster 7, two clusters long; the first table sector says nothing about it.
  std::vector<FatSlot> root;
  for (int i = 0; i < 17; ++i) {
    root.push_back(fatShortSlot("R" + std::to_string(i) + ".TXT", kFile, 0, 0));
  }
  b.writeRoot(root, {7, 9});
  // Bytes 44-47 of a FAT32 boot sector hold the root's first cluster. Seventeen slots exceed the
  // 16 that fit in one 512-byte cluster, so the root must go on from cluster 7 to cluster 9.
  putLe(b.image, 44, 7, 4);
  Scanned s(b, true);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.paths().size(), 17U);
  EXPECT_EQ(s.paths().back(), "R16.TXT");
}

TEST(FatBoot, Fat16RootOf65535Entries) {
  // 65535 is the largest count the 16-bit root-entry field can hold.
  FatBuilder b(false, 256, 65535);
  b.writeRoot({fatShortSlot("SUB", kFolder, 10, 0)});
  b.writeFolder({10}, 0, {fatShortSlot("IN.TXT", kFile, 0, 0)});
  Scanned s(b, false);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"SUB", "SUB/IN.TXT"}));
}

} // namespace
} // namespace quillon

namespace quillon {
namespace {

// Damaged volumes: random bytes over the tables, the root and the first folder clusters never
// crash the scan or the save, and every record still has a parent before it.
TEST(FatHostile, RandomDamageIsSurvived) {
  // A fixed seed makes every run damage the same bytes, so a failing round can be repeated. Odd
  // rounds are FAT32.
  std::mt19937 rng(4242);
  for (int round = 0; round < 120; ++round) {
    const bool fat32 = round % 2 == 1;
    FatBuilder b(fat32);
    auto named =
        fatNamedSlots(u"A long file name.txt", fatShortSlot("ALONGF~1.TXT", kFile, 40, 900));
    b.writeRoot(cat({{fatShortSlot("SUB", kFolder, 10, 0)}, named}));
    b.writeFolder({10, 11}, 0,
                  {fatShortSlot("IN.TXT", kFile, 42, 600), fatShortSlot("DEEP", kFolder, 12, 0)});
    b.writeFolder({12}, 10, {fatShortSlot("X.TXT", kFile, 43, 10)});
    b.writeChain({40, 41}, pattern(900, 1));
    // Damage falls between the end of the boot sector and the start of cluster 20. That span
    // covers the tables, the root and folder clusters 10 to 12, but not the file data from cluster
    // 40 on.
    const std::size_t span = static_cast<std::size_t>(b.clusterOffset(20));
    std::uniform_int_distribution<std::size_t> where(512, span - 1); // the boot sector stays
    for (int k = 0; k < 48; ++k) {
      b.image[where(rng)] = static_cast<std::uint8_t>(rng());
    }
    Scanned s(b, fat32);
    ASSERT_TRUE(s.ok);
    test::TempDir dir;
    for (std::size_t i = 1; i < s.entries().size(); ++i) {
      const FatEntry &e = s.entries()[i];
      // Every record's parent must come earlier in the table, which rules out parent cycles even
      // after damage.
      ASSERT_LT(e.parentIndex, i);
      // Only non-folder records are saved, each under "f" plus its index, so damaged or repeated
      // names cannot clash. The result is dropped, since the test checks only that the save
      // returns. paths() then walks the damaged tree once.
      if (!fat::isDirectoryClass(e.attributes)) {
        (void)s.volume().saveEntryFile(e, dir.path(), "f" + std::to_string(i));
      }
    }
    (void)s.paths();
  }
}

} // namespace
} // namespace quillon
