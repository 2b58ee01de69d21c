// HFSP: catalog records into the CNID map, the first-child / next-sibling chains (children in
// descending CNID order, made by the shared linker), the top level, the lookups the browse code
// uses, and the scan's steps in order.
#include "fs/hfsplus/hfs_layout.h"
#include "fs/hfsplus/hfsplus.h"

#include "core/progress.h"
#include "core/text_convert.h"
#include "core/text_format.h"
#include "core/worker_control.h"

#include <limits>
#include <unordered_map>

namespace quillon {

using namespace hfs;

namespace {

// How often the per-node progress and per-record status are refreshed.
constexpr std::size_t kProgressEvery = 256;
constexpr std::size_t kLinkStatusEvery = 1024;

// Longest name the catalog allows, in UTF-16 units.
constexpr std::size_t kMaxNameUnits = 255;

} // namespace

void HFSP::takeCatalogRecord(Bytes node, std::uint16_t offset, const BTreeNodeInfo &info) {
  const std::size_t keyLength = be16(node, offset);
  if (keyLength < kCatKeyMinLength || offset + 2 + keyLength > node.size()) {
    return;
  }
  const std::size_t nameUnits = be16(node, offset + kCatKeyNameLength);
  // A record without a name or whose name runs past its key is dropped.
  if (nameUnits == 0 || nameUnits > kMaxNameUnits ||
      kCatKeyNameLength + 2 * nameUnits > keyLength) {
    return;
  }
  const std::size_t at = offset + 2 + keyLength;
  const std::uint16_t recordType = be16(node, at);
  const std::size_t recordSize = recordType == kFolderRecord ? kFolderRecordSize
                                 : recordType == kFileRecord ? kFileRecordSize
                                                             : 0;
  if (recordSize == 0 || at + recordSize > node.size()) {
    return; // thread records, other types and records cut off by the offset table
  }
  const Bytes record = node.subspan(at, recordSize);
  const std::uint32_t cnid = be32(record, kRecId);
  if (cnid == 0 || nodeMap.contains(cnid)) {
    return; // the first record met of a CNID is kept
  }
  HfsNode n;
  n.kind = recordType;
  n.parentId = be32(node, offset + kCatKeyParent);
  n.cnid = cnid;
  // Stored decomposed; listed, searched and saved composed, as typed. (The names matched while
  // reading the catalog, "iNode" and the private folders', are ASCII: the same in both forms.)
  n.name = composedUtf8(nameText(node.subspan(offset + kCatKeyName, 2 * nameUnits)));
  n.nodeOffset = info.offset;
  n.recordOffset = offset;
  n.createDate = be32(record, kRecCreateDate);
  n.contentModDate = be32(record, kRecContentModDate);
  n.attributeModDate = be32(record, kRecAttributeModDate);
  n.accessDate = be32(record, kRecAccessDate);
  n.ownerFlags = u8(record, kRecOwnerFlags);
  n.fileMode = be16(record, kRecFileMode);
  n.deleted = !info.live;
  if (recordType == kFileRecord) {
    n.special = be32(record, kRecSpecial);
    n.fileType = be32(record, kRecFileType);
    n.fileCreator = be32(record, kRecFileCreator);
    n.data = parseFork(record, kRecDataFork);
    n.resource = parseFork(record, kRecResourceFork);
    if (n.name.starts_with("iNode")) {
      inodeFiles_.emplace(n.name, cnid);
    }
  }
  nodeMap.emplace(cnid, std::move(n));
}

void HFSP::parseCatalogLeaves() {
  nodeMap.clear();
  inodeFiles_.clear();
  orphanId_.reset();
  const std::vector<const BTreeNodeInfo *> leaves = leavesLiveFirst(catalog);
  progress_.setRange(0, catalog.nodes.size());
  std::vector<std::uint8_t> node;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (control_.stopRequested()) {
      break;
    }
    if (i % kProgressEvery == 0 || i + 1 == leaves.size()) {
      progress_.setPosition(i);
    }
    (void)readNode(catalog, *leaves[i], node);
    const Bytes area = recordArea(node, leaves[i]->numRecords);
    for (const std::uint16_t off : leaves[i]->recordOffsets) {
      takeCatalogRecord(area, off, *leaves[i]);
    }
  }
  (void)control_.endPhase();
}

void HFSP::addOrphanFolder() {
  orphanId_.reset();
  if (nodeMap.empty() || nodeMap.rbegin()->first <= 1) {
    return;
  }
  // ORPHAN_ENTRY takes the CNID after the greatest one (or, at the very top, a free one).
  std::uint32_t id = nodeMap.rbegin()->first;
  if (id < std::numeric_limits<std::uint32_t>::max()) {
    ++id;
  } else {
    while (id > kHfsRootFolderId && nodeMap.contains(id)) {
      --id;
    }
  }
  if (!nodeMap.contains(id)) {
    HfsNode orphan;
    orphan.kind = kFolderRecord;
    orphan.parentId = kHfsRootFolderId;
    orphan.cnid = id;
    orphan.name = kHfsOrphanName;
    orphan.orphan = true;
    nodeMap.emplace(id, std::move(orphan));
    orphanId_ = id;
  }
}

void HFSP::linkHfsChildren() {
  progress_.setStatus("Maintaining Parent Child....");
  const bool scanning = nodePositionsAbsolute;
  if (scanning) {
    addOrphanFolder();
  }
  // Positions in ascending CNID order: the map's order.
  std::vector<HfsNode *> nodes;
  std::unordered_map<std::uint32_t, std::size_t> position;
  nodes.reserve(nodeMap.size());
  for (auto &[cnid, node] : nodeMap) {
    position.emplace(cnid, nodes.size());
    nodes.push_back(&node);
  }
  std::vector<Placement> placements(nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const HfsNode &node = *nodes[k];
    if (node.orphan || (scanning && node.cnid == kHfsRootFolderId)) {
      continue; // ROOT's own folder is never placed below anything
    }
    if (const auto parent = position.find(node.parentId);
        parent != position.end() && nodes[parent->second]->isFolder()) {
      placements[k] = Placement::childOf(parent->second);
    } else if (scanning && node.parentId != kHfsRootFolderId && orphanId_) {
      // The deep mode keeps what has no known folder; elsewhere it stays unlinked, unshown.
      placements[k] = Placement::inFront(position.at(*orphanId_));
    }
  }
  const std::size_t total = nodes.size();
  progress_.setRange(0, total);
  LinkRules rules;
  rules.order = ChildOrder::Reverse; // descending CNID order
  if (orphanId_) {
    rules.orphanFolder = position.at(*orphanId_);
  }
  rules.visit = [&](std::size_t k) {
    if (control_.stopRequested()) {
      return false;
    }
    if (!scanning && (k % kLinkStatusEvery == 0 || k + 1 == total)) {
      progress_.setStatus(format("Maintaining Parent Child for record %d of %d....",
                                 static_cast<int>(k), static_cast<int>(total)));
      progress_.setPosition(k + 1);
    }
    return true;
  };
  const LinkedTree tree = linkTree(placements, rules);
  const auto cnidAt = [&](LinkKey k) -> LinkKey {
    return k == kNoLink ? kNoLink : nodes[static_cast<std::size_t>(k)]->cnid;
  };
  for (std::size_t k = 0; k < total; ++k) {
    nodes[k]->firstChild = cnidAt(tree.links[k].firstChild);
    nodes[k]->nextSibling = cnidAt(tree.links[k].nextSibling);
  }
  (void)control_.endPhase();
}

const HfsNode *HFSP::findNode(std::uint32_t cnid) const {
  const auto it = nodeMap.find(cnid);
  return it == nodeMap.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> HFSP::topLevel() const {
  std::vector<std::uint32_t> ids;
  for (const auto &[cnid, node] : nodeMap) {
    if (node.parentId == kHfsRootFolderId && cnid != kHfsRootFolderId &&
        (node.isFolder() || node.isFile())) {
      ids.push_back(cnid);
    }
  }
  return ids;
}

std::vector<std::uint32_t> HFSP::childIds(std::uint32_t cnid) const {
  const HfsNode *folder = findNode(cnid);
  if (folder == nullptr || !folder->isFolder()) {
    return {};
  }
  const auto nextOf = [this](LinkKey k) -> std::optional<LinkKey> {
    if (k < 0 || k > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    const HfsNode *node = findNode(static_cast<std::uint32_t>(k));
    return node == nullptr ? std::nullopt : std::optional<LinkKey>(node->nextSibling);
  };
  std::vector<std::uint32_t> ids;
  for (const LinkKey key : chainKeys(folder->firstChild, nodeMap.size(), nextOf)) {
    ids.push_back(static_cast<std::uint32_t>(key));
  }
  return ids;
}

bool HFSP::scan(HfsScanMode mode) {
  nodeMap.clear();
  overflowIndex.clear();
  compressedFiles.clear();
  catalog = {};
  nodePositionsAbsolute = mode == HfsScanMode::Deep;
  attachVolume();
  bool ok = readVolumeHeader();
  if (ok && mode == HfsScanMode::Standard) {
    // The extents overflow comes first: the catalog file's own extents may continue there.
    ok = validBlockSize(blockSize) && listExtentsOverflow() && listCatalogNodes();
  } else if (ok) {
    // A damaged extents-overflow tree only costs the files that continue in it.
    if (validBlockSize(blockSize)) {
      (void)listExtentsOverflow();
    }
    ok = scanCatalogNodes();
  }
  if (!ok) {
    progress_.setStatus(kHfsScanAbortedText);
    return false;
  }
  parseCatalogLeaves();
  linkHfsChildren();
  listCompressedFiles();
  return true;
}

void HFSP::reportScanEnd() { progress_.setStatus(kHfsScanDoneText); }

} // namespace quillon
