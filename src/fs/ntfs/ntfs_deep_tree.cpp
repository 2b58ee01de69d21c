// The deep mode's folder tree. The scan finds records anywhere on the volume, so a record's
// table index says nothing about its number: each record's own number and sequence number (from
// its header) are matched to the parent references of the others. Copies of one record are
// listed once. Records that carry no number of their own (NTFS before 3.1) are grouped by disk
// order under ORPHAN_ENTRY, the only order they still have.
#include "fs/ntfs/ntfs.h"

#include <unordered_map>
#include <vector>

namespace quillon {
namespace {

// The root folder "." is record 5 on every NTFS volume.
constexpr std::int64_t kRootRecord = 5;
constexpr char kRootName[] = ".";

// Deep mode lists this many folders (after the first) without a number directly under
// ORPHAN_ENTRY.
constexpr std::uint64_t kDiskOrderTopFolders = 100000;

constexpr unsigned kSequenceBits = 16;
constexpr std::uint16_t kLastSequence = 0xFFFF;

// Key of one incarnation of a record: its number and its sequence number.
std::uint64_t incarnation(std::int64_t number, std::uint16_t sequence) {
  return (static_cast<std::uint64_t>(number) << kSequenceBits) | sequence;
}

// Freeing a record bumps the sequence number in its header (skipping 0), so a deleted folder
// carries one more than the references its children kept.
std::uint16_t sequenceAfterFree(std::uint16_t sequence) {
  return sequence == kLastSequence ? 1 : static_cast<std::uint16_t>(sequence + 1);
}

// Which of two copies to list: the one in use, then the one changed last, then the first on
// disk.
bool preferred(const NtfsEntry &a, const NtfsEntry &b) {
  if (a.inUse() != b.inUse()) {
    return a.inUse();
  }
  if (a.logSequence != b.logSequence) {
    return a.logSequence > b.logSequence;
  }
  return a.ownIndex < b.ownIndex;
}

// Table index of the entry listed for each incarnation, and of the best folder of each record
// number.
using Incarnations = std::unordered_map<std::uint64_t, std::size_t>;
using FolderNumbers = std::unordered_map<std::int64_t, std::size_t>;

// One entry per incarnation: copies of the same record (the $MFTMirr holds the first four
// records again, and a stale copy may survive elsewhere) are listed once, the others are marked
// duplicate. Named entries without a number of their own are marked for disk order.
Incarnations listIncarnations(std::vector<NtfsEntry> &entries, std::size_t n) {
  Incarnations listed;
  for (std::size_t i = 1; i < n; ++i) {
    NtfsEntry &e = entries[i];
    e.duplicate = false;
    e.orphan = 0;
    if (!e.hasName) {
      continue;
    }
    if (e.recordNumber < 0) {
      e.orphan = 1; // placed by disk order, not under its parent
      continue;
    }
    const auto [it, first] = listed.try_emplace(incarnation(e.recordNumber, e.sequence), i);
    if (!first) {
      NtfsEntry &kept = entries[it->second];
      if (preferred(e, kept)) {
        kept.duplicate = true;
        it->second = i;
      } else {
        e.duplicate = true;
      }
    }
  }
  return listed;
}

// The best folder of each record number, for references that give no sequence number.
FolderNumbers bestFolderOfNumber(const std::vector<NtfsEntry> &entries,
                                 const Incarnations &listed) {
  FolderNumbers folderOfNumber;
  for (const auto &[key, i] : listed) {
    const NtfsEntry &e = entries[i];
    if (!e.isFolder()) {
      continue;
    }
    const auto [it, first] = folderOfNumber.try_emplace(e.recordNumber, i);
    if (!first && preferred(e, entries[it->second])) {
      it->second = i;
    }
  }
  return folderOfNumber;
}

// Table index of the root folder, or n when none was found.
std::int64_t findRoot(const std::vector<NtfsEntry> &entries, const Incarnations &listed,
                      std::size_t n) {
  const auto tableSize = static_cast<std::int64_t>(n);
  std::int64_t root = tableSize;
  for (const auto &[key, i] : listed) {
    const NtfsEntry &e = entries[i];
    if (e.isFolder() && e.recordNumber == kRootRecord && e.name == kRootName &&
        (root >= tableSize || preferred(e, entries[static_cast<std::size_t>(root)]))) {
      root = static_cast<std::int64_t>(i);
    }
  }
  if (root >= tableSize) {
    // Records without their own number (NTFS before 3.1) still name the root.
    for (std::size_t i = 1; i < n; ++i) {
      if (entries[i].hasName && entries[i].recordNumber < 0 && entries[i].name == kRootName) {
        root = static_cast<std::int64_t>(i);
        break;
      }
    }
  }
  return root;
}

// The folder a reference names: the folder found with that number and sequence number, or,
// deleted, with the sequence number its freeing gave it. A reused record is another file, so
// the entry's own parent counts as not found (-1).
std::int64_t folderOf(const std::vector<NtfsEntry> &entries, const Incarnations &listed,
                      const FolderNumbers &folderOfNumber, std::int64_t number,
                      std::uint16_t sequence) {
  if (number < 0) {
    return -1;
  }
  if (sequence == 0) { // no sequence to check
    const auto it = folderOfNumber.find(number);
    return it == folderOfNumber.end() ? -1 : static_cast<std::int64_t>(it->second);
  }
  if (const auto it = listed.find(incarnation(number, sequence));
      it != listed.end() && entries[it->second].isFolder()) {
    return static_cast<std::int64_t>(it->second);
  }
  if (const auto it = listed.find(incarnation(number, sequenceAfterFree(sequence)));
      it != listed.end() && entries[it->second].isFolder() && !entries[it->second].inUse()) {
    return static_cast<std::int64_t>(it->second);
  }
  return -1;
}

} // namespace

std::int64_t ntfs::matchFoundRecords(std::int64_t tableSize) {
  const auto n = static_cast<std::size_t>(tableSize);
  const Incarnations listed = listIncarnations(entries, n);
  const FolderNumbers folderOfNumber = bestFolderOfNumber(entries, listed);
  const std::int64_t root = findRoot(entries, listed, n);
  for (std::size_t i = 1; i < n; ++i) {
    NtfsEntry &e = entries[i];
    if (placedByReference(e)) {
      e.parent = folderOf(entries, listed, folderOfNumber, e.parent, e.parentSequence);
    }
  }
  return root;
}

void ntfs::placeByDiskOrder(std::vector<Placement> &placements) const {
  // Without a number the record cannot be matched to its parent: files go into the folder
  // found last before them, folders in front of ORPHAN_ENTRY (so it lists them newest first).
  const auto orphans = static_cast<std::size_t>(orphanIndex);
  std::size_t current = orphans;
  std::uint64_t topFolders = 0;
  for (std::size_t i = 1; i < orphans && i < placements.size(); ++i) {
    const NtfsEntry &e = entries[i];
    if (static_cast<std::int64_t>(i) == rootIndex || !e.hasName || e.duplicate ||
        e.recordNumber >= 0) {
      continue;
    }
    if (e.isFolder() && topFolders <= kDiskOrderTopFolders) {
      placements[i] = Placement::inFront(orphans);
      current = i;
      ++topFolders;
    } else {
      placements[i] = Placement::inFront(current);
    }
  }
}

} // namespace quillon
