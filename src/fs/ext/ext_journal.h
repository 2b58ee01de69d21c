// The journal of an ext3/ext4 volume read as a history of metadata blocks. The journal
// superblock (v1 and v2), descriptor blocks with their tags (32- and 64-bit block numbers, the
// tag sizes of checksum v2 and v3, the "same UUID" and "last tag" flags, escaped blocks),
// revoke blocks and commit blocks. Every block of the log is looked at, not only the live part
// that s_start names (a clean unmount resets it), and each transaction found is taken only when
// its commit block follows where it should. The result maps each file-system block to the
// copies the committed transactions hold, oldest first, with the revokes that end a copy's use.
// A journal is untrusted: tag counts, block numbers and positions are bounded, and the walk is
// bounded however the transactions chain.
#pragma once

#include "core/byte_order.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillon::ext {

inline constexpr std::uint32_t kJournalMagic = 0xC03B3998;

// --- block header (every journal metadata block starts with it; big-endian) ---
inline constexpr std::size_t kJhMagic = 0x00;
inline constexpr std::size_t kJhBlockType = 0x04;
inline constexpr std::size_t kJhSequence = 0x08;
inline constexpr std::size_t kJournalHeaderSize = 12;

inline constexpr std::uint32_t kJournalDescriptorBlock = 1;
inline constexpr std::uint32_t kJournalCommitBlock = 2;
inline constexpr std::uint32_t kJournalSuperblockV1 = 3;
inline constexpr std::uint32_t kJournalSuperblockV2 = 4;
inline constexpr std::uint32_t kJournalRevokeBlock = 5;

// --- journal superblock ---
inline constexpr std::size_t kJsbBlockSize = 0x0C;
inline constexpr std::size_t kJsbMaxLength = 0x10;
inline constexpr std::size_t kJsbFirst = 0x14;
inline constexpr std::size_t kJsbSequence = 0x18;
inline constexpr std::size_t kJsbStart = 0x1C;
inline constexpr std::size_t kJsbFeatureIncompat = 0x28;
inline constexpr std::size_t kJsbUuid = 0x30;
inline constexpr std::size_t kJsbFastCommitBlocks = 0x54;
inline constexpr std::size_t kJournalUuidSize = 16;

inline constexpr std::uint32_t kJournalIncompat64Bit = 0x02;
inline constexpr std::uint32_t kJournalIncompatCsumV2 = 0x08;
inline constexpr std::uint32_t kJournalIncompatCsumV3 = 0x10;
inline constexpr std::uint32_t kJournalIncompatFastCommit = 0x20;
// The fast-commit area a journal has when its superblock gives no size.
inline constexpr std::uint32_t kDefaultFastCommitBlocks = 256;

// --- descriptor tags ---
inline constexpr std::uint32_t kTagEscaped = 0x1;
inline constexpr std::uint32_t kTagSameUuid = 0x2;
inline constexpr std::uint32_t kTagLast = 0x8;
inline constexpr std::size_t kTagBlockLo = 0x0;
inline constexpr std::size_t kTagFlags16 = 0x6; // without checksum v3: checksum, then flags
inline constexpr std::size_t kTagChecksum16 = 0x4;
inline constexpr std::size_t kTagFlags32 = 0x4; // checksum v3
inline constexpr std::size_t kTagBlockHi = 0x8;
inline constexpr std::size_t kTagChecksum32 = 0xC;
// The checksum at the end of descriptor and revoke blocks (checksum v2 and v3).
inline constexpr std::size_t kJournalBlockTail = 4;

// --- revoke blocks ---
inline constexpr std::size_t kRevokeCount = 0x0C; // bytes used, the header included
inline constexpr std::size_t kRevokeRecords = 0x10;

struct JournalSuperblock {
  std::uint32_t version = 0; // 1 or 2
  std::uint32_t blockSize = 0;
  std::uint32_t maxLength = 0; // blocks of the journal, the superblock included
  std::uint32_t first = 0;     // first block of the log
  std::uint32_t sequence = 0;  // first transaction the log expects
  std::uint32_t start = 0;     // where the live log starts; 0 after a clean unmount
  std::uint32_t featureIncompat = 0;
  std::uint32_t fastCommitBlocks = 0;
  std::vector<std::uint8_t> uuid; // seeds the tag checksums

  [[nodiscard]] bool has64Bit() const { return (featureIncompat & kJournalIncompat64Bit) != 0; }
  [[nodiscard]] bool csumV2() const { return (featureIncompat & kJournalIncompatCsumV2) != 0; }
  [[nodiscard]] bool csumV3() const { return (featureIncompat & kJournalIncompatCsumV3) != 0; }
  // Bytes of one tag without its UUID.
  [[nodiscard]] std::size_t tagBytes() const;
  // Bytes at the end of a descriptor or revoke block that hold its checksum.
  [[nodiscard]] std::size_t tailBytes() const {
    return csumV2() || csumV3() ? kJournalBlockTail : 0;
  }
  // The position after the last block of the log (the fast-commit area follows it).
  [[nodiscard]] std::uint64_t logEnd() const;
};

// Reads a journal superblock; nullopt with why when the block holds none that can be used.
[[nodiscard]] std::optional<JournalSuperblock> parseJournalSuperblock(Bytes block,
                                                                      std::string &why);

struct JournalTag {
  std::uint64_t block = 0; // where the copy belongs on the volume
  std::uint32_t flags = 0;
  std::uint32_t checksum = 0; // of the journal UUID, the sequence and the data (low 16 bits in v2)
};

// The tags of one descriptor block in order. They end at the "last tag" flag or where the next
// tag would not fit before the block's checksum tail, whatever the block claims.
[[nodiscard]] std::vector<JournalTag> descriptorTags(const JournalSuperblock &sb, Bytes block);
// The block numbers one revoke block names, within the bytes it says it uses and its room.
[[nodiscard]] std::vector<std::uint64_t> revokeRecords(const JournalSuperblock &sb, Bytes block);

// Whether a copy's data matches the checksum its tag recorded (true where the journal keeps
// none). The data is the copy as the journal stores it, escaped or not.
[[nodiscard]] bool tagChecksumMatches(const JournalSuperblock &sb, std::uint32_t sequence,
                                      std::uint32_t checksum, Bytes data);

// One copy of a block that a committed transaction holds.
struct JournalCopy {
  std::uint64_t order = 0; // the transaction's place in time: newer transactions are larger
  std::uint32_t sequence = 0;
  std::uint64_t position = 0; // the journal block that holds the copy
  bool escaped = false;       // the first four bytes were the magic and are stored as zeros
  std::uint32_t checksum = 0;
};

// Orders from kJournalNow on lie after every transaction.
inline constexpr std::uint64_t kJournalNow = UINT64_MAX;

class JournalIndex {
public:
  // Copies of one file-system block, oldest first; empty when the journal holds none.
  [[nodiscard]] std::span<const JournalCopy> copies(std::uint64_t block) const;
  // Every block with at least one copy, in ascending order.
  [[nodiscard]] const std::vector<std::uint64_t> &blocks() const { return blocks_; }
  // Whether a revoke in a transaction from the copy's own up to `at` covers the copy: from then
  // on the block was no longer the metadata the copy shows.
  [[nodiscard]] bool revoked(std::uint64_t block, std::uint64_t copyOrder, std::uint64_t at) const;
  // The newest copy that stands for the block as of transaction order `at`: taken at or before
  // it and not revoked by then. As of kJournalNow a revoked copy is never the answer.
  [[nodiscard]] std::optional<JournalCopy> copyAsOf(std::uint64_t block, std::uint64_t at) const;
  // Whether two moments lie in one life of the block, no revoke ending a life between them.
  [[nodiscard]] bool sameLife(std::uint64_t block, std::uint64_t a, std::uint64_t b) const;
  [[nodiscard]] std::size_t transactions() const { return transactions_; }
  [[nodiscard]] bool empty() const { return copies_.empty(); }

  // Building: copies and revokes of committed transactions, then finish() once.
  void addCopy(std::uint64_t block, const JournalCopy &copy);
  void addRevoke(std::uint64_t block, std::uint64_t order);
  void countTransaction() { ++transactions_; }
  void finish();

private:
  std::unordered_map<std::uint64_t, std::vector<JournalCopy>> copies_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> revokes_; // ascending orders
  std::vector<std::uint64_t> blocks_;
  std::size_t transactions_ = 0;
};

// Reads journal blocks from position on into out (a whole number of blocks); false when they
// cannot be read.
using JournalBlockReader = std::function<bool(std::uint64_t position, std::span<std::uint8_t> out)>;

struct JournalWalkRules {
  std::uint64_t journalBlocks = 0; // blocks the journal file holds (the log is cut there)
  std::uint64_t volumeBlocks = 0;  // tags naming block 0 or a block from here on are dropped
  // Blocks whose copies are dropped (the journal's own blocks).
  std::function<bool(std::uint64_t block)> excluded;
  // Polled once a chunk of the log; false ends the walk with what was found.
  std::function<bool()> keepGoing;
  // Called with the blocks of the log read so far and their total.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// Walks every block of the log and indexes the copies and revokes of committed transactions.
[[nodiscard]] JournalIndex indexJournal(const JournalSuperblock &sb, const JournalBlockReader &read,
                                        const JournalWalkRules &rules);

} // namespace quillon::ext
