// VHDX metadata items and parent locators.
#include "disk/vhdx_metadata.h"

#include "core/text_convert.h"
#include "core/text_format.h"

#include <algorithm>
#include <bit>

namespace quillon {

using namespace vhdx;

namespace vhdx {

Guid readGuid(Bytes b, std::size_t off) {
  Guid g{};
  if (off <= b.size() && b.size() - off >= g.size()) {
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(off), g.size(), g.begin());
  }
  return g;
}

bool isZero(const Guid &g) {
  return std::all_of(g.begin(), g.end(), [](std::uint8_t b) { return b == 0; });
}

std::string guidText(const Guid &g) {
  const Bytes b(g);
  return format("{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", le32(b, 0), le16(b, 4),
                le16(b, 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

} // namespace vhdx

namespace {

constexpr std::uint32_t kMinBlockSize = 1 * kMiB;
constexpr std::uint32_t kMaxBlockSize = 256 * kMiB;
constexpr std::uint64_t kMaxDiskSize = 64ULL * kMiB * kMiB; // 64 TiB
constexpr std::uint32_t kMaxLocatorBytes = 64 * kKiB;

struct Item {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

} // namespace

const std::string *VhdxMetadata::locatorValue(std::string_view key) const {
  for (const auto &[k, v] : parentLocator) {
    if (k == key) {
      return &v;
    }
  }
  return nullptr;
}

std::optional<VhdxMetadata> parseVhdxMetadata(const VhdxRegionRead &read,
                                              std::uint64_t regionLength, std::string &error) {
  std::vector<std::uint8_t> table(kMetadataTableBytes);
  if (regionLength < kMetadataTableBytes || !read(0, table)) {
    error = "the metadata table cannot be read";
    return std::nullopt;
  }
  if (!hasBytes(table, 0, kMetadataSignature)) {
    error = "the metadata region has no \"metadata\" signature";
    return std::nullopt;
  }
  const std::uint32_t count = le16(table, kMetadataEntryCount);
  if (count > kMaxMetadataEntries) {
    error = format("the metadata table claims %u entries", count);
    return std::nullopt;
  }
  const auto find = [&](const Guid &id) -> std::optional<Item> {
    for (std::uint32_t i = 0; i < count; ++i) {
      const Bytes e =
          Bytes(table).subspan(kMetadataEntries + i * kMetadataEntryBytes, kMetadataEntryBytes);
      if (readGuid(e, 0) == id) {
        return Item{le32(e, kMetadataItemOffset), le32(e, kMetadataItemLength)};
      }
    }
    return std::nullopt;
  };
  // An item is read only when it lies whole inside the region, after the table.
  const auto item = [&](const Guid &id, const char *name, std::uint32_t minLength,
                        std::vector<std::uint8_t> &out) {
    const std::optional<Item> it = find(id);
    if (!it) {
      error = format("the metadata has no %s item", name);
      return false;
    }
    if (it->length < minLength || it->offset < kMetadataTableBytes || it->offset > regionLength ||
        it->length > regionLength - it->offset) {
      error = format("the %s metadata item lies outside the metadata region", name);
      return false;
    }
    out.resize(it->length);
    if (!read(it->offset, out)) {
      error = format("the %s metadata item cannot be read", name);
      return false;
    }
    return true;
  };

  VhdxMetadata m;
  std::vector<std::uint8_t> b;
  if (!item(kFileParametersItem, "file parameters", 8, b)) {
    return std::nullopt;
  }
  m.blockSize = le32(b, 0);
  const std::uint32_t flags = le32(b, kFileParametersFlags);
  m.leaveBlocksAllocated = (flags & kLeaveBlocksAllocated) != 0;
  m.hasParent = (flags & kHasParent) != 0;
  if (!std::has_single_bit(m.blockSize) || m.blockSize < kMinBlockSize ||
      m.blockSize > kMaxBlockSize) {
    error = format("the block size %u is not a power of two from 1 MiB to 256 MiB", m.blockSize);
    return std::nullopt;
  }
  if (!item(kLogicalSectorSizeItem, "logical sector size", 4, b)) {
    return std::nullopt;
  }
  m.logicalSectorSize = le32(b, 0);
  if (m.logicalSectorSize != 512 && m.logicalSectorSize != 4096) {
    error = format("the logical sector size %u is neither 512 nor 4096", m.logicalSectorSize);
    return std::nullopt;
  }
  if (!item(kVirtualDiskSizeItem, "virtual disk size", 8, b)) {
    return std::nullopt;
  }
  m.virtualDiskSize = le64(b, 0);
  if (m.virtualDiskSize == 0 || m.virtualDiskSize > kMaxDiskSize ||
      m.virtualDiskSize % m.logicalSectorSize != 0) {
    error = format("the virtual disk size %llu is not a whole number of sectors up to 64 TiB",
                   static_cast<unsigned long long>(m.virtualDiskSize));
    return std::nullopt;
  }
  // The physical sector size and the page 83 identity only describe the disk.
  if (item(kPhysicalSectorSizeItem, "physical sector size", 4, b)) {
    m.physicalSectorSize = le32(b, 0);
  }
  if (item(kPage83Item, "page 83 data", 16, b)) {
    m.page83 = readGuid(b, 0);
  }
  error.clear();
  if (!m.hasParent) {
    return m;
  }

  if (!item(kParentLocatorItem, "parent locator", kLocatorEntries, b)) {
    return std::nullopt;
  }
  if (b.size() > kMaxLocatorBytes) {
    b.resize(kMaxLocatorBytes);
  }
  const std::uint32_t pairs = le16(b, kLocatorCount);
  if (readGuid(b, 0) != kVhdxLocatorType ||
      kLocatorEntries + std::uint64_t{pairs} * kLocatorEntryBytes > b.size()) {
    error = "the parent locator is not a VHDX parent locator or its entries run past its end";
    return std::nullopt;
  }
  const auto text = [&](std::uint32_t offset, std::uint16_t length) -> std::optional<std::string> {
    if (offset > b.size() || length > b.size() - offset || length % 2 != 0) {
      return std::nullopt;
    }
    return utf16leToUtf8(Bytes(b).subspan(offset, length));
  };
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const Bytes e = Bytes(b).subspan(kLocatorEntries + i * kLocatorEntryBytes, kLocatorEntryBytes);
    const std::optional<std::string> key = text(le32(e, 0), le16(e, 8));
    const std::optional<std::string> value = text(le32(e, 4), le16(e, 10));
    if (!key || !value) {
      error = "a parent locator entry points outside the locator";
      return std::nullopt;
    }
    m.parentLocator.emplace_back(*key, *value);
  }
  return m;
}

namespace {

// A Windows path as far as this system can use it: "\\?\" dropped; a path that starts with a
// drive letter or a volume names nothing here, so only its file name is kept for the last try.
std::optional<std::filesystem::path> convertedAbsolute(std::string value) {
  if (value.starts_with("\\\\?\\")) {
    value.erase(0, 4);
  }
  if (value.starts_with("/")) {
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

std::string lastComponent(const std::string &value) {
  const auto slash = value.find_last_of("\\/");
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

} // namespace

ParentLink vhdxParentLink(const VhdxMetadata &metadata, const std::filesystem::path &child) {
  ParentLink link;
  if (const std::string *id = metadata.locatorValue("parent_linkage")) {
    link.expectedId = *id;
  }
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(child, ec).parent_path();
  const auto add = [&](const std::filesystem::path &p) {
    const std::filesystem::path normal = p.lexically_normal();
    if (std::find(link.candidates.begin(), link.candidates.end(), normal) ==
        link.candidates.end()) {
      link.candidates.push_back(normal);
    }
  };
  std::vector<std::string> names;
  if (const std::string *relative = metadata.locatorValue("relative_path")) {
    std::string path = *relative;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!path.empty()) {
      add(folder / path);
      link.named = *relative;
    }
    names.push_back(lastComponent(*relative));
  }
  for (const char *key : {"absolute_win32_path", "volume_path"}) {
    if (const std::string *value = metadata.locatorValue(key)) {
      if (const std::optional<std::filesystem::path> p = convertedAbsolute(*value)) {
        add(*p);
      }
      names.push_back(lastComponent(*value));
      if (link.named.empty()) {
        link.named = *value;
      }
    }
  }
  for (const std::string &name : names) {
    if (!name.empty() && name != "." && name != "..") {
      add(folder / name);
    }
  }
  if (link.named.empty()) {
    link.named = link.expectedId;
  }
  return link;
}

} // namespace quillon
