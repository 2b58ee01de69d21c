// The GPT disk test: protective MBR entry plus a GPT header whose CRC matches.
#include "volumes/gpt_header.h"

#include "disk/reader.h"

#include <algorithm>
#include <array>
#include <vector>
#include <zlib.h>

namespace quillon {
namespace {

constexpr std::size_t kMbrTableOffset = 446;
constexpr std::size_t kMbrEntryBytes = 16;
constexpr std::size_t kMbrEntryCount = 4;
constexpr std::size_t kMbrTypeOffset = 4;
constexpr std::uint8_t kProtectiveType = 0xEE;

constexpr std::size_t kHeaderOffset = kSectorSize; // the header is sector 1
constexpr std::size_t kHeaderSizeOffset = 12;
constexpr std::size_t kHeaderCrcOffset = 16;
constexpr std::uint32_t kMinHeaderSize = 92;

bool hasProtectiveEntry(Bytes mbr) {
  for (std::size_t i = 0; i < kMbrEntryCount; ++i) {
    if (u8(mbr, kMbrTableOffset + i * kMbrEntryBytes + kMbrTypeOffset) == kProtectiveType) {
      return true;
    }
  }
  return false;
}

bool headerChecks(Bytes header) {
  if (!hasBytes(header, 0, "EFI PART")) {
    return false;
  }
  const std::uint32_t size = le32(header, kHeaderSizeOffset);
  if (size < kMinHeaderSize || size > kSectorSize || size > header.size()) {
    return false;
  }
  // The CRC covers the header's own bytes with its CRC field taken as zero.
  std::vector<std::uint8_t> copy(header.begin(), header.begin() + size);
  std::fill_n(copy.begin() + kHeaderCrcOffset, 4, 0);
  const uLong crc = ::crc32(0L, copy.data(), static_cast<uInt>(copy.size()));
  return crc == le32(header, kHeaderCrcOffset);
}

} // namespace

bool shouldReadAsGpt(Bytes first) {
  if (first.size() < 2 * kSectorSize) {
    return false;
  }
  return hasProtectiveEntry(first.first(kSectorSize)) &&
         headerChecks(first.subspan(kHeaderOffset, kSectorSize));
}

bool shouldReadAsGpt(const readWriteInterface &reader) {
  std::array<std::uint8_t, 2 * kSectorSize> head{};
  const bool read = reader.readAt(0, head);
  return read && shouldReadAsGpt(head);
}

} // namespace quillon
