// FAT16/FAT32 layout from the volume itself: the "." slots of the folders found give the
// cluster size and the data area's start; a bounded look serves the candidate list and the
// standard mode's hint, the entry scan's own pass serves the advanced scan, and the folders of
// a rebuilt table are checked against the layout it used.
#include "fs/fat/fat_geometry.h"

#include "fs/fat/fat_candidates.h"
#include "fs/fat/fat_common.h"

#include "core/progress.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "disk/reader.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace quillon::fat {

namespace {

constexpr std::size_t kAttributesOffset = 11;
constexpr std::uint32_t kMinClusterSize = 512;
constexpr std::uint32_t kMaxClusterSize = 256 * 1024;
// The bounded look of the candidate list and of the hint: this much of the volume at most, and
// no more once this many folders agree.
constexpr std::uint64_t kQuickLookBytes = 128ULL << 20;
constexpr std::size_t kQuickLookFolders = 32;
// The check of a rebuilt table reads the first cluster of at most this many folders.
constexpr std::size_t kMaxFoldersChecked = 4096;

} // namespace

bool isDotPair(Bytes slots) {
  static constexpr std::string_view kDot = ".          ";
  static constexpr std::string_view kDotDot = "..         ";
  if (slots.size() < 2 * kSlotSize || !isDirectoryClass(slots[kAttributesOffset]) ||
      !isDirectoryClass(slots[kSlotSize + kAttributesOffset])) {
    return false;
  }
  return std::equal(kDot.begin(), kDot.end(), slots.begin()) &&
         std::equal(kDotDot.begin(), kDotDot.end(), slots.begin() + kSlotSize);
}

void collectDotSlots(Bytes bytes, std::uint64_t start, std::uint32_t maxCluster,
                     std::vector<DotSlot> &dots) {
  for (std::size_t at = 0; at + 2 * kSlotSize <= bytes.size() && dots.size() < kMaxDotSlots;
       at += kSectorSize) {
    if (bytes[at] != '.' || !isDotPair(bytes.subspan(at))) {
      continue;
    }
    const std::uint32_t c = entryFromSlot(bytes.subspan(at, kSlotSize)).firstCluster();
    if (c >= 2 && c <= maxCluster) {
      dots.push_back(DotSlot{start + at, c});
    }
  }
}

std::optional<InferredLayout> layoutForClusterSize(std::span<const DotSlot> dots,
                                                   std::uint32_t clusterSize) {
  std::map<std::uint64_t, std::size_t> votes;
  for (const DotSlot &d : dots) {
    const std::uint64_t before = std::uint64_t{d.cluster - 2} * clusterSize;
    if (d.position >= before) {
      ++votes[d.position - before];
    }
  }
  if (votes.empty()) {
    return std::nullopt;
  }
  const auto best = std::max_element(
      votes.begin(), votes.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
  return InferredLayout{clusterSize, best->first, best->second};
}

std::optional<InferredLayout> inferLayout(std::span<const DotSlot> dots) {
  std::optional<InferredLayout> best;
  for (std::uint32_t size = kMinClusterSize; size <= kMaxClusterSize; size *= 2) {
    const std::optional<InferredLayout> layout = layoutForClusterSize(dots, size);
    // Two folders agree on one cluster size only; a single "." slot fits every size.
    if (layout && layout->folders >= 2 && (!best || layout->folders > best->folders)) {
      best = layout;
    }
  }
  return best;
}

std::string evidenceText(std::uint32_t value, std::size_t folders) {
  return format("%u (from %zu folders)", value, folders);
}

std::optional<std::string> advancedStartText(const std::vector<std::uint64_t> &tables,
                                             const std::optional<InferredLayout> &layout) {
  if (tables.empty() && !layout) {
    return std::nullopt;
  }
  std::string what;
  if (!tables.empty()) {
    what = format("table found at sector %llu",
                  static_cast<unsigned long long>(tables.front() / kSectorSize));
  }
  if (layout) {
    what += format("%s%u sectors per cluster inferred", what.empty() ? "" : ", ",
                   layout->sectorsPerCluster());
  }
  return what;
}

std::uint32_t FatVolume::dotClusterBound() const {
  const std::uint64_t sectors = readableBytes() / kSectorSize;
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(sectors + 1, 2, isFat32() ? 0x0FFFFFF6 : 0xFFF6));
}

std::optional<InferredLayout> FatVolume::quickLayout() {
  std::vector<DotSlot> dots;
  const std::uint64_t total = std::min(readableBytes(), kQuickLookBytes);
  const std::uint32_t bound = dotClusterBound();
  std::optional<InferredLayout> layout;
  readVolumeInChunks(reader_, total, kCandidateChunkBytes, 0, control_,
                     [&](std::uint64_t start, Bytes bytes, std::uint64_t) {
                       collectDotSlots(bytes, start, bound, dots);
                       layout = inferLayout(dots);
                       return !layout || layout->folders < kQuickLookFolders;
                     });
  return layout;
}

std::optional<std::string> FatVolume::advancedModeHint() {
  // The table is looked for where it lies: near the volume's start.
  const std::uint64_t size = volumeSize;
  volumeSize = std::min(readableBytes(), kQuickLookBytes);
  const std::vector<std::uint64_t> saved = fatCandidates;
  const std::vector<std::uint64_t> tables = findFatCandidates(1);
  fatCandidates = saved;
  volumeSize = size;
  const std::optional<InferredLayout> layout = quickLayout();
  return advancedStartText(tables, layout);
}

std::pair<std::uint64_t, std::uint64_t> FatVolume::fixedRootPlace() const {
  const std::uint64_t dataStart = geometry.dataStart;
  if (bootGeometry && bootGeometry->clusterSize == geometry.clusterSize) {
    return {bootGeometry->rootOffset, bootGeometry->rootSize};
  }
  // Two copies of the table found one after the other: the root fills what lies between the
  // second one's end and the data area.
  if (fatCandidates.size() >= 2) {
    const std::uint64_t tableBytes = fatCandidates[1] - fatCandidates[0];
    const std::uint64_t tablesEnd = fatCandidates[1] + tableBytes;
    if (tablesEnd < dataStart && dataStart - tablesEnd <= kMaxDirectoryBytes &&
        (dataStart - tablesEnd) % kSlotSize == 0) {
      return {tablesEnd, dataStart - tablesEnd};
    }
  }
  // Else the usual 512 entries, reaching down to the entries found just before the data area
  // (after the last table found), but only when every sector in between is free or holds
  // nothing but directory entries: one slot of table bytes that passes for an entry must not
  // make the table a root folder.
  std::uint64_t rootStart = dataStart >= kAssumedRootBytes ? dataStart - kAssumedRootBytes : 0;
  const std::uint64_t floor =
      fatCandidates.empty() ? 0 : fatCandidates.back() + kSectorSize; // past the table's start
  const std::uint64_t lowest = dataStart > kMaxDirectoryBytes ? dataStart - kMaxDirectoryBytes : 0;
  const auto found = std::find_if(entryPositions.begin(), entryPositions.end(), [&](auto p) {
    return p >= std::max(floor, lowest) && p < rootStart;
  });
  if (found == entryPositions.end()) {
    return {rootStart, dataStart - rootStart};
  }
  const std::uint64_t from = *found / kSectorSize * kSectorSize;
  std::vector<std::uint8_t> below(static_cast<std::size_t>(rootStart - from));
  if (!reader_.readAt(from, below)) {
    return {rootStart, dataStart - rootStart};
  }
  for (std::size_t at = 0; at < below.size(); at += kSectorSize) {
    const Bytes sector = Bytes(below).subspan(at, kSectorSize);
    const bool free = std::all_of(sector.begin(), sector.end(), [](auto b) { return b == 0; });
    if (!free && !holdsOnlyEntries(sector)) {
      return {rootStart, dataStart - rootStart};
    }
  }
  return {from, dataStart - from};
}

void FatVolume::warnOnce(const std::string &text) {
  if (warned_.insert(text).second) {
    progress_.inform("warning: " + text);
  }
}

void FatVolume::checkFolderStarts() {
  std::size_t checked = 0;
  std::size_t astray = 0;
  std::array<std::uint8_t, 2 * kSlotSize> start{};
  for (std::size_t i = 2; i < entries.size() && checked < kMaxFoldersChecked; ++i) {
    const FatEntry &e = entries[i];
    const std::uint32_t c = e.firstCluster();
    // A deleted folder's cluster may hold something else by now.
    if (e.deleted != 0 || !isDirectoryClass(e.attributes) || !geometry.validCluster(c)) {
      continue;
    }
    ++checked;
    start.fill(0);
    (void)reader_.readAt(geometry.clusterOffset(c), start);
    if (!isDotPair(start) || entryFromSlot(Bytes(start).first(kSlotSize)).firstCluster() != c) {
      ++astray;
    }
  }
  if (astray != 0 && astray * 2 >= checked) {
    warnOnce(format("%zu of the %zu folders found do not start where %u sectors per cluster put "
                    "them: the files read may be wrong",
                    astray, checked, static_cast<unsigned>(geometry.clusterSize / kSectorSize)));
  }
}

} // namespace quillon::fat
