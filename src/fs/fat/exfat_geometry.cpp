// Fat64Class: the exFAT layout from the volume itself. exFAT folders have no "." entry, but each
// one's DataLength is a whole number of clusters and its first cluster starts with an entry set;
// the up-case table's entry and data place the cluster heap for each cluster size. A bounded
// look serves the candidate list and the standard mode's hint.
#include "fs/fat/exfat.h"

#include "core/progress.h"
#include "core/text_format.h"
#include "fs/fat/fat_candidates.h"

#include <algorithm>
#include <bit>

namespace quillon {

namespace {

// The bounded look: this much of the volume at most.
constexpr std::uint64_t kQuickLookBytes = 128ULL << 20;
constexpr unsigned kMaxShift = 16;

} // namespace

std::optional<fat::InferredLayout> Fat64Class::inferLayoutFromFolders() const {
  std::optional<fat::InferredLayout> best;
  std::size_t bestPlaced = 0;
  for (unsigned shift = 0; shift <= kMaxShift; ++shift) {
    const std::uint64_t size = std::uint64_t{kSectorSize} << shift;
    std::size_t sized = 0;
    std::size_t fitting = 0;
    for (const FolderSet &f : folderSets_) {
      if (f.dataLength != 0) {
        ++sized;
        fitting += f.dataLength % size == 0 ? 1 : 0;
      }
    }
    // Nine folders in ten must be whole clusters long (a damaged set may say anything).
    if (sized == 0 || fitting * 10 < sized * 9) {
      continue;
    }
    // The heap that puts the most folders' first clusters where a set was found.
    std::uint64_t heap = 0;
    std::size_t placed = 0;
    for (const std::uint64_t h : heapOffsetsFor(size)) {
      // Many heaps and folders on a hostile volume make this long: a stop ends it.
      if (control_.stopRequested()) {
        return best;
      }
      std::size_t n = 0;
      for (const FolderSet &f : folderSets_) {
        n += f.firstCluster >= 2 && std::binary_search(entryPositions.begin(), entryPositions.end(),
                                                       h + (f.firstCluster - 2ULL) * size)
                 ? 1
                 : 0;
      }
      if (n > placed) {
        placed = n;
        heap = h;
      }
    }
    // More folders placed wins; else (no heap known) the largest size all lengths allow.
    if (!best || placed > bestPlaced || (placed == bestPlaced && bestPlaced == 0)) {
      best = fat::InferredLayout{static_cast<std::uint32_t>(size), heap,
                                 placed != 0 ? placed : fitting};
      bestPlaced = placed;
    }
  }
  return best;
}

std::optional<fat::InferredLayout> Fat64Class::quickLayout() {
  const unsigned shift = sectorsPerClusterShift;
  const std::vector<std::uint64_t> heaps = heapCandidates;
  scanLimit_ = kQuickLookBytes;
  setAdvancedGeometry(0);
  scanForEntries();
  scanLimit_ = ~std::uint64_t{0};
  const std::optional<fat::InferredLayout> layout = inferredLayout;
  if (layout) {
    // The heaps offered follow the size the folders say.
    setAdvancedGeometry(static_cast<unsigned>(std::countr_zero(layout->sectorsPerCluster())));
    mergeHeapEvidence();
    searchedHeaps_ = heapCandidates;
  } else {
    heapCandidates = heaps; // what a guessed size would add is no evidence
  }
  setAdvancedGeometry(shift);
  return layout;
}

std::optional<std::string> Fat64Class::advancedModeHint() {
  const std::uint64_t size = volumeSize;
  volumeSize = std::min(readableBytes(), kQuickLookBytes);
  fat::SignatureSearch search;
  search.signature = Bytes(fat::kExFatTableSignature);
  search.maxCount = 1;
  const std::vector<std::uint64_t> tables =
      fat::findSignatureSectors(reader_, readableBytes(), progress_, control_, search);
  volumeSize = size;
  const std::vector<std::uint64_t> heaps = searchedHeaps_;
  const std::optional<fat::InferredLayout> layout = quickLayout();
  searchedHeaps_ = heaps;
  return fat::advancedStartText(tables, layout);
}

void Fat64Class::warnOnce(const std::string &text) {
  if (warned_.insert(text).second) {
    progress_.inform("warning: " + text);
  }
}

} // namespace quillon
