// ext2Class: files and folders the kernel deleted, brought back through the journal. On delete,
// ext3 and ext4 clear the inode's block map and size and wipe its directory record, but the
// journal still holds older copies of the inode-table block (with the block map) and of the
// directory blocks (with the names). For every inode free now, the newest copy that still has a
// block map, a size and a mode is taken; its names come from the copies of the blocks of the
// live folders and of the folders brought back the same way, each copy read for the folder that
// owned the block at the copy's time. A name counts only where no copy of the inode between the
// name's time and the inode copy's shows the inode in another life (another generation).
#include "fs/ext/ext2.h"

#include "core/progress.h"
#include "core/worker_control.h"
#include "fs/ext/ext_layout.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

namespace quillon {

using namespace ext;

// A folder that owned a block of which the journal holds copies.
struct ext2Class::DirectoryOwner {
  std::uint32_t folder = 0;
  std::int64_t recovered = -1;       // the folder's index in recovered_; -1 for a live folder
  std::uint64_t order = kJournalNow; // the transaction of the inode copy that mapped the block
  bool indexRoot = false;            // block 0 of an indexed folder: its index follows ".."
};

// One record of a directory-block copy that names a recovered inode.
struct ext2Class::JournalName {
  std::uint32_t inode = 0;
  std::uint32_t folder = 0;
  std::uint64_t order = 0; // the copy's transaction
  bool live = false;       // a record of the copy itself, not one left in its slack
  std::uint8_t type = 0;
  std::string name;
};

namespace {

constexpr std::uint32_t kRootInode = 2;
// Blocks of the journal's copies looked at between two polls of the stop flag.
constexpr std::size_t kPollEvery = 256;

// Whether an inode copy still says where its data lies.
bool hasBlockMap(Bytes inode) {
  const std::uint32_t flags = inodeFlags(inode);
  if ((flags & kFlagInlineData) != 0) {
    return true;
  }
  const Bytes map =
      inode.subspan(std::min(inode.size(), kInodeBlock),
                    std::min(kInodeBlockBytes, inode.size() - std::min(inode.size(), kInodeBlock)));
  if ((flags & kFlagExtents) != 0) {
    return le16(map, 0) == kExtentMagic && le16(map, 2) != 0;
  }
  return std::any_of(map.begin(), map.end(), [](std::uint8_t b) { return b != 0; });
}

// A copy worth giving back: a file, symbolic link or folder with a size and a block map.
bool worthRecovering(Bytes inode) {
  const std::uint16_t format = inodeMode(inode) & kModeFormat;
  return (format == kModeRegular || format == kModeDirectory || format == kModeSymlink) &&
         inodeSize(inode) > 0 && hasBlockMap(inode);
}

bool isIndexed(Bytes inode) { return (inodeFlags(inode) & kFlagIndex) != 0; }

} // namespace

void ext2Class::recoverFromJournal() {
  if (!readJournal() || control_.stopRequested()) {
    return;
  }
  progress_.setStatus("searching the journal for deleted entries....");
  InodeLives lives;
  collectInodeCopies(lives);
  if (recovered_.empty() || control_.stopRequested()) {
    return;
  }
  addRecoveredNodes(journalNames(directoryOwners()), lives);
}

void ext2Class::collectInodeCopies(InodeLives &lives) {
  const ExtGeometry &g = geometry;
  const std::uint64_t perBlock = g.blockSize / g.inodeSize;
  const std::uint64_t tableBlocks =
      (std::uint64_t{g.inodesPerGroup} * g.inodeSize + g.blockSize - 1) / g.blockSize;
  // The inode tables by first block, to find the group of a copied block.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tables;
  for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
    if (g.validBlock(groups[gi].inodeTable)) {
      tables.emplace_back(groups[gi].inodeTable, gi);
    }
  }
  std::sort(tables.begin(), tables.end());
  std::unordered_set<std::uint32_t> taken;
  std::vector<std::uint8_t> bytes(g.blockSize);
  std::vector<std::uint32_t> free;
  std::size_t looked = 0;
  for (const std::uint64_t block : journal_.blocks()) {
    if (++looked % kPollEvery == 0 && (control_.stopRequested() || !control_.checkpoint())) {
      break;
    }
    auto table = std::upper_bound(tables.begin(), tables.end(),
                                  std::make_pair(block, std::uint32_t{UINT32_MAX}));
    if (table == tables.begin() || block - (table - 1)->first >= tableBlocks) {
      continue;
    }
    --table;
    const std::uint64_t index = (block - table->first) * perBlock; // first slot in the group
    const std::uint64_t first = std::uint64_t{table->second} * g.inodesPerGroup + index + 1;
    free.clear();
    for (std::uint64_t k = 0; k < perBlock && index + k < g.inodesPerGroup; ++k) {
      const std::uint64_t n = first + k;
      if (n > g.inodeCount) {
        break;
      }
      // Reserved inodes (the root, the journal) are never a user's deleted file.
      if (n >= g.firstInode && inodeFreeNow(static_cast<std::uint32_t>(n))) {
        free.push_back(static_cast<std::uint32_t>(n));
      }
    }
    if (free.empty()) {
      continue;
    }
    const std::span<const JournalCopy> copies = journal_.copies(block);
    for (auto c = copies.rbegin(); c != copies.rend(); ++c) {
      // Inode tables are never freed: a revoke here is damage, and the copy is not used.
      if (journal_.revoked(block, c->order, kJournalNow) || !readJournalCopy(*c, bytes)) {
        continue;
      }
      for (const std::uint32_t n : free) {
        const Bytes slot = Bytes(bytes).subspan((n - first) * g.inodeSize, g.inodeSize);
        if (inodeMode(slot) != 0) {
          lives[n].emplace_back(c->order, le32(slot, kInodeGeneration));
        }
        if (!taken.contains(n) && worthRecovering(slot)) {
          taken.insert(n);
          recovered_.push_back(RecoveredInode{n, c->order, {slot.begin(), slot.end()}});
        }
      }
    }
  }
  for (auto &[inode, seen] : lives) {
    std::sort(seen.begin(), seen.end());
  }
  std::sort(recovered_.begin(), recovered_.end(),
            [](const RecoveredInode &a, const RecoveredInode &b) { return a.inode < b.inode; });
}

std::unordered_map<std::uint64_t, std::vector<ext2Class::DirectoryOwner>>
ext2Class::directoryOwners() {
  std::unordered_map<std::uint64_t, std::vector<DirectoryOwner>> owners;
  const auto addMap = [&](const DataMap &map, const DirectoryOwner &owner) {
    if (map.inlineData) {
      return;
    }
    for (const Extent &e : map.extents) {
      for (std::uint64_t b = 0; b < e.count && !e.zeros; ++b) {
        if (!journal_.copies(e.physical + b).empty()) {
          DirectoryOwner o = owner;
          o.indexRoot = owner.indexRoot && e.logical + b == 0;
          owners[e.physical + b].push_back(o);
        }
      }
    }
  };
  for (const DirectoryInode &dir : directories_) {
    if (inodeInUse(dir.bytes)) {
      addMap(mapData(dir.bytes), DirectoryOwner{dir.inode, -1, kJournalNow, isIndexed(dir.bytes)});
    }
  }
  for (std::size_t i = 0; i < recovered_.size(); ++i) {
    const RecoveredInode &r = recovered_[i];
    if ((inodeMode(r.bytes) & kModeFormat) == kModeDirectory) {
      addMap(mapData(r.bytes, r.order),
             DirectoryOwner{r.inode, static_cast<std::int64_t>(i), r.order, isIndexed(r.bytes)});
    }
  }
  return owners;
}

std::vector<ext2Class::JournalName> ext2Class::journalNames(
    const std::unordered_map<std::uint64_t, std::vector<DirectoryOwner>> &owners) {
  std::unordered_set<std::uint32_t> wanted;
  for (const RecoveredInode &r : recovered_) {
    wanted.insert(r.inode);
  }
  std::vector<JournalName> names;
  std::vector<std::uint8_t> bytes(geometry.blockSize);
  std::vector<DirEntry> entries;
  std::size_t looked = 0;
  for (const std::uint64_t block : journal_.blocks()) {
    const auto found = owners.find(block);
    if (found == owners.end()) {
      continue;
    }
    if (++looked % kPollEvery == 0 && (control_.stopRequested() || !control_.checkpoint())) {
      break;
    }
    const std::vector<DirectoryOwner> &list = found->second;
    const bool indexRoot =
        std::any_of(list.begin(), list.end(), [](const DirectoryOwner &o) { return o.indexRoot; });
    for (const JournalCopy &copy : journal_.copies(block)) {
      if (!readJournalCopy(copy, bytes)) {
        continue;
      }
      entries.clear();
      walkDirectoryBlock(bytes, indexRoot, entries);
      // The folder a copy belongs to: the one its own "." names; else a deleted folder whose
      // inode copy mapped the block in the copy's life and no earlier than the copy; else the
      // live folder when the copy was not revoked since; else a deleted folder of that life.
      std::uint32_t folder = 0;
      if (!entries.empty() && entries.front().name == "." && !entries.front().deleted) {
        folder = entries.front().inode;
      }
      const auto pick = [&](auto accept) {
        for (const DirectoryOwner &o : list) {
          if (folder == 0 && accept(o)) {
            folder = o.folder;
          }
        }
      };
      pick([&](const DirectoryOwner &o) {
        return o.recovered >= 0 && o.order >= copy.order &&
               journal_.sameLife(block, copy.order, o.order);
      });
      pick([&](const DirectoryOwner &o) {
        return o.recovered < 0 && !journal_.revoked(block, copy.order, kJournalNow);
      });
      pick([&](const DirectoryOwner &o) {
        return o.recovered >= 0 && journal_.sameLife(block, copy.order, o.order);
      });
      if (folder == 0) {
        continue; // not known to be a folder's block at its time: its bytes name nothing
      }
      for (DirEntry &e : entries) {
        if (e.inode == folder || !wanted.contains(e.inode) || e.name == "." || e.name == "..") {
          continue;
        }
        names.push_back(
            JournalName{e.inode, folder, copy.order, !e.deleted, e.fileType, std::move(e.name)});
      }
    }
  }
  return names;
}

void ext2Class::addRecoveredNodes(std::vector<JournalName> names, const InodeLives &lives) {
  const ExtGeometry &g = geometry;
  std::unordered_map<std::uint32_t, std::size_t> indexOf;
  for (std::size_t i = 0; i < recovered_.size(); ++i) {
    indexOf.emplace(recovered_[i].inode, i);
  }
  // The best name of each recovered inode: the newest, a live record before one from slack.
  std::sort(names.begin(), names.end(), [](const JournalName &a, const JournalName &b) {
    return std::tie(b.order, b.live, a.folder, a.name) <
           std::tie(a.order, a.live, b.folder, b.name);
  });
  std::vector<const JournalName *> best(recovered_.size(), nullptr);
  for (const JournalName &n : names) {
    const std::size_t i = indexOf.at(n.inode);
    const RecoveredInode &r = recovered_[i];
    if (best[i] != nullptr) {
      continue;
    }
    if (g.hasFileTypes && n.type != 0 && typeMode(n.type) != (inodeMode(r.bytes) & kModeFormat)) {
      continue;
    }
    // No copy between the name's time and the inode copy's may show another life of the inode.
    const std::uint32_t generation = le32(r.bytes, kInodeGeneration);
    const auto [low, high] = std::minmax(n.order, r.order);
    if (const auto seen = lives.find(n.inode);
        seen != lives.end() &&
        std::any_of(seen->second.begin(), seen->second.end(), [&](const auto &s) {
          return s.first >= low && s.first <= high && s.second != generation;
        })) {
      continue;
    }
    best[i] = &n;
  }

  // The inode a parent key stands for: the root, a live folder, or a deleted node's.
  const auto folderOf = [&](std::int64_t key) -> std::uint32_t {
    if (key == kExtRootKey) {
      return kRootInode;
    }
    if (key >= 0 && key < kExtOrphanKey) {
      return static_cast<std::uint32_t>(key + 1);
    }
    const auto it = std::lower_bound(nodeTable.begin(), nodeTable.end(), key,
                                     [](const ExtNode &n, std::int64_t k) { return n.key < k; });
    return it != nodeTable.end() && it->key == key ? it->entryInode : 0;
  };
  // A deleted record of the same name for the same inode in the same folder's slack is the
  // entry itself: it takes the journal's copy and keeps its key rather than being listed twice.
  std::unordered_multimap<std::uint32_t, std::size_t> slack; // inode -> position in nodeTable
  const auto firstDeleted =
      std::lower_bound(nodeTable.begin(), nodeTable.end(), kExtDeletedKeyBase,
                       [](const ExtNode &n, std::int64_t k) { return n.key < k; });
  for (auto it = firstDeleted; it != nodeTable.end(); ++it) {
    if (it->deleted && it->journalCopy < 0) {
      slack.emplace(it->entryInode, static_cast<std::size_t>(it - nodeTable.begin()));
    }
  }
  std::vector<std::int64_t> keys(recovered_.size(), -1);
  std::vector<std::int64_t> reuse(recovered_.size(), -1);
  for (std::size_t i = 0; i < recovered_.size(); ++i) {
    const auto [from, to] = slack.equal_range(recovered_[i].inode);
    for (auto it = from; best[i] != nullptr && it != to && reuse[i] < 0; ++it) {
      const ExtNode &n = nodeTable[it->second];
      if (n.name == best[i]->name && folderOf(n.parentKey) == best[i]->folder) {
        reuse[i] = static_cast<std::int64_t>(it->second);
        keys[i] = n.key;
        slack.erase(it);
        break;
      }
    }
    if (keys[i] < 0) {
      keys[i] = nextDeletedKey_++;
    }
  }

  const auto isFolder = [&](std::size_t i) {
    return (inodeMode(recovered_[i].bytes) & kModeFormat) == kModeDirectory;
  };
  std::vector<std::int64_t> parents(recovered_.size(), kExtOrphanKey);
  std::vector<std::int64_t> parentIndex(recovered_.size(), -1); // a recovered folder as parent
  for (std::size_t i = 0; i < recovered_.size(); ++i) {
    if (best[i] == nullptr) {
      continue;
    }
    const std::uint32_t folder = best[i]->folder;
    if (folder == kRootInode) {
      parents[i] = kExtRootKey;
    } else if (const auto r = indexOf.find(folder); r != indexOf.end() && isFolder(r->second)) {
      parents[i] = keys[r->second];
      parentIndex[i] = static_cast<std::int64_t>(r->second);
    } else if (const ExtNode *live = tableNode(folder);
               live != nullptr && live->inUse && live->isFolder() && live->inode != 0) {
      parents[i] = std::int64_t{folder} - 1;
    }
  }
  // Deleted folders that name each other in a loop: the one that closes it goes to ORPHAN_ENTRY.
  for (std::size_t i = 0; i < recovered_.size(); ++i) {
    std::unordered_set<std::size_t> path{i};
    for (std::int64_t up = parentIndex[i]; up >= 0;
         up = parentIndex[static_cast<std::size_t>(up)]) {
      if (!path.insert(static_cast<std::size_t>(up)).second) {
        parents[i] = kExtOrphanKey;
        parentIndex[i] = -1;
        break;
      }
    }
  }

  bool orphans = false;
  for (std::size_t i = 0; i < recovered_.size(); ++i) {
    const RecoveredInode &r = recovered_[i];
    const Bytes raw = r.bytes;
    ExtNode node;
    node.key = keys[i];
    node.name = best[i] != nullptr ? best[i]->name : "inode_" + std::to_string(r.inode);
    node.named = true;
    node.parentKey = parents[i];
    node.mode = inodeMode(raw);
    node.inodeMode = node.mode;
    node.size = inodeSize(raw);
    node.inode = r.inode;
    node.entryInode = r.inode;
    node.deleted = true;
    node.journalCopy = static_cast<std::int32_t>(i);
    node.accessed = inodeTime(raw, kInodeAtime, kInodeAtimeExtra);
    node.changed = inodeTime(raw, kInodeCtime, kInodeCtimeExtra);
    node.modified = inodeTime(raw, kInodeMtime, kInodeMtimeExtra);
    if (g.inodesPerGroup != 0 && (r.inode - 1) / g.inodesPerGroup < groups.size()) {
      node.inodeTableBlock = groups[(r.inode - 1) / g.inodesPerGroup].inodeTable;
      node.indexInGroup = (r.inode - 1) % g.inodesPerGroup;
    }
    orphans = orphans || node.parentKey == kExtOrphanKey;
    if (reuse[i] >= 0) {
      nodeTable[static_cast<std::size_t>(reuse[i])] = std::move(node);
    } else {
      nodeTable.push_back(std::move(node));
    }
  }
  if (orphans) {
    ExtNode orphan;
    orphan.key = kExtOrphanKey;
    orphan.name = kExtOrphanName;
    orphan.named = true;
    orphan.parentKey = kExtRootKey;
    orphan.mode = kModeDirectory;
    // The table stays sorted by key: the orphan folder's key lies below every deleted key.
    const auto at = std::lower_bound(nodeTable.begin(), nodeTable.end(), kExtOrphanKey,
                                     [](const ExtNode &n, std::int64_t k) { return n.key < k; });
    nodeTable.insert(at, std::move(orphan));
  }
}

} // namespace quillon
