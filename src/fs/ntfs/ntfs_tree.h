// The NTFS entry table as the tree shows it: the top level under ROOT, and the ROOT item a scan
// puts into the tree before it starts.
#pragma once

#include "core/item_tree.h"

#include <cstdint>
#include <vector>

namespace quillon {

class ntfs;

// The entries shown directly under ROOT: the root folder's children, then ORPHAN_ENTRY when the
// root's chain did not hold it. Empty when the volume has neither a root folder nor orphans.
[[nodiscard]] std::vector<std::int64_t> ntfsTopLevel(const ntfs &parser);

// Inserts the ROOT item (unless the tree already has one).
ItemHandle resetTree(ItemTree &tree);

} // namespace quillon
