// ext2Class: the journal file of a volume (found through s_journal_inum and mapped through its
// extents or block map), the copies it holds read back as the blocks they stand for, tree blocks
// of a deleted file read as they were when its inode copy was taken, and the inode bitmaps that
// say which inodes are free now.
#include "fs/ext/ext2.h"

#include "core/progress.h"
#include "core/worker_control.h"
#include "fs/ext/ext_layout.h"

#include <algorithm>

namespace quillon {

using namespace ext;

namespace {

// Inode bitmaps kept at once.
constexpr std::size_t kMaxCachedInodeBitmaps = 256;

} // namespace

bool ext2Class::readJournal() {
  const ExtGeometry &g = geometry;
  journal_ = JournalIndex();
  journalExtents_.clear();
  recovered_.clear();
  journalNote_.clear();
  if (g.externalJournal) {
    journalNote_ = "The journal of this volume lies on another device and is not read: deleted "
                   "files are found only from what the volume itself holds.";
    (void)progress_.message(journalNote_, kAppTitle, MessageIcon::Information, MessageButtons::Ok);
    return false;
  }
  if (g.journalInode == 0) {
    return false; // no journal (ext2)
  }
  // The journal can only give back inodes that are free now and that it logged in use. A volume
  // on which no inode was ever freed (every inode with a mode is in use, no deleted record)
  // holds none, unless its journal was left open by a crash: then the log is not read, and
  // listing an intact volume costs nothing more.
  const bool freed = std::any_of(nodeTable.begin(), nodeTable.end(),
                                 [](const ExtNode &n) { return n.deleted || !n.inUse; });
  if (!freed && (g.featureIncompat & kIncompatRecover) == 0) {
    return false;
  }
  const std::vector<std::uint8_t> inode = readInode(g.journalInode);
  if (inode.empty() || inodeMode(inode) == 0) {
    journalNote_ = "The journal inode cannot be read.";
    return false;
  }
  DataMap map = mapData(inode);
  if (map.inlineData) {
    journalNote_ = "The journal inode holds no journal.";
    return false;
  }
  journalExtents_ = std::move(map.extents);
  journalRuns_.clear();
  for (const Extent &e : journalExtents_) {
    if (!e.zeros) {
      journalRuns_.emplace_back(e.physical, e.count);
    }
  }
  std::sort(journalRuns_.begin(), journalRuns_.end());
  std::vector<std::uint8_t> first(g.blockSize, 0);
  std::string why;
  const auto sb = readJournalBlocks(0, first) ? parseJournalSuperblock(first, why) : std::nullopt;
  if (!sb) {
    journalNote_ = why.empty() ? "The journal's first block cannot be read." : why;
    journalExtents_.clear();
    return false;
  }
  if (sb->blockSize != g.blockSize) {
    journalNote_ = "The journal's block size is not the volume's.";
    journalExtents_.clear();
    return false;
  }
  journalSb_ = *sb;
  const std::uint64_t journalBlocks =
      journalExtents_.empty() ? 0 : journalExtents_.back().logical + journalExtents_.back().count;
  progress_.setStatus("reading the journal....");
  JournalWalkRules rules;
  rules.journalBlocks = journalBlocks;
  rules.volumeBlocks = g.readableBlocks;
  rules.excluded = [this](std::uint64_t block) { return journalOwns(block); };
  rules.keepGoing = [this] { return !control_.stopRequested() && control_.checkpoint(); };
  rules.progress = [this](std::uint64_t done, std::uint64_t total) {
    progress_.setRange(0, total);
    progress_.setPosition(done);
  };
  journal_ = indexJournal(
      journalSb_,
      [this](std::uint64_t position, std::span<std::uint8_t> out) {
        return readJournalBlocks(position, out);
      },
      rules);
  return !journal_.empty();
}

bool ext2Class::readJournalBlocks(std::uint64_t position, std::span<std::uint8_t> out) const {
  const std::uint64_t bs = geometry.blockSize;
  if (bs == 0 || out.size() % bs != 0) {
    return false;
  }
  std::fill(out.begin(), out.end(), 0);
  const std::uint64_t count = out.size() / bs;
  bool ok = true;
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t logical = position + done;
    // The run holding the block, or the hole before the next one.
    const auto next =
        std::upper_bound(journalExtents_.begin(), journalExtents_.end(), logical,
                         [](std::uint64_t l, const Extent &e) { return l < e.logical; });
    if (next == journalExtents_.begin() || (next - 1)->logical + (next - 1)->count <= logical) {
      const std::uint64_t holeEnd =
          next == journalExtents_.end() ? position + count : next->logical;
      done += std::max<std::uint64_t>(1, std::min(holeEnd, position + count) - logical);
      continue;
    }
    const Extent &e = *(next - 1);
    const std::uint64_t blocks = std::min(e.logical + e.count - logical, count - done);
    if (!e.zeros) {
      ok = reader_.readAt((e.physical + logical - e.logical) * bs,
                          out.subspan(done * bs, blocks * bs)) &&
           ok;
    }
    done += blocks;
  }
  return ok;
}

bool ext2Class::readJournalCopy(const JournalCopy &copy, std::span<std::uint8_t> out) const {
  if (out.size() != geometry.blockSize || !readJournalBlocks(copy.position, out) ||
      !tagChecksumMatches(journalSb_, copy.sequence, copy.checksum, out)) {
    return false;
  }
  if (copy.escaped) {
    putBe(out, kJhMagic, kJournalMagic, 4);
  }
  return true;
}

bool ext2Class::journalOwns(std::uint64_t block) const {
  // Runs of a file never overlap on the volume unless the map is damaged; the run starting at
  // or before the block is the one that can hold it.
  const auto after =
      std::upper_bound(journalRuns_.begin(), journalRuns_.end(), block,
                       [](std::uint64_t b, const std::pair<std::uint64_t, std::uint64_t> &r) {
                         return b < r.first;
                       });
  return after != journalRuns_.begin() && block - (after - 1)->first < (after - 1)->second;
}

bool ext2Class::readTreeBlock(std::uint64_t block, std::span<std::uint8_t> out,
                              std::optional<std::uint64_t> asOf) {
  if (!asOf) {
    return reader_.readAt(block * geometry.blockSize, out);
  }
  if (const auto copy = journal_.copyAsOf(block, *asOf); copy && readJournalCopy(*copy, out)) {
    return true;
  }
  // Without a copy of that time the block as the volume holds it serves, unless a file owns it
  // now: then its bytes are that file's.
  return !blockInUse(block) && reader_.readAt(block * geometry.blockSize, out);
}

std::optional<bool> ext2Class::inodeMarkedInUse(std::uint32_t inode) {
  const ExtGeometry &g = geometry;
  if (inode == 0 || g.inodesPerGroup == 0) {
    return std::nullopt;
  }
  const std::uint64_t group = (inode - 1) / g.inodesPerGroup;
  if (group >= groups.size()) {
    return std::nullopt;
  }
  const ExtGroup &d = groups[group];
  if (g.hasGroupChecksums() && (d.flags & kBgInodeUninit) != 0) {
    return false; // a table never used holds no inode
  }
  if (!g.validBlock(d.inodeBitmap)) {
    return std::nullopt;
  }
  const std::lock_guard lock(cacheMutex_);
  auto found = inodeBitmaps_.find(static_cast<std::uint32_t>(group));
  if (found == inodeBitmaps_.end()) {
    if (inodeBitmaps_.size() >= kMaxCachedInodeBitmaps) {
      inodeBitmaps_.clear();
    }
    std::vector<std::uint8_t> bitmap(g.blockSize, 0);
    if (!reader_.readAt(d.inodeBitmap * g.blockSize, bitmap)) {
      return std::nullopt;
    }
    found = inodeBitmaps_.emplace(static_cast<std::uint32_t>(group), std::move(bitmap)).first;
  }
  const std::uint64_t bit = (inode - 1) % g.inodesPerGroup;
  if (bit / 8 >= found->second.size()) {
    return std::nullopt;
  }
  return ((found->second[bit / 8] >> (bit % 8)) & 1) != 0;
}

bool ext2Class::inodeFreeNow(std::uint32_t inode) {
  const ExtNode *node = tableNode(inode);
  if (node == nullptr || node->inode == 0 || !node->inUse) {
    return true; // never used or cleared (no node), or freed
  }
  // A bitmap that cannot be read leaves the inode's own fields to decide.
  return inodeMarkedInUse(inode) == false;
}

const RecoveredInode *ext2Class::recoveredInode(const ExtNode &node) const {
  if (node.journalCopy < 0 || static_cast<std::size_t>(node.journalCopy) >= recovered_.size()) {
    return nullptr;
  }
  return &recovered_[static_cast<std::size_t>(node.journalCopy)];
}

} // namespace quillon
