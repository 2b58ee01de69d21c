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
  nodeMap.clear();
  nodeIndex_.clear();
  for (ExtNode &node : nodeTable) {
    if (node.named) {
      const std::int64_t key = node.key;
      nodeMap.insert_or_assign(key, std::move(node));
    }
  }
  ExtNode root;
  root.name = kRootItemText;
  root.named = true;
  root.key = kExtRootKey;
  root.parentKey = -1;
  root.mode = 0x4000;
  nodeMap.insert_or_assign(kExtRootKey, std::move(root));
  nodeTable.clear();
  nodeTable.shrink_to_fit();
}

void ext2Class::linkChildren() {
  progress_.setStatus("Maintaining Parent Child....");
  const std::size_t total = nodeMap.size();
  progress_.setRange(0, total);
  // Nodes are visited in ascending inode order and each chain lists them in reverse, so every
  // folder's children come in descending inode order. A deleted name sorts by the inode it
  // named.
  struct Ordered {
    std::int64_t inode; // entryInode - 1
    std::int64_t key;
    ExtNode *node;
  };
  std::vector<Ordered> order;
  order.reserve(total);
  for (auto &[key, node] : nodeMap) {
    order.push_back({std::int64_t{node.entryInode} - 1, key, &node});
  }
  std::sort(order.begin(), order.end(), [](const Ordered &a, const Ordered &b) {
    return a.inode != b.inode ? a.inode < b.inode : a.key < b.key;
  });
  std::unordered_map<std::int64_t, std::size_t> position;
  position.reserve(total);
  for (std::size_t k = 0; k < order.size(); ++k) {
    position.emplace(order[k].key, k);
  }
  // A node whose parent is missing stays unlinked and is not shown.
  std::vector<Placement> placements(total);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ExtNode &node = *order[k].node;
    if (const auto parent = position.find(node.parentKey);
        node.parentKey > 0 && parent != position.end()) {
      placements[k] = Placement::childOf(parent->second);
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
  // The map is final from here on: lookups by key go through a hash index of it.
  nodeIndex_.clear();
  nodeIndex_.reserve(total);
  for (std::size_t k = 0; k < order.size(); ++k) {
    ExtNode &node = *order[k].node;
    node.firstChildKey = keyAt(tree.links[k].firstChild);
    node.nextSiblingKey = keyAt(tree.links[k].nextSibling);
    nodeIndex_.emplace(order[k].key, &node);
  }
}

const ExtNode *ext2Class::findNode(std::int64_t key) const {
  if (!nodeIndex_.empty()) {
    const auto hit = nodeIndex_.find(key);
    return hit == nodeIndex_.end() ? nullptr : hit->second;
  }
  const auto it = nodeMap.find(key);
  return it == nodeMap.end() ? nullptr : &it->second;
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
  return chainKeys(folder->firstChildKey, nodeMap.size(), [&](LinkKey k) -> std::optional<LinkKey> {
    const ExtNode *node = findNode(k);
    return node == nullptr ? std::nullopt : std::optional<LinkKey>(node->nextSiblingKey);
  });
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
