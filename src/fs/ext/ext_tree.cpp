// ext2Class: the node map (named nodes by key, with the synthetic ROOT under key 2), the
// first-child / next-sibling chains in descending inode order (made by the shared linker), the
// lookups the browse code uses, and the scan's steps in order.
#include "fs/ext/ext2.h"

#include "core/progress.h"
#include "core/text_format.h"
#include "core/worker_control.h"

#include <algorithm>
#include <unordered_map>

namespace quillon {

namespace {

// How often the per-record status of the linking step is refreshed.
constexpr std::size_t kLinkStatusEvery = 1024;

} // namespace

void ext2Class::buildNodeMap() {
  progress_.setStatus("clearing vector....");
  // The node table becomes the node map as it stands, without moving a node: the index names
  // the nodes that count, the last one given for a key, and ROOT (added last) its own key.
  nodes = std::move(nodeTable);
  nodeTable = {};
  tablePositions_ = {};
  ExtNode root;
  root.name = kRootItemText;
  root.named = true;
  root.key = kExtRootKey;
  root.parentKey = -1;
  root.mode = 0x4000;
  nodes.push_back(std::move(root));
  // Live keys (inode - 1) are dense: a direct table serves them when it costs no more than a
  // few bytes a node; the rest go through a hash.
  std::int64_t liveEnd = 0;
  for (const ExtNode &node : nodes) {
    if (node.named && node.key >= 0 && node.key < kExtOrphanKey) {
      liveEnd = std::max(liveEnd, node.key + 1);
    }
  }
  denseIndex_.clear();
  sparseIndex_.clear();
  if (static_cast<std::uint64_t>(liveEnd) <=
      kDenseEntriesPerNode * (nodes.size() + kDenseFloorNodes)) {
    denseIndex_.assign(static_cast<std::size_t>(liveEnd), kNoPosition);
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ExtNode &node = nodes[i];
    if (!node.named) {
      continue;
    }
    if (node.key >= 0 && static_cast<std::uint64_t>(node.key) < denseIndex_.size()) {
      denseIndex_[static_cast<std::size_t>(node.key)] = static_cast<std::uint32_t>(i);
    } else {
      sparseIndex_.insert_or_assign(node.key, static_cast<std::uint32_t>(i));
    }
  }
}

std::optional<std::size_t> ext2Class::positionOf(std::int64_t key) const {
  if (key >= 0 && static_cast<std::uint64_t>(key) < denseIndex_.size()) {
    const std::uint32_t at = denseIndex_[static_cast<std::size_t>(key)];
    return at == kNoPosition ? std::nullopt : std::optional<std::size_t>(at);
  }
  const auto hit = sparseIndex_.find(key);
  return hit == sparseIndex_.end() ? std::nullopt : std::optional<std::size_t>(hit->second);
}

void ext2Class::linkChildren() {
  progress_.setStatus("Maintaining Parent Child....");
  // Nodes are visited in ascending inode order and each chain lists them in reverse, so every
  // folder's children come in descending inode order. A deleted name sorts by the inode it
  // named. Live nodes come in that order already (their key is their inode less one).
  struct Ordered {
    std::int64_t inode; // entryInode - 1
    std::int64_t key;
    std::uint32_t at; // position in nodes
  };
  std::vector<Ordered> order;
  order.reserve(nodes.size());
  // ROOT, added last, names no inode and sorts first.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    if (nodes[i].key == kExtRootKey && positionOf(kExtRootKey) == i) {
      order.push_back({-1, kExtRootKey, static_cast<std::uint32_t>(i)});
      break;
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ExtNode &node = nodes[i];
    if (node.named && node.key != kExtRootKey && positionOf(node.key) == i) {
      order.push_back({std::int64_t{node.entryInode} - 1, node.key, static_cast<std::uint32_t>(i)});
    }
  }
  const std::size_t total = order.size();
  progress_.setRange(0, total);
  const auto before = [](const Ordered &a, const Ordered &b) {
    return a.inode != b.inode ? a.inode < b.inode : a.key < b.key;
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  std::vector<std::uint32_t> position(nodes.size()); // visiting position of each node
  for (std::size_t k = 0; k < total; ++k) {
    position[order[k].at] = static_cast<std::uint32_t>(k);
  }
  // A node whose parent is missing stays unlinked and is not shown.
  std::vector<Placement> placements(total);
  for (std::size_t k = 0; k < total; ++k) {
    const ExtNode &node = nodes[order[k].at];
    if (const auto parent = positionOf(node.parentKey); node.parentKey > 0 && parent) {
      placements[k] = Placement::childOf(position[*parent]);
    }
  }
  LinkRules rules;
  rules.order = ChildOrder::Reverse;
  rules.visit = [&](std::size_t k) {
    if (control_.stopRequested()) {
      return false; // the flag stays set
    }
    if (k % kLinkStatusEvery == 0 || k + 1 == total) {
      progress_.setStatus(format("Maintaining Parent Child for record %d of %d....",
                                 static_cast<int>(k), static_cast<int>(total)));
      progress_.setPosition(k + 1);
    }
    return true;
  };
  const LinkedTree tree = linkTree(placements, rules);
  const auto keyAt = [&](LinkKey k) {
    return k == kNoLink ? kNoLink : order[static_cast<std::size_t>(k)].key;
  };
  for (std::size_t k = 0; k < total; ++k) {
    ExtNode &node = nodes[order[k].at];
    node.firstChildKey = keyAt(tree.links[k].firstChild);
    node.nextSiblingKey = keyAt(tree.links[k].nextSibling);
  }
}

const ExtNode *ext2Class::findNode(std::int64_t key) const {
  const std::optional<std::size_t> at = positionOf(key);
  return at ? &nodes[*at] : nullptr;
}

ExtNode *ext2Class::findNode(std::int64_t key) {
  const std::optional<std::size_t> at = positionOf(key);
  return at ? &nodes[*at] : nullptr;
}

const ExtNode *ext2Class::firstChild(const ExtNode &node) const {
  return node.firstChildKey == kNoLink ? nullptr : findNode(node.firstChildKey);
}

const ExtNode *ext2Class::nextSibling(const ExtNode &node) const {
  return node.nextSiblingKey == kNoLink ? nullptr : findNode(node.nextSiblingKey);
}

std::vector<std::int64_t> ext2Class::childKeys(std::int64_t key) const {
  const ExtNode *folder = findNode(key);
  if (folder == nullptr) {
    return {};
  }
  // The linker's chains never loop; the bound only guards the walk.
  std::vector<std::int64_t> keys;
  for (LinkKey k = folder->firstChildKey; k != kNoLink && keys.size() < nodes.size();) {
    const ExtNode *node = findNode(k);
    if (node == nullptr) {
      break;
    }
    keys.push_back(k);
    k = node->nextSiblingKey;
  }
  return keys;
}

bool ext2Class::standardScan() {
  if (!attachReader() || geometry.volumeSize == 0) {
    return false;
  }
  // Each phase ends at a stop and hands on what it found; the run's rule says whether the
  // next phase runs.
  const bool found = findSuperblock();
  if (control_.endPhase() == PhaseEnd::RunStopped || !found || !readGroupDescriptors()) {
    return false;
  }
  readInodeTables();
  if (control_.endPhase() == PhaseEnd::RunStopped) {
    return false;
  }
  parseDirectories();
  if (control_.endPhase() == PhaseEnd::RunStopped) {
    return false;
  }
  recoverFromJournal();
  if (control_.endPhase() == PhaseEnd::RunStopped) {
    return false;
  }
  buildNodeMap();
  linkChildren();
  return true;
}

void ext2Class::reportScanEnd() {
  progress_.setStatus("Processing done...");
  progress_.inform("done..");
}

} // namespace quillon
