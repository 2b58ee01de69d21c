// Reading Recycle Bin index files and renaming the data files they describe.
#include "browse/recycle_bin.h"

#include "core/text_convert.h"

#include <map>
#include <unordered_map>
#include <vector>

namespace quillon {

namespace {

constexpr std::size_t kVersionOffset = 0;
constexpr std::size_t kPathOffsetV1 = 24;
constexpr std::size_t kPathLengthOffsetV2 = 24;
constexpr std::size_t kPathOffsetV2 = 28;
constexpr std::uint64_t kVersion2 = 2;

} // namespace

std::optional<std::string> recycleBinOriginalName(Bytes indexFile) {
  Bytes path;
  if (le64(indexFile, kVersionOffset) == kVersion2) {
    if (indexFile.size() <= kPathOffsetV2) {
      return std::nullopt;
    }
    const std::uint64_t units = le32(indexFile, kPathLengthOffsetV2);
    const std::size_t available = (indexFile.size() - kPathOffsetV2) / 2;
    path = indexFile.subspan(
        kPathOffsetV2, static_cast<std::size_t>(std::min<std::uint64_t>(units, available)) * 2);
  } else {
    if (indexFile.size() <= kPathOffsetV1) {
      return std::nullopt;
    }
    path = indexFile.subspan(kPathOffsetV1);
  }
  const std::string full = utf16leToUtf8(path); // stops at the terminating NUL
  const std::size_t slash = full.rfind('\\');
  std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

namespace {

// Renames the "$R..." records (files and folders) of one user's folder after their "$I..." index
// files: one look at each record for its name, and each index file read straight from the
// volume.
std::size_t renameInUserFolder(FsBrowser &browser, const ItemData &user) {
  std::unordered_multimap<std::string, ItemData> dataFiles; // "$R..." name -> records
  std::map<std::string, ItemData> indexFiles;               // "$I..." name -> record
  for (const ItemData &entry : browser.children(user)) {
    EntryInfo info = browser.info(entry);
    if (info.name.starts_with("$R")) { // a deleted folder is kept as a "$R..." folder
      dataFiles.emplace(std::move(info.name), entry);
    } else if (!info.folder && info.name.starts_with("$I")) {
      indexFiles.emplace(std::move(info.name), entry);
    }
  }
  std::size_t renamed = 0;
  for (const auto &[indexName, indexFile] : indexFiles) {
    const auto [first, last] = dataFiles.equal_range("$R" + indexName.substr(2));
    if (first == last) {
      continue;
    }
    // One byte more than an index file may have tells a larger file apart.
    std::vector<std::uint8_t> bytes(kMaxRecycleIndexBytes + 1);
    const auto got = browser.read(indexFile, 0, bytes);
    if (!got || *got > kMaxRecycleIndexBytes) {
      continue;
    }
    const auto original = recycleBinOriginalName(Bytes(bytes).first(*got));
    if (!original) {
      continue;
    }
    for (auto it = first; it != last; ++it) {
      browser.rename(it->second, *original);
      ++renamed;
    }
  }
  return renamed;
}

} // namespace

std::size_t renameRecycleBinFiles(FsBrowser &browser, const ItemTree &tree) {
  std::size_t renamed = 0;
  const ItemHandle root = tree.rootItem();
  if (root == kNoItem) {
    return 0;
  }
  for (const ItemHandle item : tree.children(root)) {
    const std::string &text = tree.text(item);
    if (tree.icon(item) != IconKind::Folder || (text != "$RECYCLE.BIN" && text != "$RECYCLEBIN") ||
        !browser.owns(tree.data(item))) {
      continue;
    }
    for (const ItemData &user : browser.children(tree.data(item))) {
      if (browser.info(user).folder) {
        renamed += renameInUserFolder(browser, user);
      }
    }
  }
  return renamed;
}

} // namespace quillon
