// The journal reader on journals built in memory: the superblock versions, descriptor tags in
// every format, escaped blocks, revoke records and when they end a copy's use, the whole log
// walked (a clean journal, a transaction that wraps round), and hostile journals that must
// neither hang nor give copies they do not hold.
#include "core/byte_order.h"
#include "fs/ext/ext_journal.h"
#include "support/journal_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::test {
namespace {

using ext::JournalCopy;
using ext::JournalIndex;
using ext::kJournalNow;

struct Walked {
  std::vector<std::uint8_t> journal;
  ext::JournalSuperblock sb;
  JournalIndex index;
};

Walked walk(const JournalBuilder &b, std::uint64_t volumeBlocks = std::uint64_t{1} << 40,
            std::function<bool(std::uint64_t)> excluded = {}) {
  Walked w;
  w.journal = b.bytes();
  std::string why;
  const auto sb = ext::parseJournalSuperblock(Bytes(w.journal).first(b.options().blockSize), why);
  EXPECT_TRUE(sb.has_value()) << why;
  if (!sb) {
    return w;
  }
  w.sb = *sb;
  ext::JournalWalkRules rules;
  rules.journalBlocks = w.journal.size() / b.options().blockSize;
  rules.volumeBlocks = volumeBlocks;
  rules.excluded = std::move(excluded);
  const std::uint32_t bs = b.options().blockSize;
  w.index = ext::indexJournal(
      w.sb,
      [&](std::uint64_t position, std::span<std::uint8_t> out) {
        if ((position + out.size() / bs) * bs > w.journal.size()) {
          return false;
        }
        std::copy_n(w.journal.begin() + static_cast<std::ptrdiff_t>(position * bs), out.size(),
                    out.begin());
        return true;
      },
      rules);
  return w;
}

// A copy's bytes as the journal keeps them, with the magic put back where it was escaped.
std::vector<std::uint8_t> bytesOf(const Walked &w, const JournalCopy &c) {
  const std::uint32_t bs = w.sb.blockSize;
  std::vector<std::uint8_t> out(w.journal.begin() + static_cast<std::ptrdiff_t>(c.position * bs),
                                w.journal.begin() +
                                    static_cast<std::ptrdiff_t>((c.position + 1) * bs));
  EXPECT_TRUE(ext::tagChecksumMatches(w.sb, c.sequence, c.checksum, out));
  if (c.escaped) {
    putBe(out, 0, ext::kJournalMagic, 4);
  }
  return out;
}

TEST(JournalTags, EveryTagFormatGivesTheBlocksAndTheirBytes) {
  struct Case {
    const char *what;
    JournalOptions options;
  };
  const std::vector<Case> cases = {
      {"v1 superblock, 8-byte tags", {.version = 1}},
      {"v2, 32-bit, 8-byte tags", {}},
      {"64-bit, 12-byte tags", {.bit64 = true}},
      {"checksum v2, 32-bit: 10-byte tags", {.checksum = 2}},
      {"checksum v2, 64-bit: 14-byte tags", {.bit64 = true, .checksum = 2}},
      {"checksum v3, 32-bit: 16-byte tags", {.checksum = 3}},
      {"checksum v3, 64-bit: 16-byte tags", {.bit64 = true, .checksum = 3}},
      {"4 KiB blocks", {.blockSize = 4096, .checksum = 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    JournalBuilder b(c.options);
    const bool wide = c.options.bit64;
    const std::uint64_t high = wide ? (std::uint64_t{5} << 32) : 0;
    // Two descriptors in the first transaction (three tags each at most), so both the UUID
    // after each first tag and the last-tag flag are passed over.
    JournalTransaction t1{.sequence = 7, .tagsPerDescriptor = 3};
    for (std::uint64_t i = 0; i < 5; ++i) {
      t1.copies.emplace_back(high + 100 + i, b.filled(static_cast<std::uint8_t>(0x10 + i)));
    }
    b.add(t1);
    b.add({.sequence = 8, .copies = {{high + 100, b.filled(0x99)}}});
    const Walked w = walk(b);
    EXPECT_EQ(w.index.transactions(), 2U);
    EXPECT_EQ(w.index.blocks().size(), 5U);
    const auto copies = w.index.copies(high + 100);
    ASSERT_EQ(copies.size(), 2U);
    EXPECT_EQ(copies[0].sequence, 7U); // oldest first
    EXPECT_EQ(copies[1].sequence, 8U);
    EXPECT_LT(copies[0].order, copies[1].order);
    EXPECT_EQ(bytesOf(w, copies[0]), b.filled(0x10));
    EXPECT_EQ(bytesOf(w, copies[1]), b.filled(0x99));
    ASSERT_EQ(w.index.copies(high + 104).size(), 1U);
    EXPECT_EQ(bytesOf(w, w.index.copies(high + 104)[0]), b.filled(0x14));
  }
}

TEST(JournalTags, EscapedBlocksAndChecksums) {
  JournalBuilder b({.checksum = 3});
  std::vector<std::uint8_t> magic = b.filled(0x42);
  putBe(magic, 0, ext::kJournalMagic, 4);
  b.add({.sequence = 3, .copies = {{50, magic}, {51, b.filled(1)}}});
  const Walked w = walk(b);
  ASSERT_EQ(w.index.copies(50).size(), 1U);
  const JournalCopy copy = w.index.copies(50)[0];
  EXPECT_TRUE(copy.escaped);
  EXPECT_EQ(be32(Bytes(w.journal).subspan(copy.position * 1024, 4), 0), 0U); // stored escaped
  EXPECT_EQ(bytesOf(w, copy), magic);
  const JournalCopy plain = w.index.copies(51)[0];
  EXPECT_FALSE(plain.escaped);
  // A block that no longer matches its tag's checksum is not what the transaction logged.
  std::vector<std::uint8_t> changed(Bytes(w.journal).subspan(plain.position * 1024, 1024).begin(),
                                    Bytes(w.journal).subspan(plain.position * 1024, 1024).end());
  changed[100] ^= 1;
  EXPECT_FALSE(ext::tagChecksumMatches(w.sb, 3, plain.checksum, changed));
}

TEST(JournalLog, EveryBlockIsWalkedWhateverTheSuperblockSays) {
  // A clean unmount leaves s_start at 0 and s_sequence past everything logged; the journal
  // wrapped once, so the newest transaction begins near the end and goes on at the start.
  JournalBuilder b({.blocks = 24, .sequence = 40});
  b.add({.sequence = 30, .copies = {{10, b.filled(1)}}});                    // 1-3
  b.add({.sequence = 31, .copies = {{11, b.filled(2)}, {12, b.filled(3)}}}); // 4-7
  b.add({.sequence = 32, .copies = {{13, b.filled(4)}}}, 19);                // 19-21
  b.add({.sequence = 33, .copies = {{14, b.filled(5)}, {15, b.filled(6)}, {16, b.filled(7)}}},
        22); // 22, 23, then 1-3: over transaction 30, which is lost
  const Walked w = walk(b);
  EXPECT_EQ(w.index.transactions(), 3U);
  EXPECT_TRUE(w.index.copies(10).empty());
  for (const std::uint64_t block : {11, 12, 13, 14, 15, 16}) {
    EXPECT_EQ(w.index.copies(block).size(), 1U) << block;
  }
  EXPECT_EQ(bytesOf(w, w.index.copies(16)[0]), b.filled(7));
  EXPECT_LT(w.index.copies(13)[0].order, w.index.copies(14)[0].order);
}

TEST(JournalRevoke, ARevokedCopyIsNeverTheBlocksContentAfterTheRevoke) {
  JournalBuilder b;
  b.add({.sequence = 5, .copies = {{70, b.filled(1)}, {71, b.filled(2)}}});
  b.add({.sequence = 6, .copies = {{70, b.filled(3)}}});
  b.add({.sequence = 7, .revokes = {70}});                  // 70 freed
  b.add({.sequence = 8, .copies = {{70, b.filled(4)}}});    // and used again
  b.add({.sequence = 9, .revokes = {71}, .commit = false}); // never committed
  const Walked w = walk(b);
  const auto copies = w.index.copies(70);
  ASSERT_EQ(copies.size(), 3U);
  const std::uint64_t t5 = copies[0].order;
  const std::uint64_t t6 = copies[1].order;
  const std::uint64_t t8 = copies[2].order;
  // As of now only the copy taken after the revoke stands for the block.
  EXPECT_EQ(w.index.copyAsOf(70, kJournalNow)->sequence, 8U);
  // As of transaction 6 the block was what transaction 6 logged; as of 5, what 5 logged.
  EXPECT_EQ(w.index.copyAsOf(70, t6)->sequence, 6U);
  EXPECT_EQ(w.index.copyAsOf(70, t5)->sequence, 5U);
  EXPECT_TRUE(w.index.revoked(70, t5, kJournalNow));
  EXPECT_TRUE(w.index.revoked(70, t6, kJournalNow));
  EXPECT_FALSE(w.index.revoked(70, t8, kJournalNow));
  EXPECT_TRUE(w.index.sameLife(70, t5, t6));
  EXPECT_FALSE(w.index.sameLife(70, t6, t8));
  // A revoke without its commit counts for nothing.
  EXPECT_FALSE(w.index.revoked(71, w.index.copies(71)[0].order, kJournalNow));
  EXPECT_EQ(w.index.copyAsOf(71, kJournalNow)->sequence, 5U);
}

TEST(JournalRevoke, RevokeRecordsInEveryWidth) {
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "64-bit records" : "32-bit records");
    JournalBuilder b({.bit64 = wide, .checksum = 3});
    const std::uint64_t block = wide ? (std::uint64_t{3} << 32) + 9 : 9;
    b.add({.sequence = 2, .copies = {{block, b.filled(1)}, {block + 1, b.filled(2)}}});
    b.add({.sequence = 3, .revokes = {block + 1, block}});
    const Walked w = walk(b);
    EXPECT_FALSE(w.index.copyAsOf(block, kJournalNow).has_value());
    EXPECT_FALSE(w.index.copyAsOf(block + 1, kJournalNow).has_value());
  }
}

TEST(JournalSuperblock, RefusesWhatCannotBeAJournal) {
  struct Case {
    const char *what;
    std::size_t offset;
    std::uint64_t value;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"no magic", 0x00, 0, 4},
      {"a descriptor where the superblock belongs", 0x04, 1, 4},
      {"block size 0", 0x0C, 0, 4},
      {"block size not a power of two", 0x0C, 3000, 4},
      {"log starting at the superblock", 0x14, 0, 4},
      {"log starting past the journal", 0x14, 64, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    JournalBuilder b;
    putBe(b.block(0), c.offset, c.value, c.width);
    std::string why;
    EXPECT_FALSE(ext::parseJournalSuperblock(b.block(0), why).has_value());
    EXPECT_FALSE(why.empty());
  }
}

TEST(JournalHostile, DamagedLogsGiveNothingThatIsNotThere) {
  struct Case {
    const char *what;
    std::function<void(JournalBuilder &)> damage;
    std::vector<std::uint64_t> present; // blocks whose copies survive
    std::vector<std::uint64_t> absent;
  };
  const auto base = [](JournalBuilder &b) {
    b.add({.sequence = 1, .copies = {{20, b.filled(1)}, {21, b.filled(2)}}}); // 1-4
    b.add({.sequence = 2, .copies = {{22, b.filled(3)}}});                    // 5-7
  };
  const std::vector<Case> cases = {
      {"a descriptor whose tags fill the block without a last tag",
       [&](JournalBuilder &b) {
         base(b);
         auto &d = b.block(1);
         for (std::size_t at = 12 + 8 + 16; at + 8 <= d.size(); at += 8) {
           putBe(d, at, 30, 4);
           putBe(d, at + 6, 2, 2); // same UUID, never last
         }
       },
       {22},
       {20, 21, 30}},
      {"a descriptor claiming more blocks than the log holds",
       [&](JournalBuilder &b) {
         b.add({.sequence = 1, .copies = {{20, b.filled(1)}}});
         auto &d = b.block(1);
         for (int i = 0; i < 100; ++i) {
           putBe(d, 12 + 24 + 8 * i, 40 + i, 4);
           putBe(d, 12 + 24 + 8 * i + 6, i == 99 ? 10 : 2, 2);
         }
         putBe(d, 12 + 6, 0, 2);
       },
       {},
       {20, 40}},
      {"no commit: the transaction is dropped",
       [&](JournalBuilder &b) {
         base(b);
         b.block(7) = b.filled(0);
       },
       {20, 21},
       {22}},
      {"a data block written over by a later header",
       [&](JournalBuilder &b) {
         base(b);
         putBe(b.block(3), 0, ext::kJournalMagic, 4);
         putBe(b.block(3), 4, 2, 4);
         putBe(b.block(3), 8, 9, 4);
       },
       {22},
       {20, 21}},
      {"a commit of another sequence",
       [&](JournalBuilder &b) {
         base(b);
         putBe(b.block(4), 8, 5, 4);
       },
       {22},
       {20, 21}},
      {"every block a descriptor of one sequence, no commit (a loop)",
       [&](JournalBuilder &b) {
         for (std::uint64_t p = 1; p < b.options().blocks; ++p) {
           auto &d = b.block(p);
           d = b.filled(0);
           putBe(d, 0, ext::kJournalMagic, 4);
           putBe(d, 4, 1, 4);
           putBe(d, 8, 4, 4);
         }
       },
       {},
       {0}},
      {"tags naming block 0, a block past the volume and a journal block",
       [&](JournalBuilder &b) {
         b.add({.sequence = 1,
                .copies = {
                    {0, b.filled(1)}, {5000, b.filled(2)}, {900, b.filled(3)}, {23, b.filled(4)}}});
       },
       {23},
       {0, 5000, 900}},
      {"a revoke block claiming more bytes than it has",
       [&](JournalBuilder &b) {
         b.add({.sequence = 1, .copies = {{20, b.filled(1)}}});
         b.add({.sequence = 2, .revokes = {21}});
         putBe(b.block(4), 12, 0xFFFFFFFF, 4);
       },
       {20},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    JournalBuilder b({.blocks = 64});
    c.damage(b);
    const Walked w = walk(b, 4096, [](std::uint64_t block) { return block == 900; });
    for (const std::uint64_t block : c.present) {
      EXPECT_EQ(w.index.copies(block).size(), 1U) << block;
    }
    for (const std::uint64_t block : c.absent) {
      EXPECT_TRUE(w.index.copies(block).empty()) << block;
    }
  }
}

} // namespace
} // namespace quillon::test
