// TableBrowser: the part of an adapter that is the same for every parser whose entry table
// keeps the root folder as record 0 and links records by firstChild / nextSibling table indexes
// with a selfIndex (the FAT family). Item data is the record's table index; record 0 is never an
// item of its own. An adapter adds how one record is described, sized and timed.
#pragma once

#include "browse/fs_browser.h"
#include "core/item_tree.h"
#include "fs/common/tree_links.h"

#include <string>
#include <utility>

namespace quillon {

template <typename Volume, typename Entry> class TableBrowser : public FsBrowser {
public:
  explicit TableBrowser(Volume &volume) : volume_(volume) {}

  [[nodiscard]] bool owns(const ItemData &data) const override { return entry(data) != nullptr; }

  [[nodiscard]] EntryInfo info(const ItemData &data) const override {
    if (std::holds_alternative<std::monostate>(data)) {
      EntryInfo info;
      info.name = kRootItemText;
      info.folder = true;
      info.hasChildren = !volume_.entries.empty() && volume_.entries[0].firstChild != kNoLink;
      return info;
    }
    const Entry *e = entry(data);
    return e == nullptr ? EntryInfo{} : describe(*e);
  }

  [[nodiscard]] std::vector<ItemData> children(const ItemData &folder) const override {
    std::size_t index = 0; // ROOT: record 0
    if (!std::holds_alternative<std::monostate>(folder)) {
      if (entry(folder) == nullptr) {
        return {};
      }
      index = static_cast<std::size_t>(std::get<std::int64_t>(folder));
    }
    const std::vector<LinkKey> keys = tableChildren(volume_.entries, index);
    return {keys.begin(), keys.end()};
  }

  [[nodiscard]] EntryMetadata metadata(const ItemData &data) override {
    const Entry *e = entry(data);
    return e == nullptr ? EntryMetadata{} : metadataOf(*e);
  }

  SaveResult saveFile(const ItemData &data, const std::filesystem::path &folder,
                      std::string_view asName = {}) override {
    const Entry *e = entry(data);
    if (e == nullptr) {
      return saveFailure("not a record of this volume");
    }
    return volume_.saveEntryFile(*e, folder, asName);
  }

  [[nodiscard]] std::optional<FileData> fileData(const ItemData &data,
                                                 std::string &error) override {
    const Entry *e = entry(data);
    if (e == nullptr || describe(*e).folder) {
      error = e == nullptr ? "not a record of this volume" : "is a folder";
      return std::nullopt;
    }
    if constexpr (requires { volume_.fileData(*e, error); }) {
      return volume_.fileData(*e, error);
    } else {
      return volume_.fileData(*e);
    }
  }

  bool readVolume(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return volume_.readVolume(offset, out);
  }

  // The advanced mode's record 1 gathers the entries no folder claimed.
  [[nodiscard]] std::optional<ItemData> orphanFolder() const override {
    if constexpr (requires { volume_.advancedMode; }) {
      if (volume_.advancedMode && volume_.entries.size() > 1 &&
          volume_.entries[1].name == "ORPHAN ENTRY") {
        return ItemData{std::int64_t{1}};
      }
    }
    return std::nullopt;
  }

  void rename(const ItemData &data, std::string name) override {
    if (const Entry *e = entry(data)) {
      volume_.entries[e->selfIndex].name = std::move(name);
    }
  }

protected:
  // Name, folder, deleted, children and status size of one record.
  [[nodiscard]] virtual EntryInfo describe(const Entry &entry) const = 0;
  // Times (as the volume records them), attribute letters and size of one record.
  [[nodiscard]] virtual EntryMetadata metadataOf(const Entry &entry) const = 0;

  [[nodiscard]] const Entry *entry(const ItemData &data) const {
    const auto *i = std::get_if<std::int64_t>(&data);
    if (i == nullptr || *i <= 0 || static_cast<std::uint64_t>(*i) >= volume_.entries.size()) {
      return nullptr;
    }
    return &volume_.entries[static_cast<std::size_t>(*i)];
  }

  Volume &volume_;
};

} // namespace quillon
