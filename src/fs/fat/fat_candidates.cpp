// Sector-signature search over a volume in 10 MiB chunks.
#include "fs/fat/fat_candidates.h"

#include "core/progress.h"
#include "core/worker_control.h"
#include "disk/volume_view.h"
#include "fs/fat/fat_family.h"

#include <algorithm>
#include <cstring>

namespace quillon::fat {

namespace {

// Without a mask long enough to cover every compared byte (an empty mask included), the bytes must
// equal the signature exactly. Otherwise each byte is ANDed with its mask first. So a FAT32
// cluster-1 entry of 0xFFFFFFFF reads as 0x0FFFFFFF and matches.
bool matches(Bytes bytes, const SignatureSearch &search) {
  if (search.mask.size() < bytes.size()) {
    return std::memcmp(bytes.data(), search.signature.data(), bytes.size()) == 0;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if ((bytes[i] & search.mask[i]) != search.signature[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

std::vector<std::uint64_t> findSignatureSectors(const VolumeView &reader,
                                                std::uint64_t volumeBytes, Progress &progress,
                                                WorkerControl &control,
                                                const SignatureSearch &search) {
  std::vector<std::uint64_t> found;
  // A count of 0 still stops at the first hit. The compared width never exceeds one sector, so a
  // test stays inside the sector it starts.
  const std::size_t maxCount = std::max<std::size_t>(1, search.maxCount);
  const std::size_t width = std::min<std::size_t>(search.signature.size(), kSectorSize);
  progress.setRange(0, 1000);
  // An empty signature would match every sector, so nothing is searched and the progress is shown
  // as finished.
  if (width == 0) {
    progress.setPosition(1000);
    return found;
  }
  readVolumeInChunks(reader, volumeBytes, kCandidateChunkBytes, 0, control,
                     [&](std::uint64_t start, Bytes chunk, std::uint64_t length) {
                       if (search.onChunk) {
                         search.onChunk(start);
                       }
                       // The position is the chunk's start as a per mille of volumeBytes.
                       progress.setPosition(static_cast<std::uint64_t>(
                           static_cast<double>(start) / static_cast<double>(volumeBytes) * 1000));
                       // Only sector starts are tested, and only those whose first width bytes fit
                       // in length, the bytes this chunk holds.
                       for (std::uint64_t at = 0; at + width <= length; at += kSectorSize) {
                         if (!matches(chunk.subspan(at, width), search)) {
                           continue;
                         }
                         found.push_back(start + at);
                         if (search.onHit) {
                           search.onHit(found.size());
                         }
                         // Returning false ends the chunked read, so no further chunk is tested.
                         if (found.size() >= maxCount) {
                           return false;
                         }
                       }
                       return true;
                     });
  progress.setPosition(1000);
  return found;
}

} // namespace quillon::fat
