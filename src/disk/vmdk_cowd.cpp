// vmfsSparse ("COWD") delta extents.
#include "disk/vmdk_cowd.h"

#include "core/byte_order.h"
#include "core/text_format.h"
#include "disk/reader.h"

namespace quillon {

namespace {

// The header's fields are little-endian 32-bit words; the parent's name and the generation
// numbers that follow are not needed to read the extent.
constexpr std::string_view kMagic = "COWD";
constexpr std::size_t kNumSectorsOffset = 12;
constexpr std::size_t kGrainSizeOffset = 16;
constexpr std::size_t kGdOffsetOffset = 20;
constexpr std::size_t kNumGdEntriesOffset = 24;

constexpr std::uint64_t kTableEntries = 4096;
constexpr std::size_t kEntryBytes = 4;

} // namespace

bool VmdkCowdExtent::hasMagic(std::span<const std::uint8_t> header) {
  return hasBytes(header, 0, kMagic);
}

bool VmdkCowdExtent::openHeaders(std::span<const std::uint8_t> header) {
  capacity_ = le32(header, kNumSectorsOffset);
  grainSize_ = le32(header, kGrainSizeOffset);
  tableEntries_ = kTableEntries;
  entryBytes_ = kEntryBytes;
  const std::uint64_t gdSector = le32(header, kGdOffsetOffset);
  const std::uint64_t gdEntries = le32(header, kNumGdEntriesOffset);
  if (grainSize_ == 0 || grainSize_ > kMaxGrainSectors) {
    return fail(format("damaged vmfsSparse header: grain size %llu",
                       static_cast<unsigned long long>(grainSize_)));
  }
  const std::uint64_t needed = tablesNeeded();
  if (capacity_ != 0 && needed == 0) {
    return fail("damaged vmfsSparse header: too many grain tables");
  }
  // Only the entries the capacity needs are read, and no more than the file holds.
  const std::uint64_t present = std::min(needed, gdEntries);
  const std::uint64_t fileSize = file_->size();
  if (present != 0 && (gdSector == 0 || gdSector >= fileSize / kSectorSize ||
                       gdSector * kSectorSize + present * kEntryBytes > fileSize)) {
    return fail("damaged vmfsSparse header: the grain directory lies outside the file");
  }
  std::vector<std::uint8_t> raw(present * kEntryBytes);
  if (!file_->readAt(gdSector * kSectorSize, raw)) {
    return fail("cannot read the vmfsSparse grain directory: " + file_->lastError());
  }
  directory_.assign(present, kUnreadable);
  for (std::uint64_t i = 0; i < present; ++i) {
    const std::uint32_t sector = le32(raw, i * kEntryBytes);
    directory_[i] = sector == 0 ? kParent : tableAt(sector);
  }
  return true;
}

void VmdkCowdExtent::decodeTable(std::span<const std::uint8_t> raw, Table &out) const {
  for (std::uint64_t i = 0; i < out.size(); ++i) {
    const std::uint32_t sector = le32(raw, i * kEntryBytes);
    out[i] = sector == 0 ? kParent : grainAt(sector);
  }
}

} // namespace quillon
