// Fat64Class: boot sector and geometry, allocation-table lookups, reading folders through their
// chains, the depth-first walk of the directory tree, and linking the table.
#include "fs/fat/exfat.h"

#include "fs/common/boot_copies.h"

#include "core/progress.h"
#include "core/worker_control.h"
#include "disk/reader.h"

#include <algorithm>
#include <map>

namespace quillon {
namespace {

constexpr std::size_t kNameOffset = 3; // "EXFAT   "
constexpr std::size_t kVolumeLengthOffset = 72;
constexpr std::size_t kFatOffsetOffset = 80;
constexpr std::size_t kFatLengthOffset = 84;
constexpr std::size_t kHeapOffsetOffset = 88;
constexpr std::size_t kClusterCountOffset = 92;
constexpr std::size_t kRootClusterOffset = 96;
constexpr std::size_t kBytesPerSectorShiftOffset = 108;
constexpr std::size_t kSectorsPerClusterShiftOffset = 109;

constexpr std::uint32_t kChainEnd = 0xFFFFFFFF;
// Values from 0xFFFFFFF7 (bad cluster) up end a chain.
constexpr std::uint32_t kFirstEndValue = 0xFFFFFFF7;
// A folder holds at most 256 MiB of entries.
constexpr std::uint64_t kMaxFolderBytes = 256ULL << 20;

std::uint64_t saturatingShift(std::uint64_t value, unsigned shift) {
  return value > (~std::uint64_t{0} >> shift) ? ~std::uint64_t{0} : value << shift;
}

// Advanced walk: notes the volume position of the set at offset of a folder's bytes (clusters:
// where each cluster of them lies). When the set was already a record, returns the offset where
// the next cluster starts.
std::optional<std::size_t> claimSetPosition(const std::vector<std::uint64_t> &clusters,
                                            std::size_t offset, std::uint64_t clusterSize,
                                            std::set<std::uint64_t> &processed) {
  const std::size_t index = offset / clusterSize;
  if (index < clusters.size() && !processed.insert(clusters[index] + offset % clusterSize).second) {
    return (index + 1) * clusterSize;
  }
  return std::nullopt;
}

// Two folder sets of one folder that share a first cluster: a renamed folder leaves a deleted
// set behind that names the same cluster. The live set wins; between sets of the same state the
// later name is taken.
void mergeFolderSet(ExFatEntry &earlier, ExFatEntry later) {
  if (earlier.deleted() && !later.deleted()) {
    later.parentIndex = earlier.parentIndex;
    later.selfIndex = earlier.selfIndex;
    earlier = std::move(later);
  } else if (earlier.deleted() == later.deleted()) {
    earlier.name = later.name;
  }
}

} // namespace

Fat64Class::Fat64Class(readWriteInterface &reader, Progress &progress, WorkerControl &control,
                       VolumeRecord volume)
    : reader_(reader, volume.startSector * kSectorSize, restOfDisk(reader, volume.startSector)),
      progress_(progress), control_(control), volume_(std::move(volume)) {}

void Fat64Class::attachReader() {} // the view was set when the parser was made

std::uint64_t Fat64Class::readableBytes() const {
  return fat::readableVolumeBytes(reader_, volumeSize);
}

std::optional<ExFatBootFields> parseExFatBootSector(Bytes sector) {
  if (sector.size() < kSectorSize || !hasBytes(sector, kNameOffset, "EXFAT")) {
    return std::nullopt;
  }
  ExFatBootFields f;
  f.bytesPerSectorShift = sector[kBytesPerSectorShiftOffset];
  f.sectorsPerClusterShift = sector[kSectorsPerClusterShiftOffset];
  // Sectors of 512 to 4096 bytes, clusters of at most 32 MiB.
  if (f.bytesPerSectorShift < 9 || f.bytesPerSectorShift > 12 ||
      f.bytesPerSectorShift + f.sectorsPerClusterShift > 25) {
    return std::nullopt;
  }
  const unsigned bpsShift = f.bytesPerSectorShift;
  f.fatOffset = static_cast<std::uint64_t>(le32(sector, kFatOffsetOffset)) << bpsShift;
  f.fatLength = static_cast<std::uint64_t>(le32(sector, kFatLengthOffset)) << bpsShift;
  f.heapOffset = static_cast<std::uint64_t>(le32(sector, kHeapOffsetOffset)) << bpsShift;
  f.volumeLength = saturatingShift(le64(sector, kVolumeLengthOffset), bpsShift);
  f.clusterCount = le32(sector, kClusterCountOffset);
  f.rootCluster = le32(sector, kRootClusterOffset);
  return f;
}

std::uint64_t Fat64Class::recordVolumeBytes() const {
  const std::uint64_t bytes = volume_.sizeBytes();
  if (bytes != 0) {
    return bytes;
  }
  return reader_.size();
}

std::optional<ExFatBootFields> Fat64Class::backupBootRegion() {
  // The backup boot region is the 12 sectors after the main one, in units of the volume's own
  // sector size, which the damaged main region no longer tells: each size is tried, and a
  // region is taken only when its checksum sector vouches for it.
  constexpr std::uint64_t kRegionSectors = 12;
  constexpr unsigned kMinShift = 9;
  constexpr unsigned kMaxShift = 12;
  for (unsigned shift = kMinShift; shift <= kMaxShift; ++shift) {
    const std::uint64_t bps = 1ULL << shift;
    std::vector<std::uint8_t> region(kRegionSectors * bps);
    if (!reader_.readAt(kRegionSectors * bps, region)) {
      continue;
    }
    const std::optional<ExFatBootFields> f = parseExFatBootSector(Bytes(region).first(512));
    if (!f || f->bytesPerSectorShift != shift) {
      continue;
    }
    // The checksum of sectors 0 to 10, without the volume flags and the percent in use.
    std::uint32_t sum = 0;
    for (std::uint64_t i = 0; i < 11 * bps; ++i) {
      if (i == 106 || i == 107 || i == 112) {
        continue;
      }
      sum = ((sum & 1U) != 0 ? 0x80000000U : 0U) + (sum >> 1) + region[i];
    }
    if (le32(region, 11 * bps) == sum) {
      return f;
    }
  }
  return std::nullopt;
}

bool Fat64Class::readBootSector() {
  bootSectorValid = false;
  trustedHeapOffset.reset();
  trustedClusterShift.reset();
  volumeSize = recordVolumeBytes();
  std::array<std::uint8_t, 512> sector{};
  if (!reader_.readAt(0, sector)) {
    (void)progress_.message("cant read file", kAppTitle, MessageIcon::Information,
                            MessageButtons::Ok);
    return false;
  }
  std::optional<ExFatBootFields> f = parseExFatBootSector(sector);
  if (!f) {
    f = backupBootRegion();
    if (!f) {
      return false;
    }
    noteBackupBootSector(progress_, backupNoted_);
  }
  bytesPerSector = 1ULL << f->bytesPerSectorShift;
  sectorsPerCluster = 1ULL << f->sectorsPerClusterShift;
  sectorsPerClusterShift = static_cast<std::uint8_t>(f->sectorsPerClusterShift);
  clusterSize = bytesPerSector * sectorsPerCluster;
  fatOffset = f->fatOffset;
  fatLength = f->fatLength;
  heapOffset = f->heapOffset;
  rootCluster = f->rootCluster;
  if (f->volumeLength != 0) {
    volumeSize = f->volumeLength;
  }
  // Only clusters that lie wholly inside the volume and the image are clusters.
  const std::uint64_t readable = readableBytes();
  const std::uint64_t heapClusters =
      readable > heapOffset ? (readable - heapOffset) / clusterSize : 0;
  clusterCount = std::min<std::uint64_t>(f->clusterCount, heapClusters);
  table_.clear();
  bootSectorValid = true;
  // What the advanced mode offers first; its geometry counts 512-byte sectors.
  if (heapOffset != 0) {
    trustedHeapOffset = heapOffset;
  }
  trustedClusterShift = f->bytesPerSectorShift - 9 + f->sectorsPerClusterShift;
  return true;
}

bool Fat64Class::chainEnds(std::uint32_t value) const {
  return value >= kFirstEndValue || !clusterValid(value);
}

std::uint32_t Fat64Class::nextCluster(std::uint32_t cluster) {
  ++lookupCount;
  chainValue = kChainEnd;
  if (driveFormatted || !clusterValid(cluster)) {
    return chainValue;
  }
  // The table is read no further than the volume and the image reach.
  const fat::TablePlace place{fatOffset, fatLength, 4, readableBytes()};
  if (const std::optional<std::uint32_t> value = table_.entry(reader_, place, cluster)) {
    chainValue = *value;
  }
  return chainValue;
}

std::vector<std::uint8_t> Fat64Class::readFolder(std::uint32_t firstCluster, bool contiguous,
                                                 std::uint64_t maxClusters,
                                                 std::vector<std::uint64_t> *clusterOffsets) {
  std::vector<std::uint8_t> bytes;
  maxClusters = std::min(maxClusters, std::max<std::uint64_t>(1, kMaxFolderBytes / clusterSize));
  std::uint32_t cluster = firstCluster;
  lookupCount = 0;
  for (std::uint64_t n = 0; n < maxClusters && clusterValid(cluster); ++n) {
    // A cluster met again (a loop, or a folder that holds itself) ends the folder.
    if (!visitedDirOffsets.insert(clusterOffset(cluster)).second) {
      break;
    }
    const std::size_t at = bytes.size();
    bytes.resize(at + clusterSize);
    if (!reader_.readAt(clusterOffset(cluster),
                        std::span<std::uint8_t>(bytes).subspan(at, clusterSize))) {
      bytes.resize(at);
      break;
    }
    if (clusterOffsets != nullptr) {
      clusterOffsets->push_back(clusterOffset(cluster));
    }
    if (contiguous) {
      ++cluster;
    } else {
      const std::uint32_t next = nextCluster(cluster);
      if (chainEnds(next)) {
        break;
      }
      cluster = next;
    }
  }
  return bytes;
}

bool Fat64Class::loadRootDirectory() {
  rootBuffer.clear();
  visitedDirOffsets.clear();
  if (!clusterValid(rootCluster)) {
    return false;
  }
  rootBuffer = readFolder(rootCluster, false, clusterCount);
  return !rootBuffer.empty();
}

std::vector<ExFatEntry> Fat64Class::walkRootDirectory() {
  entries.clear();
  bitmapEntryPosition.reset();
  walkFolderTree(std::move(rootBuffer), {}, 0);
  rootBuffer.clear();
  visitedDirOffsets.clear();
  return entries;
}

std::vector<std::uint8_t> Fat64Class::readFolderOf(const ExFatEntry &folder,
                                                   std::vector<std::uint64_t> *clusterOffsets) {
  const std::uint32_t first = folder.firstCluster;
  const bool contiguous = folder.contiguous();
  const std::uint64_t clusters =
      folder.dataLength == 0 ? clusterCount : (folder.dataLength - 1) / clusterSize + 1;
  return readFolder(first, contiguous, clusters, clusterOffsets);
}

void Fat64Class::walkFolderTree(std::vector<std::uint8_t> bytes,
                                std::vector<std::uint64_t> clusterOffsets, std::uint32_t parent) {
  // One frame per folder being walked: its bytes and where each of its clusters lies, where the
  // walk stands in them, its record and its folders so far by first cluster (two folder sets
  // that share a first cluster are one folder: the later set only renames the earlier record).
  struct Frame {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> clusters;
    std::size_t offset = 0;
    std::uint32_t parent = 0;
    std::map<std::uint32_t, std::uint32_t> folders;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{std::move(bytes), std::move(clusterOffsets), 0, parent, {}});
  while (!stack.empty()) {
    if (!control_.checkpoint()) {
      break; // stopped: the table keeps what was found so far
    }
    Frame &frame = stack.back();
    if (frame.bytes.size() - frame.offset < kExFatEntrySize) {
      stack.pop_back();
      continue;
    }
    const std::uint8_t type = frame.bytes[frame.offset];
    if (!isExFatFileEntryType(type)) {
      if (type == kExFatBitmapEntry && stack.size() == 1 && !advancedMode && !bitmapEntryPosition) {
        bitmapEntryPosition = frame.offset;
      }
      frame.offset += kExFatEntrySize;
      continue;
    }
    if (advancedMode) {
      // A set that is already a record (found by the scan before its folder, or by another walk)
      // ends this cluster: it and the rest of the cluster stay where they were put.
      if (const std::optional<std::size_t> end =
              claimSetPosition(frame.clusters, frame.offset, clusterSize, processedPositions)) {
        frame.offset = *end;
        continue;
      }
    }
    std::optional<ExFatEntrySet> set = parseExFatEntrySet(frame.bytes, frame.offset);
    frame.offset += set->entryCount * kExFatEntrySize;
    ExFatEntry &e = set->entry;
    if (entries.empty()) {
      ExFatEntry dummy = e;
      dummy.name = kExFatDummyName;
      entries.push_back(std::move(dummy));
    }
    e.parentIndex = frame.parent;
    e.selfIndex = static_cast<std::uint32_t>(entries.size());
    if (!e.isFolder()) {
      entries.push_back(std::move(e));
      continue;
    }
    if (e.firstCluster != 0) {
      const auto known = frame.folders.find(e.firstCluster);
      if (known != frame.folders.end()) {
        mergeFolderSet(entries[known->second], std::move(e));
        continue;
      }
      frame.folders.emplace(e.firstCluster, e.selfIndex);
    }
    const std::uint32_t self = e.selfIndex;
    entries.push_back(std::move(e));
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint8_t> folderBytes =
        readFolderOf(entries.back(), advancedMode ? &offsets : nullptr);
    if (!folderBytes.empty()) {
      // frame is not used after this
      stack.push_back(Frame{std::move(folderBytes), std::move(offsets), 0, self, {}});
    }
  }
}

void Fat64Class::linkChildren() { linkIndexedTable(entries); }

std::vector<const ExFatEntry *> Fat64Class::children(const ExFatEntry &folder) const {
  std::vector<const ExFatEntry *> out;
  for (const LinkKey key : tableChildren(entries, folder.selfIndex)) {
    out.push_back(&entries[static_cast<std::size_t>(key)]);
  }
  return out;
}

bool Fat64Class::runStandardScan() {
  attachReader();
  if (!readBootSector()) {
    progress_.inform("Selected Drive is not in exFat Format");
    return false;
  }
  if (!loadRootDirectory()) {
    progress_.inform("error...");
    progress_.setStatus("Processing done...");
    return false;
  }
  progress_.setStatus("processing file and directory entries...");
  progress_.setStatus("Finding Fat64 File And Directory entries recursively....");
  entries = walkRootDirectory();
  linkChildren();
  progress_.setStatus("creating tree Structure...");
  progress_.inform("done...");
  progress_.setStatus("Processing done...");
  return true;
}

} // namespace quillon
