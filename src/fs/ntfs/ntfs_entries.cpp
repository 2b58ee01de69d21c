// NTFS entries: parsing one MFT record into an NtfsEntry (names, parent, times, attributes,
// data size), where each entry goes in the tree (under its parent, or under ORPHAN_ENTRY when
// that cannot be used) for the shared linker, and the texts the list shows for an entry.
#include "fs/ntfs/ntfs.h"

#include "core/progress.h"
#include "core/text_convert.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "disk/reader.h"

namespace quillon {
namespace {

// $STANDARD_INFORMATION value.
constexpr std::size_t kSiCreated = 0;
constexpr std::size_t kSiModified = 8;
constexpr std::size_t kSiAccessed = 24;
constexpr std::size_t kSiMinimum = 32;

// $FILE_NAME value.
constexpr std::size_t kFnParent = 0;
constexpr std::size_t kFnAllocatedSize = 40;
constexpr std::size_t kFnFlags = 56;
constexpr std::size_t kFnNameLength = 64;
constexpr std::size_t kFnNamespace = 65;
constexpr std::size_t kFnName = 66;

constexpr std::uint32_t kFnDirectory = 0x10000000;
constexpr std::uint8_t kDosNamespace = 2;
constexpr unsigned kReferenceSequenceShift = 48;

// How often linking moves the progress position.
constexpr std::size_t kLinkProgressEvery = 1024;

std::int64_t parentIndex(std::uint64_t reference) {
  std::uint64_t number = reference & ntfs_record::kReferenceMask;
  if ((number & (1ULL << 47)) != 0) {
    number |= ~ntfs_record::kReferenceMask; // a parent number with bit 47 set reads as negative
  }
  return static_cast<std::int64_t>(number);
}

// What the $FILE_NAME attributes of one record have given so far.
struct FileNameState {
  bool parentTaken = false;
  int nameRank = -1; // 0: a DOS name is held, 1: a long name is held
};

// $STANDARD_INFORMATION: the file's times.
void readStandardInformation(Bytes bytes, const ntfs_record::Attribute &a, NtfsEntry &entry) {
  if (!a.nonResident && a.valueLength >= kSiMinimum) {
    entry.created = le64(bytes, a.valueOffset + kSiCreated);
    entry.modified = le64(bytes, a.valueOffset + kSiModified);
    entry.accessed = le64(bytes, a.valueOffset + kSiAccessed);
  }
}

// $FILE_NAME: the folder flag, the name with its size and attributes, and the parent (from the
// first such attribute).
void readFileName(Bytes bytes, const ntfs_record::Attribute &a, NtfsEntry &entry,
                  FileNameState &state) {
  if (a.nonResident || a.valueLength < kFnName) {
    return;
  }
  const Bytes value = bytes.subspan(a.valueOffset, a.valueLength);
  const std::uint32_t flags = le32(value, kFnFlags);
  if ((flags & kFnDirectory) != 0) {
    entry.kind = 'D';
  }
  const std::size_t length = u8(value, kFnNameLength);
  if (length == 0 || kFnName + 2 * length > value.size()) {
    return;
  }
  // A DOS 8.3 name stands in only while no long name is known; otherwise the last name wins.
  const int rank = u8(value, kFnNamespace) == kDosNamespace ? 0 : 1;
  if (rank >= state.nameRank) {
    std::string name = utf16leToUtf8(value.subspan(kFnName, 2 * length));
    if (!name.empty()) {
      entry.name = std::move(name);
      entry.hasName = true;
      entry.nameSpace = u8(value, kFnNamespace);
      entry.size = le64(value, kFnAllocatedSize);
      entry.fileAttributes = flags;
      state.nameRank = rank;
    }
  }
  if (!state.parentTaken) {
    const std::uint64_t reference = le64(value, kFnParent);
    entry.parent = parentIndex(reference);
    entry.parentSequence = static_cast<std::uint16_t>(reference >> kReferenceSequenceShift);
    state.parentTaken = true;
  }
}

// $DATA: the unnamed stream's size sits in its resident value or its first (VCN 0) extent.
void readUnnamedDataSize(const ntfs_record::Attribute &a, NtfsEntry &entry, bool &dataTaken) {
  if (dataTaken || a.named() || (a.nonResident && a.firstVcn != 0)) {
    return;
  }
  entry.dataSize = a.nonResident ? a.realSize : a.valueLength;
  entry.hasData = true;
  dataTaken = true;
}

} // namespace

void ntfs::parseInto(std::span<std::uint8_t> record, NtfsEntry &entry) {
  for (std::size_t i = 0; i < entry.signature.size(); ++i) {
    entry.signature[i] = static_cast<char>(u8(record, i));
  }
  if (!ntfs_record::hasFileSignature(record)) {
    return;
  }
  (void)ntfs_record::applyFixup(record);
  const Bytes bytes = record;
  entry.recordFlags = le16(bytes, ntfs_record::kRecordFlagsOffset);
  entry.sequence = le16(bytes, ntfs_record::kSequenceOffset);
  entry.logSequence = le64(bytes, ntfs_record::kLogSequenceOffset);
  if (const std::optional<std::uint32_t> number = ntfs_record::ownRecordNumber(bytes)) {
    entry.recordNumber = *number;
  }
  const std::uint64_t base =
      le64(bytes, ntfs_record::kBaseRecordOffset) & ntfs_record::kReferenceMask;

  FileNameState names;
  bool dataTaken = false;
  for (const ntfs_record::Attribute &a : ntfs_record::attributes(bytes)) {
    switch (a.type) {
    case ntfs_record::kStandardInformation:
      readStandardInformation(bytes, a, entry);
      break;
    case ntfs_record::kAttributeList:
      entry.hasAttributeList = true;
      break;
    case ntfs_record::kFileName:
      readFileName(bytes, a, entry, names);
      break;
    case ntfs_record::kData:
      readUnnamedDataSize(a, entry, dataTaken);
      break;
    default:
      break;
    }
  }
  if (base != 0) {
    extensionRecords_.emplace_back(entry.ownIndex, base);
  }
}

void ntfs::mergeExtensionRecords() {
  // When a record's attributes outgrow it, some move to extension records, found through the
  // base record's attribute list. A $FILE_NAME or the data's first extent may be among them;
  // they belong to the base record, and the extension record is no file of its own.
  const std::uint64_t n = entries.size();
  for (const auto &[index, base] : extensionRecords_) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= n || base >= n ||
        base == static_cast<std::uint64_t>(index)) {
      continue;
    }
    NtfsEntry &extension = entries[static_cast<std::size_t>(index)];
    NtfsEntry &owner = entries[static_cast<std::size_t>(base)];
    if (!owner.isRecord() || !owner.hasAttributeList) {
      continue; // a stale extension of a record that was reused since
    }
    if (extension.hasName) {
      const bool longer = extension.nameSpace != kDosNamespace;
      if (!owner.hasName) {
        owner.parent = extension.parent;
        owner.parentSequence = extension.parentSequence;
      }
      if (!owner.hasName || (owner.nameSpace == kDosNamespace && longer)) {
        owner.name = std::move(extension.name);
        owner.hasName = true;
        owner.nameSpace = extension.nameSpace;
        owner.size = extension.size;
        owner.fileAttributes = extension.fileAttributes;
      }
      if (extension.isFolder()) {
        owner.kind = 'D';
      }
      extension.name.clear();
      extension.hasName = false;
    }
    if (extension.hasData && !owner.hasData) {
      owner.dataSize = extension.dataSize;
      owner.hasData = true;
    }
  }
  extensionRecords_.clear();
}

bool ntfs::parseRecord(std::uint64_t recordOffset, std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= entries.size()) {
    return false;
  }
  std::vector<std::uint8_t> record(recordSize);
  const bool read = reader_.readAt(recordOffset, record);
  NtfsEntry &old = entries[static_cast<std::size_t>(index)];
  NtfsEntry fresh;
  fresh.recordOffset = recordOffset;
  fresh.ownIndex = index;
  fresh.orphan = old.orphan;
  parseInto(record, fresh);
  old = std::move(fresh);
  return read;
}

bool ntfs::placedByReference(const NtfsEntry &entry) const {
  // Deep mode cannot match a record without its own number to the references naming it, and
  // lists a duplicate through the copy it duplicates.
  return entry.hasName && (mode != NtfsMode::Deep || (entry.recordNumber >= 0 && !entry.duplicate));
}

Placement ntfs::placementOf(std::size_t i, std::size_t tableSize) const {
  const NtfsEntry &e = entries[i];
  if (static_cast<std::int64_t>(i) == rootIndex || !placedByReference(e)) {
    return Placement::none();
  }
  // The parent must be a named folder of the table (record 0, the MFT itself, never is).
  const std::int64_t p = e.parent;
  const bool usable = p > 0 && static_cast<std::uint64_t>(p) < tableSize &&
                      entries[static_cast<std::size_t>(p)].hasName &&
                      entries[static_cast<std::size_t>(p)].isFolder();
  return usable ? Placement::childOf(static_cast<std::size_t>(p))
                : Placement::inFront(static_cast<std::size_t>(orphanIndex));
}

void ntfs::linkEntries(std::int64_t tableSize) {
  const std::size_t n = entries.size(); // the table, then ORPHAN_ENTRY
  const auto table = static_cast<std::size_t>(tableSize);
  const auto orphans = static_cast<std::size_t>(orphanIndex);
  // Record 0 describes the MFT itself: it is not listed.
  std::vector<Placement> placements(n);
  if (runsKnown || mode == NtfsMode::Deep) {
    for (std::size_t i = 1; i < table; ++i) {
      placements[i] = placementOf(i, table);
    }
    if (mode == NtfsMode::Deep) {
      placeByDiskOrder(placements);
    }
  }
  if (rootIndex < tableSize) {
    placements[orphans] = Placement::childOf(static_cast<std::size_t>(rootIndex)); // last child
  }
  progress_.setRange(0, n);
  LinkRules rules;
  rules.orphanFolder = orphans;
  rules.visit = [this](std::size_t k) {
    if (k % kLinkProgressEvery == 0) {
      progress_.setPosition(k);
    }
    return true;
  };
  const LinkedTree tree = linkTree(placements, rules);
  for (std::size_t i = 0; i < n; ++i) {
    NtfsEntry &e = entries[i];
    e.firstChild = tree.links[i].firstChild;
    e.nextSibling = tree.links[i].nextSibling;
    const Placement &p = placements[i];
    if (tree.cut[i] || (p.kind == Placement::Kind::Front && p.folder == orphans)) {
      e.orphan = 1;
      e.parent = orphanIndex;
    } else if (p.kind == Placement::Kind::Front) {
      e.parent = static_cast<std::int64_t>(p.folder);
    }
  }
  progress_.setPosition(n);
}

void ntfs::finishEntryTable() {
  if (runsKnown && !entriesParsed_ && !control_.stopRequested()) {
    // Entries appended without being parsed: parse them now, in table order.
    progress_.setRange(0, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!control_.checkpoint()) {
        break;
      }
      setParseStatus(i);
      (void)parseRecord(entries[i].recordOffset, static_cast<std::int64_t>(i));
    }
    mergeExtensionRecords();
  }
  entriesParsed_ = true;

  const auto tableSize = static_cast<std::int64_t>(entries.size());
  rootIndex = tableSize + 1; // past ORPHAN_ENTRY: no root
  if (mode == NtfsMode::Deep) {
    if (const std::int64_t root = matchFoundRecords(tableSize); root < tableSize) {
      rootIndex = root;
    }
  } else {
    for (std::int64_t i = 0; i < tableSize; ++i) {
      const NtfsEntry &e = entries[static_cast<std::size_t>(i)];
      if (e.hasName && e.name == ".") {
        rootIndex = i;
        break;
      }
    }
  }
  NtfsEntry &orphans = entries.emplace_back();
  orphans.signature = {'F', 'I', 'L', 'E'};
  orphans.name = kOrphanEntryName;
  orphans.hasName = true;
  orphans.kind = 'D';
  orphans.ownIndex = tableSize;
  orphans.recordFlags = 1; // shown even without a root, and never as deleted
  orphanIndex = tableSize;
  if (rootIndex < tableSize) {
    orphans.parent = rootIndex;
  } else {
    rootIndex = static_cast<std::int64_t>(entries.size());
  }
  linkEntries(tableSize);
}

std::vector<std::int64_t> ntfs::children(std::int64_t folder) const {
  if (folder < 0) {
    return {};
  }
  return tableChildren(entries, static_cast<std::size_t>(folder));
}

std::string ntfs::attributeLetters(const NtfsEntry &entry) {
  std::string attributes;
  const std::uint32_t flags = entry.fileAttributes;
  for (const auto &[bit, letter] : {std::pair<std::uint32_t, const char *>{0x1, "-R"},
                                    {0x2, "-H"},
                                    {0x200, "-S"},
                                    {0x20, "-A"},
                                    {0x800, "-C"},
                                    {0x4000, "-E"}}) {
    if ((flags & bit) != 0) {
      attributes += letter;
    }
  }
  return attributes;
}

} // namespace quillon
