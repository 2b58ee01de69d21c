// The HFS+ adapter of the scan page's logic.
#include "browse/hfs_browser.h"

#include "fs/hfsplus/hfsplus.h"

namespace quillon {

const HfsNode *HfsBrowser::node(const ItemData &data) const {
  const auto *cnid = std::get_if<std::uint32_t>(&data);
  if (cnid == nullptr) {
    return nullptr;
  }
  const HfsNode *n = parser_.findNode(*cnid);
  return n != nullptr && (n->isFolder() || n->isFile()) ? n : nullptr;
}

bool HfsBrowser::owns(const ItemData &data) const { return node(data) != nullptr; }

EntryInfo HfsBrowser::info(const ItemData &data) const {
  EntryInfo info;
  if (std::holds_alternative<std::monostate>(data)) {
    info.name = kRootItemText;
    info.folder = true;
    info.hasChildren = !parser_.topLevel().empty();
    return info;
  }
  const HfsNode *n = node(data);
  if (n == nullptr) {
    return info;
  }
  info.name = n->name;
  info.folder = n->isFolder();
  info.deleted = n->deleted;
  info.hasChildren = n->isFolder() && n->firstChild > 0;
  info.statusSize = parser_.dataSize(*n);
  return info;
}

std::vector<ItemData> HfsBrowser::children(const ItemData &folder) const {
  std::vector<std::uint32_t> ids;
  if (std::holds_alternative<std::monostate>(folder)) {
    ids = parser_.topLevel();
  } else if (const HfsNode *f = node(folder); f != nullptr && f->isFolder()) {
    ids = parser_.childIds(f->cnid);
  }
  return {ids.begin(), ids.end()};
}

EntryMetadata HfsBrowser::metadata(const ItemData &data) {
  const HfsNode *n = node(data);
  if (n == nullptr) {
    return {};
  }
  // A hard link shows its inode file's times, letters and size; a folder shows no size.
  EntryMetadata m = metadataFromTimes(times(data));
  m.attributes = parser_.permissionLetters(*n);
  if (n->isFile()) {
    m.size = parser_.dataSize(*n);
  }
  return m;
}

std::uint64_t HfsBrowser::dataSize(const ItemData &data) {
  const HfsNode *n = node(data);
  return n == nullptr ? 0 : parser_.dataSize(*n);
}

EntryTimes HfsBrowser::times(const ItemData &data) {
  const HfsNode *n = node(data);
  if (n == nullptr) {
    return {};
  }
  const HfsNode &c = parser_.contentNode(*n);
  return {hfs::dateToUnix(c.createDate), hfs::dateToUnix(c.contentModDate),
          hfs::dateToUnix(c.accessDate)};
}

SaveResult HfsBrowser::saveFile(const ItemData &data, const std::filesystem::path &folder,
                                std::string_view asName) {
  const HfsNode *n = node(data);
  if (n == nullptr) {
    return saveFailure("not a record of this volume");
  }
  return parser_.saveHfsFile(*n, folder, asName);
}

std::optional<FileData> HfsBrowser::fileData(const ItemData &data, std::string &error) {
  const HfsNode *n = node(data);
  if (n == nullptr) {
    error = "not a record of this volume";
    return std::nullopt;
  }
  return parser_.fileData(*n, error);
}

bool HfsBrowser::readVolume(std::uint64_t offset, std::span<std::uint8_t> out) {
  return parser_.readVolume(offset, out);
}

void HfsBrowser::rename(const ItemData &data, std::string name) {
  if (const HfsNode *n = node(data)) {
    parser_.nodeMap.at(n->cnid).name = std::move(name);
  }
}

std::optional<ItemData> HfsBrowser::orphanFolder() const {
  const auto id = parser_.orphanId();
  if (!id || parser_.findNode(*id) == nullptr) {
    return std::nullopt;
  }
  return ItemData{*id};
}

} // namespace quillon
