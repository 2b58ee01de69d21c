// The VHDX metadata region: the table of items and the items the reader needs (file
// parameters, disk size, sector sizes, page 83 identity, parent locator), and how a
// differencing image's parent locator leads to its parent's file.
#pragma once

#include "disk/reader.h"
#include "disk/vhdx_format.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

struct VhdxMetadata {
  std::uint32_t blockSize = 0;
  bool leaveBlocksAllocated = false;
  bool hasParent = false;
  std::uint64_t virtualDiskSize = 0;
  std::uint32_t logicalSectorSize = 0;
  std::uint32_t physicalSectorSize = 0;
  vhdx::Guid page83{};
  // The parent locator's entries in file order, keys and values as UTF-8.
  std::vector<std::pair<std::string, std::string>> parentLocator;
  [[nodiscard]] const std::string *locatorValue(std::string_view key) const;
};

// Reads length bytes at an offset from the start of the metadata region; false on failure.
using VhdxRegionRead = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Parses the metadata region of regionLength bytes. nullopt with why in error when the table or
// a needed item is missing, out of the region or out of range.
[[nodiscard]] std::optional<VhdxMetadata>
parseVhdxMetadata(const VhdxRegionRead &read, std::uint64_t regionLength, std::string &error);

// Where a differencing image's parent may be: relative_path from the child's folder, then the
// absolute paths as far as they convert, then their file name beside the child. expectedId is
// parent_linkage, the parent's DataWriteGuid as recorded.
[[nodiscard]] ParentLink vhdxParentLink(const VhdxMetadata &metadata,
                                        const std::filesystem::path &child);

} // namespace quillon
