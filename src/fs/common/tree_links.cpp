// The shared linker: the loop rule over the records' folders, then the chains.
#include "fs/common/tree_links.h"

namespace quillon {

namespace {

// The folder a placement puts its record under, when it puts it anywhere inside the table.
std::optional<std::size_t> folderOf(const Placement &p, std::size_t count) {
  if (p.kind == Placement::Kind::None || p.folder >= count) {
    return std::nullopt;
  }
  return p.folder;
}

// Marks every record that closes a loop. Each record is walked at most once: a walk ends at a
// record that goes nowhere, at one a finished walk went through, or at one on its own path,
// which closes a loop.
std::vector<bool> findLoops(std::span<const Placement> placements) {
  enum : std::uint8_t { kOpen, kOnPath, kDone };
  const std::size_t n = placements.size();
  std::vector<bool> cut(n, false);
  std::vector<std::uint8_t> state(n, kOpen);
  std::vector<std::size_t> path;
  for (std::size_t start = 0; start < n; ++start) {
    path.clear();
    std::optional<std::size_t> at = start;
    while (at && state[*at] != kDone) {
      if (state[*at] == kOnPath) {
        cut[*at] = true;
        break;
      }
      state[*at] = kOnPath;
      path.push_back(*at);
      at = folderOf(placements[*at], n);
    }
    for (const std::size_t k : path) {
      state[k] = kDone;
    }
  }
  return cut;
}

// The orphan folder, unless it lies below a record that was cut: that record would then go in
// front of a folder below itself.
std::optional<std::size_t> orphanTarget(std::span<const Placement> placements,
                                        const std::vector<bool> &cut,
                                        std::optional<std::size_t> orphanFolder) {
  const std::size_t n = placements.size();
  if (!orphanFolder || *orphanFolder >= n) {
    return std::nullopt;
  }
  if (!cut[*orphanFolder]) {
    std::optional<std::size_t> at = folderOf(placements[*orphanFolder], n);
    for (std::size_t steps = 0; at && steps < n; ++steps) {
      if (cut[*at]) {
        return std::nullopt;
      }
      at = folderOf(placements[*at], n);
    }
  }
  return orphanFolder;
}

} // namespace

LinkedTree linkTree(std::span<const Placement> placements, const LinkRules &rules) {
  const std::size_t n = placements.size();
  LinkedTree tree;
  tree.links.assign(n, TreeLinks{});
  tree.cut = findLoops(placements);
  const std::optional<std::size_t> orphans = orphanTarget(placements, tree.cut, rules.orphanFolder);
  std::vector<LinkKey> tail(n, kNoLink); // last child of each folder's chain
  const auto append = [&](std::size_t folder, std::size_t k) {
    const auto key = static_cast<LinkKey>(k);
    if (tail[folder] == kNoLink) {
      tree.links[folder].firstChild = key;
    } else {
      tree.links[static_cast<std::size_t>(tail[folder])].nextSibling = key;
    }
    tail[folder] = key;
  };
  const auto prepend = [&](std::size_t folder, std::size_t k) {
    const auto key = static_cast<LinkKey>(k);
    tree.links[k].nextSibling = tree.links[folder].firstChild;
    tree.links[folder].firstChild = key;
    if (tail[folder] == kNoLink) {
      tail[folder] = key;
    }
  };

  for (std::size_t k = 0; k < n; ++k) {
    if (rules.visit && !rules.visit(k)) {
      break;
    }
    Placement p = placements[k];
    if (tree.cut[k]) {
      p = orphans && *orphans != k ? Placement::inFront(*orphans) : Placement::none();
    }
    const std::optional<std::size_t> folder = folderOf(p, n);
    if (!folder || *folder == k) {
      continue;
    }
    if (p.kind == Placement::Kind::Child && rules.order == ChildOrder::Visit) {
      append(*folder, k);
    } else {
      prepend(*folder, k);
    }
  }
  return tree;
}

} // namespace quillon
