// The NTFS folder tree's top level.
#include "fs/ntfs/ntfs_tree.h"

#include "fs/ntfs/ntfs.h"

#include <algorithm>

namespace quillon {

std::vector<std::int64_t> ntfsTopLevel(const ntfs &parser) {
  const auto valid = [&](std::int64_t index) {
    return index >= 0 && static_cast<std::uint64_t>(index) < parser.entries.size();
  };
  std::vector<std::int64_t> top;
  const bool orphanFolder = valid(parser.orphanIndex);
  if (valid(parser.rootIndex)) {
    top = parser.children(parser.rootIndex);
  } else if (!orphanFolder ||
             parser.entries[static_cast<std::size_t>(parser.orphanIndex)].firstChild == kNoLink) {
    // Without a root folder only the orphan folder can be shown, and only when it holds
    // something: a volume whose root record is lost still shows what the scan placed there.
    return top;
  }
  if (orphanFolder && std::find(top.begin(), top.end(), parser.orphanIndex) == top.end()) {
    top.push_back(parser.orphanIndex);
  }
  return top;
}

ItemHandle resetTree(ItemTree &tree) {
  if (const ItemHandle root = tree.rootItem(); root != kNoItem) {
    return root;
  }
  return tree.insert(kNoItem, kRootItemText, IconKind::Folder);
}

} // namespace quillon
