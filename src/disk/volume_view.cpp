// Volume-relative reads over a disk reader.
#include "disk/volume_view.h"

#include <algorithm>
#include <limits>

namespace quillon {

VolumeView::VolumeView(const readWriteInterface &reader, std::uint64_t start, std::uint64_t length)
    : reader_(&reader), start_(start),
      length_(std::min(length, std::numeric_limits<std::uint64_t>::max() - start)) {}

bool VolumeView::readAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const std::uint64_t inside =
      offset < length_ ? std::min<std::uint64_t>(out.size(), length_ - offset) : 0;
  if (inside == 0 || reader_ == nullptr) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return true;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(inside), out.end(), std::uint8_t{0});
  return reader_->readAt(start_ + offset, out.first(inside));
}

std::uint64_t restOfDisk(const readWriteInterface &reader, std::uint64_t startSector) {
  const std::uint64_t sectors = reader.sectorCount();
  return startSector < sectors ? (sectors - startSector) * kSectorSize : 0;
}

} // namespace quillon
