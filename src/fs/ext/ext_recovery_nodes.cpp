// ext2Class: the nodes of what the journal gave back. Each recovered inode takes its best name
// (the newest record naming it, a live record before one left in slack, of its kind, and of the
// same life of the inode); a folder that holds one but whose own inode copy is gone (or whose
// inode another file has now) becomes a deleted folder without data, named by the records that
// named it as a folder; whatever has no known folder goes to ORPHAN_ENTRY. A deleted record that
// the slack of a live folder already gave is the same entry and takes the journal's copy.
#include "fs/ext/ext2.h"

#include "fs/ext/ext_layout.h"
#include "fs/ext/ext_recovery.h"

#include <algorithm>
#include <tuple>

namespace quillon {

using namespace ext;

namespace {

constexpr std::uint32_t kRootInode = 2;

// One node to add: a recovered inode, or a deleted folder known only from its records.
struct Added {
  std::uint32_t inode = 0;
  std::int64_t recovered = -1; // index in recovered_; -1 for a folder known only by name
  std::string name;
  std::uint32_t folder = 0; // 0: unknown
  std::int64_t key = -1;
  std::int64_t parentKey = kExtOrphanKey;
  std::int64_t reuse = -1; // position of the slack node it replaces
};

} // namespace

void ext2Class::addRecoveredNodes(JournalNames names, const InodeLives &lives) {
  const ExtGeometry &g = geometry;
  std::unordered_multimap<std::uint32_t, const JournalName *> byInode;
  for (const JournalName &n : names.records) {
    byInode.emplace(n.inode, &n);
  }
  // The newest accepted record; at one time a live record before one from slack (then the
  // smaller folder and name, so that the choice does not depend on the order of the records).
  const auto bestName = [&](std::uint32_t inode, auto accept) -> const JournalName * {
    const JournalName *best = nullptr;
    const auto [from, to] = byInode.equal_range(inode);
    for (auto it = from; it != to; ++it) {
      const JournalName &c = *it->second;
      if (accept(c) &&
          (best == nullptr || std::tie(c.order, c.live, best->folder, best->name) >
                                  std::tie(best->order, best->live, c.folder, c.name))) {
        best = &c;
      }
    }
    return best;
  };

  std::vector<Added> added;
  std::unordered_map<std::uint32_t, std::size_t> folderAt; // folder inode -> index in added
  for (std::size_t i = 0; i < recovered_.size(); ++i) {
    const RecoveredInode &r = recovered_[i];
    const std::uint16_t format = inodeMode(r.bytes) & kModeFormat;
    const std::uint32_t generation = le32(r.bytes, kInodeGeneration);
    const auto seen = lives.find(r.inode);
    const JournalName *n = bestName(r.inode, [&](const JournalName &c) {
      if (g.hasFileTypes && c.type != 0 && typeMode(c.type) != format) {
        return false;
      }
      // No copy between the name's time and the inode copy's may show another life of it.
      const std::uint64_t low = std::min(c.order, r.order);
      const std::uint64_t high = std::max(c.order, r.order);
      return seen == lives.end() ||
             std::none_of(seen->second.begin(), seen->second.end(), [&](const auto &s) {
               return s.first >= low && s.first <= high && s.second != generation;
             });
    });
    Added a;
    a.inode = r.inode;
    a.recovered = static_cast<std::int64_t>(i);
    a.name = n != nullptr ? n->name : "inode_" + std::to_string(r.inode);
    a.folder = n != nullptr ? n->folder : 0;
    if (format == kModeDirectory) {
      folderAt.emplace(r.inode, added.size());
    }
    added.push_back(std::move(a));
  }
  // A folder that is neither the root, nor live, nor recovered but holds what was: a deleted
  // folder known from its records. Its own folder may be such a one again.
  const auto liveFolder = [&](std::uint32_t inode) {
    const ExtNode *node = tableNode(inode);
    return node != nullptr && node->isFolder() && !inodeFreeNow(inode);
  };
  for (std::size_t at = 0; at < added.size(); ++at) {
    const std::uint32_t folder = added[at].folder;
    if (folder == 0 || folder == kRootInode || folderAt.contains(folder) || liveFolder(folder)) {
      continue;
    }
    const JournalName *n =
        bestName(folder, [](const JournalName &c) { return c.type == kTypeDirectory; });
    Added a;
    a.inode = folder;
    a.name = n != nullptr ? n->name : "inode_" + std::to_string(folder);
    a.folder = n != nullptr ? n->folder : 0;
    if (const auto up = names.dotDot.find(folder); a.folder == 0 && up != names.dotDot.end()) {
      a.folder = up->second.second;
    }
    folderAt.emplace(folder, added.size());
    added.push_back(std::move(a)); // looked at in turn by this loop
  }

  // Keys: a deleted record of the same name for the same inode in the same folder's slack is
  // the entry itself and keeps its key, so what was listed below it stays there.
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
  std::unordered_multimap<std::uint32_t, std::size_t> slack; // inode -> position in nodeTable
  const auto firstDeleted =
      std::lower_bound(nodeTable.begin(), nodeTable.end(), kExtDeletedKeyBase,
                       [](const ExtNode &n, std::int64_t k) { return n.key < k; });
  for (auto it = firstDeleted; it != nodeTable.end(); ++it) {
    if (it->deleted && it->journalCopy < 0) {
      slack.emplace(it->entryInode, static_cast<std::size_t>(it - nodeTable.begin()));
    }
  }
  for (Added &a : added) {
    const bool folder =
        a.recovered < 0 || (inodeMode(recovered_[static_cast<std::size_t>(a.recovered)].bytes) &
                            kModeFormat) == kModeDirectory;
    const auto [from, to] = slack.equal_range(a.inode);
    for (auto it = from; a.folder != 0 && it != to; ++it) {
      const ExtNode &n = nodeTable[it->second];
      if (n.name == a.name && n.isFolder() == folder && folderOf(n.parentKey) == a.folder) {
        a.reuse = static_cast<std::int64_t>(it->second);
        a.key = n.key;
        slack.erase(it);
        break;
      }
    }
    if (a.key < 0) {
      a.key = nextDeletedKey_++;
    }
  }

  // Parents, with loops among the deleted folders cut: the entry that closes one goes to
  // ORPHAN_ENTRY.
  std::vector<std::int64_t> up(added.size(), -1); // a deleted folder above, by index
  for (std::size_t i = 0; i < added.size(); ++i) {
    Added &a = added[i];
    if (a.folder == kRootInode) {
      a.parentKey = kExtRootKey;
    } else if (const auto f = folderAt.find(a.folder); f != folderAt.end() && f->second != i) {
      a.parentKey = added[f->second].key;
      up[i] = static_cast<std::int64_t>(f->second);
    } else if (a.folder != 0 && a.folder != a.inode && liveFolder(a.folder)) {
      a.parentKey = std::int64_t{a.folder} - 1;
    }
  }
  // Each entry is walked up once: 1 while on the current path, 2 once settled.
  std::vector<std::uint8_t> state(added.size(), 0);
  std::vector<std::size_t> path;
  for (std::size_t i = 0; i < added.size(); ++i) {
    path.clear();
    std::int64_t at = static_cast<std::int64_t>(i);
    while (at >= 0 && state[static_cast<std::size_t>(at)] == 0) {
      state[static_cast<std::size_t>(at)] = 1;
      path.push_back(static_cast<std::size_t>(at));
      at = up[static_cast<std::size_t>(at)];
    }
    if (at >= 0 && state[static_cast<std::size_t>(at)] == 1) {
      added[path.back()].parentKey = kExtOrphanKey; // its folder lies below it
      up[path.back()] = -1;
    }
    for (const std::size_t p : path) {
      state[p] = 2;
    }
  }

  bool orphans = false;
  for (Added &a : added) {
    ExtNode node;
    node.key = a.key;
    node.name = std::move(a.name);
    node.named = true;
    node.parentKey = a.parentKey;
    node.entryInode = a.inode;
    node.deleted = true;
    node.mode = kModeDirectory;
    if (a.recovered >= 0) {
      const RecoveredInode &r = recovered_[static_cast<std::size_t>(a.recovered)];
      const Bytes raw = r.bytes;
      node.mode = inodeMode(raw);
      node.inodeMode = node.mode;
      node.size = inodeSize(raw);
      node.inode = r.inode;
      node.journalCopy = static_cast<std::int32_t>(a.recovered);
      node.accessed = inodeTime(raw, kInodeAtime, kInodeAtimeExtra);
      node.changed = inodeTime(raw, kInodeCtime, kInodeCtimeExtra);
      node.modified = inodeTime(raw, kInodeMtime, kInodeMtimeExtra);
      if (g.inodesPerGroup != 0 && (r.inode - 1) / g.inodesPerGroup < groups.size()) {
        node.inodeTableBlock = groups[(r.inode - 1) / g.inodesPerGroup].inodeTable;
        node.indexInGroup = (r.inode - 1) % g.inodesPerGroup;
      }
    }
    orphans = orphans || node.parentKey == kExtOrphanKey;
    if (a.reuse >= 0) {
      nodeTable[static_cast<std::size_t>(a.reuse)] = std::move(node);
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
