// ext2Class: files and folders the kernel deleted, found through the journal. On delete, ext3
// and ext4 clear the inode's block map and size and wipe its directory record, but the journal
// still holds older copies of the inode-table block (with the block map) and of the directory
// blocks (with the names). For every inode free now, the newest copy that still has a block
// map, a size and a mode is taken. The records naming them come from the copies of the blocks
// of the live folders and of the folders found the same way, each copy read for the folder that
// owned the block at the copy's time, and from copies that are the first block of a folder.
// ext_recovery_nodes.cpp turns what is found into nodes.
#include "fs/ext/ext2.h"

#include "core/progress.h"
#include "core/worker_control.h"
#include "fs/ext/ext_layout.h"
#include "fs/ext/ext_recovery.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

namespace quillon {

using namespace ext;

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

namespace ext {

InodeTables::InodeTables(const ExtGeometry &g, const std::vector<ExtGroup> &groups)
    : blocksPerTable_((std::uint64_t{g.inodesPerGroup} * g.inodeSize + g.blockSize - 1) /
                      std::max<std::uint64_t>(g.blockSize, 1)) {
  for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
    if (g.validBlock(groups[gi].inodeTable)) {
      tables_.emplace_back(groups[gi].inodeTable, gi);
    }
  }
  std::sort(tables_.begin(), tables_.end());
}

std::optional<std::pair<std::uint32_t, std::uint64_t>>
InodeTables::find(std::uint64_t block) const {
  const auto after = std::upper_bound(tables_.begin(), tables_.end(),
                                      std::make_pair(block, std::uint32_t{UINT32_MAX}));
  if (after == tables_.begin() || block - (after - 1)->first >= blocksPerTable_) {
    return std::nullopt;
  }
  return std::make_pair((after - 1)->second, block - (after - 1)->first);
}

} // namespace ext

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
  const InodeTables tables(g, groups);
  std::unordered_set<std::uint32_t> taken;
  std::vector<std::uint8_t> bytes(g.blockSize);
  std::vector<std::uint32_t> free;
  std::size_t looked = 0;
  for (const std::uint64_t block : journal_.blocks()) {
    if (++looked % kPollEvery == 0 && (control_.stopRequested() || !control_.checkpoint())) {
      break;
    }
    const auto table = tables.find(block);
    if (!table) {
      continue;
    }
    const std::uint64_t index = table->second * perBlock; // the block's first slot in the group
    const std::uint64_t first = std::uint64_t{table->first} * g.inodesPerGroup + index + 1;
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

ext2Class::DirectoryOwners ext2Class::directoryOwners() {
  DirectoryOwners owners;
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

ext2Class::JournalNames ext2Class::journalNames(const DirectoryOwners &owners) {
  JournalNames out;
  std::unordered_set<std::uint32_t> wanted;
  for (const RecoveredInode &r : recovered_) {
    wanted.insert(r.inode);
  }
  std::unordered_set<std::uint32_t> named;
  std::vector<std::uint8_t> bytes(geometry.blockSize);
  std::vector<DirEntry> entries;
  // The records of one copy of a block of folder: those naming a recovered inode, and folders.
  const auto harvest = [&](const JournalCopy &copy, std::uint32_t folder) {
    if (entries.size() >= 2 && entries[0].name == "." && entries[1].name == ".." &&
        !entries[1].deleted && entries[1].inode != 0) {
      auto &up = out.dotDot[folder];
      if (copy.order >= up.first) {
        up = {copy.order, entries[1].inode};
      }
    }
    for (DirEntry &e : entries) {
      if (e.inode == 0 || e.inode == folder || e.name == "." || e.name == "..") {
        continue;
      }
      const bool recovered = wanted.contains(e.inode);
      if (!recovered && e.fileType != kTypeDirectory) {
        continue;
      }
      if (recovered) {
        named.insert(e.inode);
      }
      out.records.push_back(
          JournalName{e.inode, folder, copy.order, !e.deleted, e.fileType, std::move(e.name)});
    }
  };
  // The folder whose first block a copy is ("." and ".." at its start); 0 when it is none.
  const auto firstBlockOf = [&] {
    return entries.size() >= 2 && entries[0].name == "." && !entries[0].deleted &&
                   entries[1].name == ".."
               ? entries[0].inode
               : 0;
  };
  std::size_t looked = 0;
  const auto stop = [&] {
    return ++looked % kPollEvery == 0 && (control_.stopRequested() || !control_.checkpoint());
  };
  for (const std::uint64_t block : journal_.blocks()) {
    const auto found = owners.find(block);
    if (found == owners.end()) {
      continue;
    }
    if (stop()) {
      return out;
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
      std::uint32_t folder = firstBlockOf();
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
      if (folder != 0) {
        harvest(copy, folder); // else not known to be a folder's block at its time
      }
    }
  }
  if (named.size() == wanted.size()) {
    return out;
  }
  // Some recovered inode is named by no block of a known folder: its folder's own inode copy
  // is gone (or the inode is another file's now). The first blocks of folders among the other
  // copies name their folder themselves. Their slack is not read: an index may follow "..".
  const InodeTables tables(geometry, groups);
  for (const std::uint64_t block : journal_.blocks()) {
    if (owners.contains(block) || tables.find(block)) {
      continue;
    }
    if (stop()) {
      return out;
    }
    for (const JournalCopy &copy : journal_.copies(block)) {
      if (!readJournalCopy(copy, bytes)) {
        continue;
      }
      entries.clear();
      walkDirectoryBlock(bytes, true, entries);
      if (const std::uint32_t folder = firstBlockOf(); folder != 0) {
        harvest(copy, folder);
      }
    }
  }
  return out;
}

} // namespace quillon
