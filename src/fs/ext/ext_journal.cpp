// The journal of an ext3/ext4 volume: its superblock, descriptor tags, revoke records, the
// index of the copies committed transactions hold, and the walk over every block of the log.
#include "fs/ext/ext_journal.h"

#include "core/crc32c.h"

#include <algorithm>

namespace quillon::ext {

namespace {

// Log blocks looked at, at most (a journal of 64 GiB in 4 KiB blocks).
constexpr std::uint64_t kMaxLogBlocks = std::uint64_t{1} << 24;
// Bytes of the log read in one request while its block headers are gathered.
constexpr std::uint64_t kHeaderChunkBytes = 1 << 20;
constexpr std::uint32_t kMinJournalBlockSize = 1024;
constexpr std::uint32_t kMaxJournalBlockSize = 65536;

// Header of one log block as the first pass saw it; type 0 for a block without the magic.
struct BlockHead {
  std::uint32_t sequence = 0;
  std::uint8_t type = 0;
};

// A transaction's place in time. Sequences count up and wrap at 2^32; they are taken relative
// to the one the superblock expects next, so every sequence within 2^31 of it keeps its order.
std::uint64_t orderOf(std::uint32_t sequence, std::uint32_t expected) {
  return static_cast<std::uint32_t>(sequence - expected + 0x80000000U);
}

// One pass over the log: the header of every block.
std::vector<BlockHead> readHeads(const JournalSuperblock &sb, std::uint64_t count,
                                 const JournalBlockReader &read, const JournalWalkRules &rules) {
  std::vector<BlockHead> heads(count);
  const std::uint64_t chunkBlocks = std::max<std::uint64_t>(1, kHeaderChunkBytes / sb.blockSize);
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t at = 0; at < count; at += chunkBlocks) {
    if (rules.keepGoing && !rules.keepGoing()) {
      heads.resize(at); // what was not read takes no part
      break;
    }
    const std::uint64_t blocks = std::min(chunkBlocks, count - at);
    chunk.assign(blocks * sb.blockSize, 0);
    if (read(sb.first + at, chunk)) {
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const Bytes block = Bytes(chunk).subspan(b * sb.blockSize, kJournalHeaderSize);
        if (be32(block, kJhMagic) == kJournalMagic) {
          const std::uint32_t type = be32(block, kJhBlockType);
          heads[at + b] = {be32(block, kJhSequence),
                           static_cast<std::uint8_t>(type <= kJournalRevokeBlock ? type : 0)};
        }
      }
    }
    if (rules.progress) {
      rules.progress(at + blocks, count);
    }
  }
  return heads;
}

} // namespace

std::size_t JournalSuperblock::tagBytes() const {
  if (csumV3()) {
    return 16;
  }
  const std::size_t base = has64Bit() ? 12 : 8;
  return csumV2() ? base + 2 : base;
}

std::uint64_t JournalSuperblock::logEnd() const {
  if ((featureIncompat & kJournalIncompatFastCommit) == 0) {
    return maxLength;
  }
  const std::uint32_t fast = fastCommitBlocks != 0 ? fastCommitBlocks : kDefaultFastCommitBlocks;
  return maxLength > fast ? maxLength - fast : 0;
}

std::optional<JournalSuperblock> parseJournalSuperblock(Bytes block, std::string &why) {
  if (block.size() < 1024 || be32(block, kJhMagic) != kJournalMagic) {
    why = "the journal holds no journal superblock";
    return std::nullopt;
  }
  JournalSuperblock sb;
  const std::uint32_t type = be32(block, kJhBlockType);
  if (type != kJournalSuperblockV1 && type != kJournalSuperblockV2) {
    why = "the journal's first block is no journal superblock";
    return std::nullopt;
  }
  sb.version = type == kJournalSuperblockV1 ? 1 : 2;
  sb.blockSize = be32(block, kJsbBlockSize);
  sb.maxLength = be32(block, kJsbMaxLength);
  sb.first = be32(block, kJsbFirst);
  sb.sequence = be32(block, kJsbSequence);
  sb.start = be32(block, kJsbStart);
  // A v1 superblock ends before the feature fields.
  if (sb.version == 2) {
    sb.featureIncompat = be32(block, kJsbFeatureIncompat);
    sb.fastCommitBlocks = be32(block, kJsbFastCommitBlocks);
    sb.uuid.assign(block.begin() + kJsbUuid, block.begin() + kJsbUuid + kJournalUuidSize);
  }
  const bool powerOfTwo = (sb.blockSize & (sb.blockSize - 1)) == 0;
  if (sb.blockSize < kMinJournalBlockSize || sb.blockSize > kMaxJournalBlockSize || !powerOfTwo) {
    why = "the journal's block size is not one a journal can have";
    return std::nullopt;
  }
  if (sb.first == 0 || sb.first >= sb.logEnd()) {
    why = "the journal's log lies outside the journal";
    return std::nullopt;
  }
  return sb;
}

std::vector<JournalTag> descriptorTags(const JournalSuperblock &sb, Bytes block) {
  std::vector<JournalTag> tags;
  const std::size_t room = block.size() - std::min(block.size(), sb.tailBytes());
  const std::size_t size = sb.tagBytes();
  for (std::size_t at = kJournalHeaderSize; at + size <= room;) {
    JournalTag tag;
    std::uint64_t high = 0;
    if (sb.csumV3()) {
      tag.flags = be32(block, at + kTagFlags32);
      high = be32(block, at + kTagBlockHi);
      tag.checksum = be32(block, at + kTagChecksum32);
    } else {
      tag.flags = be16(block, at + kTagFlags16);
      high = sb.has64Bit() ? be32(block, at + kTagBlockHi) : 0;
      tag.checksum = be16(block, at + kTagChecksum16);
    }
    tag.block = be32(block, at + kTagBlockLo) | (sb.has64Bit() ? high << 32 : 0);
    tags.push_back(tag);
    if ((tag.flags & kTagLast) != 0) {
      break;
    }
    at += size + ((tag.flags & kTagSameUuid) != 0 ? 0 : kJournalUuidSize);
  }
  return tags;
}

std::vector<std::uint64_t> revokeRecords(const JournalSuperblock &sb, Bytes block) {
  std::vector<std::uint64_t> blocks;
  const std::size_t room = block.size() - std::min(block.size(), sb.tailBytes());
  const std::size_t used = std::min<std::size_t>(be32(block, kRevokeCount), room);
  const std::size_t size = sb.has64Bit() ? 8 : 4;
  for (std::size_t at = kRevokeRecords; at + size <= used; at += size) {
    blocks.push_back(size == 8 ? be64(block, at) : be32(block, at));
  }
  return blocks;
}

bool tagChecksumMatches(const JournalSuperblock &sb, std::uint32_t sequence, std::uint32_t checksum,
                        Bytes data) {
  if (!sb.csumV2() && !sb.csumV3()) {
    return true;
  }
  // crc32c seeded with the journal UUID, then the sequence (big-endian), then the data, kept as
  // the raw register (no final inversion).
  std::uint8_t seq[4];
  putBe(seq, 0, sequence, 4);
  const std::uint32_t sum = ~crc32c(data, crc32c(seq, crc32c(sb.uuid)));
  return sb.csumV3() ? sum == checksum : (sum & 0xFFFFU) == (checksum & 0xFFFFU);
}

std::span<const JournalCopy> JournalIndex::copies(std::uint64_t block) const {
  const auto it = copies_.find(block);
  return it == copies_.end() ? std::span<const JournalCopy>() : std::span(it->second);
}

bool JournalIndex::revoked(std::uint64_t block, std::uint64_t copyOrder, std::uint64_t at) const {
  const auto it = revokes_.find(block);
  if (it == revokes_.end()) {
    return false;
  }
  const auto first = std::lower_bound(it->second.begin(), it->second.end(), copyOrder);
  return first != it->second.end() && *first <= at;
}

std::optional<JournalCopy> JournalIndex::copyAsOf(std::uint64_t block, std::uint64_t at) const {
  const std::span<const JournalCopy> all = copies(block);
  for (auto c = all.rbegin(); c != all.rend(); ++c) {
    if (c->order > at) {
      continue;
    }
    // An older copy is covered by any revoke that covers a newer one.
    if (revoked(block, c->order, at)) {
      return std::nullopt;
    }
    return *c;
  }
  return std::nullopt;
}

bool JournalIndex::sameLife(std::uint64_t block, std::uint64_t a, std::uint64_t b) const {
  const auto it = revokes_.find(block);
  if (it == revokes_.end()) {
    return true;
  }
  const auto [low, high] = std::minmax(a, b);
  const auto first = std::lower_bound(it->second.begin(), it->second.end(), low);
  return first == it->second.end() || *first >= high;
}

void JournalIndex::addCopy(std::uint64_t block, const JournalCopy &copy) {
  copies_[block].push_back(copy);
}

void JournalIndex::addRevoke(std::uint64_t block, std::uint64_t order) {
  revokes_[block].push_back(order);
}

void JournalIndex::finish() {
  blocks_.clear();
  blocks_.reserve(copies_.size());
  for (auto &[block, list] : copies_) {
    std::stable_sort(list.begin(), list.end(),
                     [](const JournalCopy &a, const JournalCopy &b) { return a.order < b.order; });
    blocks_.push_back(block);
  }
  std::sort(blocks_.begin(), blocks_.end());
  for (auto &[block, orders] : revokes_) {
    std::sort(orders.begin(), orders.end());
    orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
  }
}

JournalIndex indexJournal(const JournalSuperblock &sb, const JournalBlockReader &read,
                          const JournalWalkRules &rules) {
  JournalIndex index;
  const std::uint64_t end = std::min<std::uint64_t>(sb.logEnd(), rules.journalBlocks);
  if (sb.first == 0 || sb.first >= end) {
    index.finish();
    return index;
  }
  const std::vector<BlockHead> heads =
      readHeads(sb, std::min(end - sb.first, kMaxLogBlocks), read, rules);
  const std::uint64_t n = heads.size();
  // A walk passes each descriptor and revoke block once from the ascending scan and at most
  // once more from a transaction that wraps around the log's end; hostile logs that chain
  // walks over each other stop at this many steps in all.
  std::uint64_t budget = 4 * n + 64;
  std::vector<bool> passed(n, false);
  std::vector<bool> copied(n, false);
  std::vector<std::uint8_t> block(sb.blockSize);
  struct Pending {
    std::uint64_t block;
    std::uint64_t position; // within the log
    JournalTag tag;
  };
  std::vector<Pending> pending;
  std::vector<std::uint64_t> revokes;
  std::vector<std::uint64_t> walked;
  for (std::uint64_t start = 0; start < n && budget > 0; ++start) {
    const BlockHead head = heads[start];
    if (passed[start] ||
        (head.type != kJournalDescriptorBlock && head.type != kJournalRevokeBlock)) {
      continue;
    }
    if (rules.keepGoing && (start & 0xFFF) == 0 && !rules.keepGoing()) {
      break;
    }
    const std::uint32_t sequence = head.sequence;
    pending.clear();
    revokes.clear();
    walked.clear();
    bool committed = false;
    std::uint64_t at = start;
    // A transaction never holds more blocks than the log: a walk that comes round again is a
    // loop and ends there.
    for (std::uint64_t steps = 0; steps < n && budget > 0; --budget) {
      const BlockHead h = heads[at];
      if (h.sequence != sequence || h.type == 0) {
        break;
      }
      if (h.type == kJournalCommitBlock) {
        committed = true;
        break;
      }
      if (h.type != kJournalDescriptorBlock && h.type != kJournalRevokeBlock) {
        break;
      }
      walked.push_back(at);
      if (!read(sb.first + at, block)) {
        break;
      }
      if (h.type == kJournalRevokeBlock) {
        const auto records = revokeRecords(sb, block);
        revokes.insert(revokes.end(), records.begin(), records.end());
        at = (at + 1) % n;
        ++steps;
        continue;
      }
      const std::vector<JournalTag> tags = descriptorTags(sb, block);
      // A descriptor whose blocks would run past what is left of the log, or whose data
      // blocks carry a journal header (written over since), ends the transaction unread.
      if (tags.size() >= n - steps) {
        break;
      }
      bool overwritten = false;
      for (std::size_t k = 0; k < tags.size(); ++k) {
        const std::uint64_t position = (at + 1 + k) % n;
        if (heads[position].type != 0) {
          overwritten = true;
          break;
        }
        pending.push_back(Pending{tags[k].block, position, tags[k]});
      }
      if (overwritten) {
        break;
      }
      at = (at + 1 + tags.size()) % n;
      steps += 1 + tags.size();
    }
    // Every descriptor passed would lead to the same end: none starts a walk again.
    for (const std::uint64_t w : walked) {
      passed[w] = true;
    }
    if (!committed) {
      continue;
    }
    index.countTransaction();
    const std::uint64_t order = orderOf(sequence, sb.sequence);
    for (const Pending &p : pending) {
      // A part of a wrapped transaction walked twice gives its copies once.
      if (copied[p.position] || p.block == 0 || p.block >= rules.volumeBlocks ||
          (rules.excluded && rules.excluded(p.block))) {
        continue;
      }
      copied[p.position] = true;
      index.addCopy(p.block, JournalCopy{order, sequence, sb.first + p.position,
                                         (p.tag.flags & kTagEscaped) != 0, p.tag.checksum});
    }
    for (const std::uint64_t r : revokes) {
      index.addRevoke(r, order);
    }
  }
  index.finish();
  return index;
}

} // namespace quillon::ext
