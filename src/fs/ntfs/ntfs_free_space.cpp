// ntfs::freeRanges: the clusters the volume's $Bitmap marks free.
#include "fs/ntfs/ntfs.h"

#include "core/byte_ranges.h"
#include "core/worker_control.h"

#include <algorithm>

namespace quillon {

namespace {

// $Bitmap is record 6 of the MFT.
constexpr std::uint64_t kBitmapRecord = 6;
// The bitmap is read this many bytes at a time.
constexpr std::uint64_t kBitmapPiece = 1 << 20;

} // namespace

bool ntfs::freeRanges(RangeList &out, std::string &why) {
  if (!readBootSector() || !bootSectorValid()) {
    why = "its boot sector is not an NTFS boot sector";
    return false;
  }
  (void)locateMftRuns();
  // Where record 6 lies: its place in the MFT, through the MFT's runs.
  const std::uint64_t wanted = kBitmapRecord * recordSize;
  std::optional<std::uint64_t> recordOffset;
  std::uint64_t mftBytes = 0;
  for (const ntfs_record::Run &r : mftRuns) {
    const std::uint64_t runBytes = r.count * clusterSize;
    if (wanted < mftBytes + runBytes) {
      if (!r.sparse) {
        recordOffset = static_cast<std::uint64_t>(r.lcn) * clusterSize + (wanted - mftBytes);
      }
      break;
    }
    mftBytes += runBytes;
  }
  std::vector<std::uint8_t> record;
  if (!recordOffset || !readRecord(*recordOffset, record)) {
    why = "its $Bitmap record cannot be read";
    return false;
  }
  const std::uint64_t clusters = volumeSize / clusterSize;
  std::uint64_t unit = 0;
  // A small volume's bitmap may be held in the record itself.
  for (const ntfs_record::Attribute &a : ntfs_record::attributes(record)) {
    if (a.type == ntfs_record::kData && !a.named() && !a.nonResident) {
      const Bytes value = Bytes(record).subspan(a.valueOffset, a.valueLength);
      (void)out.addClearBits(value, clusters, false, 0, clusterSize);
      unit = std::min<std::uint64_t>(clusters, std::uint64_t{value.size()} * 8);
    }
  }
  if (unit == 0) {
    const std::vector<ntfs_record::Run> runs = getAttributeRuns(*recordOffset, ntfs_record::kData);
    std::vector<std::uint8_t> piece;
    for (const ntfs_record::Run &r : runs) {
      if (r.sparse || unit >= clusters) {
        break;
      }
      const std::uint64_t runBytes = r.count * clusterSize;
      for (std::uint64_t done = 0; done < runBytes && unit < clusters; done += piece.size()) {
        if (!control_.checkpoint()) {
          why = "stopped";
          return false;
        }
        const std::uint64_t needed = (clusters - unit + 7) / 8;
        piece.assign(static_cast<std::size_t>(std::min({kBitmapPiece, runBytes - done, needed})),
                     0xFF);
        if (!reader_.readAt(static_cast<std::uint64_t>(r.lcn) * clusterSize + done, piece)) {
          why = "its $Bitmap cannot be read";
          return false;
        }
        const std::uint64_t bits = std::min<std::uint64_t>(piece.size() * 8, clusters - unit);
        if (!out.addClearBits(piece, bits, false, unit, clusterSize)) {
          why = "its free space lies in too many pieces";
          return false;
        }
        unit += bits;
      }
    }
  }
  if (out.full()) {
    why = "its free space lies in too many pieces";
    return false;
  }
  if (unit < clusters) {
    why = "its $Bitmap does not cover the volume";
    return false;
  }
  return true;
}

} // namespace quillon
