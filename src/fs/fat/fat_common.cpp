// FAT16/FAT32 shared code: slot parsing and names, texts, geometry, the cached allocation
// table and chain rule, the directory walk and linking. fat_data.cpp describes and saves a
// file's data.
#include "fs/fat/fat_common.h"

#include "fs/common/boot_copies.h"

#include "core/progress.h"
#include "core/text_convert.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "disk/reader.h"
#include "volumes/boot_sector.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace quillon::fat {

namespace {

// Directory slot fields.
constexpr std::size_t kAttributesOffset = 11;
// Byte 12 of a short slot holds case flags: 0x08 shows the base name in lower case, 0x10 the
// extension.
constexpr std::size_t kCaseFlagsOffset = 12;
constexpr std::size_t kCreateTenthsOffset = 13;
constexpr std::size_t kCreateTimeOffset = 14;
constexpr std::size_t kCreateDateOffset = 16;
constexpr std::size_t kAccessDateOffset = 18;
constexpr std::size_t kClusterHighOffset = 20;
constexpr std::size_t kWriteTimeOffset = 22;
constexpr std::size_t kWriteDateOffset = 24;
constexpr std::size_t kClusterLowOffset = 26;
constexpr std::size_t kFileSizeOffset = 28;
// In a long-name slot, byte 13 holds the checksum of the short name it belongs to; in a short slot
// the same byte holds the creation tenths.
constexpr std::size_t kLongNameChecksumOffset = 13;
constexpr std::uint8_t kLowerBase = 0x08;
constexpr std::uint8_t kLowerExtension = 0x10;

// Boot sector fields.
constexpr std::size_t kBytesPerSectorOffset = 11;
constexpr std::size_t kSectorsPerClusterOffset = 13;
constexpr std::size_t kReservedSectorsOffset = 14;
constexpr std::size_t kTableCountOffset = 16;
constexpr std::size_t kRootEntriesOffset = 17;
constexpr std::size_t kTotalSectors16Offset = 19;
constexpr std::size_t kTableSectors16Offset = 22;
constexpr std::size_t kTotalSectors32Offset = 32;
// Sector number of the FAT32 backup boot sector, read when sector 0 does not parse.
constexpr std::uint64_t kFat32BackupBootSector = 6;
constexpr std::size_t kTableSectors32Offset = 36;
constexpr std::size_t kRootClusterOffset = 44;

// Highest cluster number a 28-bit FAT32 entry can name below the bad and end marks.
constexpr std::uint32_t kFat32MaxCluster = 0x0FFFFFF6;

// Computes the short-name checksum. The sum is rotated right one bit and the next of the 11 name
// bytes is added, modulo 256; for example, a sum of 0x01 becomes 0x80 plus the next byte. Passing
// the first byte separately lets a deleted slot, whose first byte holds the deleted mark, be
// tested against each possible original first byte.
std::uint8_t checksumWithFirst(Bytes slot, std::uint8_t first) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    const std::uint8_t b = i == 0 ? first : u8(slot, i);
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
  }
  return sum;
}

// Volume offset of the slot at offset in a folder read cluster by cluster (unit bytes each);
// all ones when the folder's clusters do not reach it.
std::uint64_t slotPosition(const FolderBytes &folder, std::size_t offset, std::uint64_t unit) {
  // The folder's bytes are its clusters back to back. So offset / unit picks the cluster and
  // offset % unit the place inside it. With a unit of 4096, offset 4128 maps to clusterOffsets[1]
  // + 32.
  const std::size_t cluster = offset / unit;
  return cluster < folder.clusterOffsets.size() ? folder.clusterOffsets[cluster] + offset % unit
                                                : ~std::uint64_t{0};
}

// Adds the volume offsets of the long-name slots in [from, next) of a folder to claims.
void claimLongNameSlots(std::set<std::uint64_t> &claims, const FolderBytes &folder,
                        std::size_t from, std::size_t next, std::uint64_t unit) {
  // walkFolders passes only the slots after the first, which it has claimed itself. Slots past the
  // folder's clusters are skipped.
  for (std::size_t at = from; at < next; at += kSlotSize) {
    const std::size_t k = at / unit;
    if (k < folder.clusterOffsets.size()) {
      claims.insert(folder.clusterOffsets[k] + at % unit);
    }
  }
}

} // namespace

// DOS dates pack the day in bits 0-4, the month in bits 5-8 and years since 1980 in bits 9-15.
// Times pack hours in bits 11-15, minutes in bits 5-10 and halved seconds in bits 0-4. std::tm
// counts months from 0 and years from 1900, hence the -1 and +80. Example: time 0x6C0F gives
// 13:32:30. A month field of 0 yields tm_mon -1, which dosToUnix rejects.
std::tm dosFields(std::uint16_t date, std::uint16_t time) {
  std::tm t{};
  t.tm_mday = date & 0x1F;
  t.tm_mon = ((date >> 5) & 0x0F) - 1;
  t.tm_year = (date >> 9) + 80;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 0x3F;
  t.tm_sec = (time & 0x1F) * 2;
  return t;
}

// Values 0x10 to 0x16 (the directory bit with read-only, hidden or system bits, but not 0x17) and
// 0x30 (directory plus archive) count as folders. Any other value, 0x17 or 0x32 for instance, does
// not.
bool isDirectoryClass(std::uint8_t attributes) {
  return (attributes >= 0x10 && attributes <= 0x16) || attributes == 0x30;
}

// Reads only the fixed little-endian fields. The name and the deleted state are set afterwards by
// nameEntry, which also needs the long name.
FatEntry entryFromSlot(Bytes slot) {
  FatEntry e;
  e.attributes = u8(slot, kAttributesOffset);
  e.createTimeTenths = u8(slot, kCreateTenthsOffset);
  e.createTime = le16(slot, kCreateTimeOffset);
  e.createDate = le16(slot, kCreateDateOffset);
  e.accessDate = le16(slot, kAccessDateOffset);
  e.firstClusterHigh = le16(slot, kClusterHighOffset);
  e.writeTime = le16(slot, kWriteTimeOffset);
  e.writeDate = le16(slot, kWriteDateOffset);
  e.firstClusterLow = le16(slot, kClusterLowOffset);
  e.fileSize = le32(slot, kFileSizeOffset);
  return e;
}

// Builds an 8.3 name. A deleted mark in byte 0 shows as '_', and a first byte of 0x05 as 0xE5. The
// case flags lower the base and the extension separately. Trailing spaces are trimmed, and the dot
// is added only when there is an extension. Example: "README  TXT" with flags 0x18 becomes
// "readme.txt". The bytes are read as Windows-1252.
std::string shortName(Bytes slot) {
  std::string base;
  std::string extension;
  const std::uint8_t flags = u8(slot, kCaseFlagsOffset);
  for (std::size_t i = 0; i < 11; ++i) {
    auto c = static_cast<char>(u8(slot, i));
    if (i == 0 && u8(slot, 0) == kDeletedMark) {
      c = '_';
    } else if (i == 0 && u8(slot, 0) == 0x05) {
      c = static_cast<char>(0xE5);
    }
    const bool lower = (i < 8 ? (flags & kLowerBase) : (flags & kLowerExtension)) != 0;
    if (lower && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    (i < 8 ? base : extension).push_back(c);
  }
  while (!base.empty() && base.back() == ' ') {
    base.pop_back();
  }
  while (!extension.empty() && extension.back() == ' ') {
    extension.pop_back();
  }
  if (!extension.empty()) {
    base += '.';
    base += extension;
  }
  return windows1252ToUtf8(base);
}

std::uint8_t shortNameChecksum(Bytes slot) { return checksumWithFirst(slot, u8(slot, 0)); }

// A live short slot must match the checksum exactly. A deleted slot lost its first byte, so all
// 256 possible first bytes are tried and any match is accepted.
bool LongName::belongsTo(Bytes shortSlot) const {
  if (u8(shortSlot, 0) != kDeletedMark) {
    return shortNameChecksum(shortSlot) == checksum;
  }
  for (unsigned first = 0; first < 256; ++first) {
    if (checksumWithFirst(shortSlot, static_cast<std::uint8_t>(first)) == checksum) {
      return true;
    }
  }
  return false;
}

// Reads consecutive long-name slots from offset while each has the long-name attributes and the
// first slot's checksum, taking at most kMaxLongNameSlots. Each slot carries up to 13 UTF-16 units
// at bytes 1, 14 and 28. A zero unit ends that slot's text, and the padding after it is not read.
// The returned offset lies just past the last slot taken, where the short slot should be.
std::pair<LongName, std::size_t> gatherLongName(Bytes dir, std::size_t offset) {
  static constexpr std::array<std::pair<std::size_t, std::size_t>, 3> kPieces{
      {{1, 5}, {14, 6}, {28, 2}}};
  LongName name;
  name.deleted = u8(dir, offset) == kDeletedMark;
  name.checksum = u8(dir, offset + kLongNameChecksumOffset);
  std::vector<std::u16string> pieces;
  while (pieces.size() < kMaxLongNameSlots && offset + kSlotSize <= dir.size()) {
    const Bytes slot = dir.subspan(offset, kSlotSize);
    if (u8(slot, kAttributesOffset) != kLongNameAttributes ||
        u8(slot, kLongNameChecksumOffset) != name.checksum) {
      break;
    }
    std::u16string piece;
    bool ended = false;
    for (const auto &[start, count] : kPieces) {
      for (std::size_t k = 0; k < count && !ended; ++k) {
        const auto unit = static_cast<char16_t>(le16(slot, start + 2 * k));
        if (unit == 0) {
          ended = true;
        } else {
          piece.push_back(unit);
        }
      }
    }
    pieces.push_back(std::move(piece));
    offset += kSlotSize;
  }
  // Slots lie on disk last part first, so the pieces are joined in reverse. Read as ["ile.txt",
  // "a_very_long_f"], they give "a_very_long_file.txt".
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    name.units += *it;
  }
  return {std::move(name), offset};
}

// A zero date or a field out of range gives no time. The fields are taken as local time, and
// tm_isdst -1 leaves daylight saving to mktime. The mktime error value also gives no time.
std::optional<std::int64_t> dosToUnix(std::uint16_t date, std::uint16_t time) {
  std::tm t = dosFields(date, time);
  if (date == 0 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour > 23 ||
      t.tm_min > 59 || t.tm_sec > 59) {
    return std::nullopt;
  }
  t.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&t);
  if (seconds == static_cast<std::time_t>(-1)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}

// Only read-only, hidden, system and archive are shown, in that order. Attributes 0x21 give
// "-R-A", and the directory and label bits add nothing.
std::string attributeLetters(const FatEntry &entry) {
  std::string letters;
  static constexpr std::array<std::pair<std::uint8_t, const char *>, 4> kBits{
      {{0x01, "-R"}, {0x02, "-H"}, {0x04, "-S"}, {0x20, "-A"}}};
  for (const auto &[bit, text] : kBits) {
    if ((entry.attributes & bit) != 0) {
      letters += text;
    }
  }
  return letters;
}

// Lays out the volume from a boot sector. The tables follow the reserved sectors. FAT32 data
// follows the tables, while FAT16 puts its fixed root there first. Example for FAT16 with 512-byte
// sectors, 4 reserved sectors, 2 tables of 200 sectors and 512 root entries: the tables start at
// 2048 and are 102400 bytes each, the root is at 206848 with 16384 bytes, and data starts at
// 223232.
std::optional<Geometry> geometryFrom(Bytes sector, bool fat32, std::uint64_t volumeBytes) {
  if (!hasValidFatBpb(sector)) {
    return std::nullopt;
  }
  Geometry g;
  g.bytesPerSector = le16(sector, kBytesPerSectorOffset);
  g.clusterSize = g.bytesPerSector * u8(sector, kSectorsPerClusterOffset);
  g.entryBytes = fat32 ? 4 : 2;
  const std::uint64_t tableSectors =
      fat32 ? le32(sector, kTableSectors32Offset) : le16(sector, kTableSectors16Offset);
  // A table of zero sectors could hold no chain, so the sector is not used.
  if (tableSectors == 0) {
    return std::nullopt;
  }
  g.tableOffset = std::uint64_t{le16(sector, kReservedSectorsOffset)} * g.bytesPerSector;
  g.tableSize = tableSectors * g.bytesPerSector;
  const std::uint64_t tablesEnd = g.tableOffset + u8(sector, kTableCountOffset) * g.tableSize;
  if (fat32) {
    g.dataStart = tablesEnd;
  } else {
    // The fixed root directory fills whole sectors.
    g.rootOffset = tablesEnd;
    const std::uint64_t rootBytes = std::uint64_t{le16(sector, kRootEntriesOffset)} * kSlotSize;
    g.rootSize = (rootBytes + g.bytesPerSector - 1) / g.bytesPerSector * g.bytesPerSector;
    g.dataStart = g.rootOffset + g.rootSize;
  }
  std::uint64_t totalSectors = le16(sector, kTotalSectors16Offset);
  if (totalSectors == 0) {
    totalSectors = le32(sector, kTotalSectors32Offset);
  }
  // When both total-sector fields are 0, the volume size passed in is used instead.
  const std::uint64_t totalBytes =
      totalSectors != 0 ? totalSectors * g.bytesPerSector : volumeBytes;
  if (totalBytes <= g.dataStart) {
    return std::nullopt;
  }
  // Clusters are numbered from 2, so n data clusters end at number n + 1. The highest is further
  // held to what the table can index and to the type's last number below the marks.
  std::uint64_t last = (totalBytes - g.dataStart) / g.clusterSize + 1;
  last = std::min<std::uint64_t>(last, g.tableSize / g.entryBytes - 1);
  last = std::min<std::uint64_t>(last, fat32 ? kFat32MaxCluster : 0xFFF6);
  // No room even for cluster 2 means no usable layout.
  if (last < 2) {
    return std::nullopt;
  }
  g.maxCluster = static_cast<std::uint32_t>(last);
  if (fat32) {
    // The top 4 bits are not part of the cluster number.
    g.rootCluster = le32(sector, kRootClusterOffset) & 0x0FFFFFFF;
    if (!g.validCluster(g.rootCluster)) {
      g.rootCluster = 2; // a damaged field: the root usually starts the data area
    }
  }
  return g;
}

// reader_ starts at the volume's first byte, so every offset in this class counts from the volume
// start.
FatVolume::FatVolume(readWriteInterface &reader, Progress &progress, WorkerControl &control,
                     VolumeRecord volume)
    : volumeSize(volume.sizeBytes()),
      reader_(reader, volume.startSector * kSectorSize, restOfDisk(reader, volume.startSector)),
      progress_(progress), control_(control), volume_(std::move(volume)) {}

// Clusters beyond maxCluster read as 0, the free value, and so does an entry that cannot be read.
// Entries come through table_, placed by the current geometry. For FAT32 only the low 28 bits are
// kept.
std::uint32_t FatVolume::tableValue(std::uint32_t c) {
  if (c > geometry.maxCluster) {
    return 0;
  }
  const TablePlace place{geometry.tableOffset, geometry.tableSize, geometry.entryBytes};
  const std::uint32_t value = table_.entry(reader_, place, c).value_or(0);
  return geometry.entryBytes == 2 ? value : value & 0x0FFFFFFF;
}

std::optional<std::uint32_t> FatVolume::nextCluster(std::uint32_t c) {
  // With driveFormatted set, the table is not used, so no cluster has a successor here.
  if (driveFormatted || !geometry.validCluster(c)) {
    return std::nullopt;
  }
  const std::uint32_t v = tableValue(c);
  // Bad-cluster and end marks (0xFFF7..0xFFFF, 0x0FFFFFF7..0x0FFFFFFF) lie beyond maxCluster,
  // as do free (0) and reserved (1) values below 2.
  if (!geometry.validCluster(v)) {
    return std::nullopt;
  }
  return v;
}

// Follows the table from first until an end mark, an invalid number, maxClusters, or a cluster
// seen before. A loop 5 → 7 → 5 gives {5, 7}.
std::vector<std::uint32_t> FatVolume::chain(std::uint32_t first, std::size_t maxClusters) {
  std::vector<std::uint32_t> clusters;
  std::set<std::uint32_t> seen;
  std::optional<std::uint32_t> c = first;
  while (c && clusters.size() < maxClusters && geometry.validCluster(*c) &&
         seen.insert(*c).second) {
    clusters.push_back(*c);
    c = nextCluster(*c);
  }
  return clusters;
}

void FatVolume::linkChildren() {
  const std::size_t n = entries.size();
  progress_.setRange(0, 1000);
  std::uint64_t shown = 0;
  linkIndexedTable(entries, [&](std::size_t i) {
    // Progress is the per mille of entries linked, and it is set only when that value changes.
    const std::uint64_t position = static_cast<std::uint64_t>(i) * 1000 / n;
    if (position != shown) {
      progress_.setPosition(position);
      shown = position;
    }
    return true;
  });
  progress_.setPosition(1000);
}

// Reads a folder's chain into one buffer and records each cluster's volume offset for
// slotPosition. It stops at maxClusters, an invalid cluster, kMaxDirectoryBytes, a cluster past
// volumeLimit, or a cluster already in visitedDirClusters_. That set outlives the call, so a
// cluster is read as folder contents at most once until it is cleared; a looped or shared chain is
// not walked again.
FolderBytes FatVolume::readFolder(std::uint32_t first, std::size_t maxClusters) {
  FolderBytes folder;
  std::optional<std::uint32_t> c = first;
  while (c && folder.clusterOffsets.size() < maxClusters && geometry.validCluster(*c) &&
         folder.data.size() < kMaxDirectoryBytes && geometry.clusterOffset(*c) < volumeLimit() &&
         visitedDirClusters_.insert(*c).second) {
    const std::size_t at = folder.data.size();
    folder.data.resize(at + geometry.clusterSize);
    folder.clusterOffsets.push_back(geometry.clusterOffset(*c));
    (void)reader_.readAt(geometry.clusterOffset(*c),
                         std::span(folder.data.data() + at, geometry.clusterSize));
    c = nextCluster(*c);
  }
  return folder;
}

// Reads sector 0 and parses it only when its kind matches fat32. A FAT32 volume whose sector 0
// fails falls back to the copy at sector 6, and that use is noted through progress_. On success,
// geometry and bootGeometry both take the result, and the sector that was used is returned.
std::optional<std::array<std::uint8_t, 512>> FatVolume::readBootSectorAs(bool fat32) {
  std::array<std::uint8_t, 512> sector{};
  (void)reader_.readAt(0, sector);
  std::optional<Geometry> g;
  if (isFat32BootSector(sector) == fat32) {
    g = geometryFrom(sector, fat32, volumeSize);
  }
  // FAT32 keeps a copy of its boot sector at sector 6 (where mkfs.fat and Windows put it; the
  // field that names the place lies in the damaged sector itself).
  if (!g && fat32) {
    std::array<std::uint8_t, 512> backup{};
    if (reader_.readAt(kFat32BackupBootSector * 512, backup) && isFat32BootSector(backup)) {
      g = geometryFrom(backup, true, volumeSize);
      if (g) {
        sector = backup;
        noteBackupBootSector(progress_, backupNoted_);
      }
    }
  }
  if (!g) {
    return std::nullopt;
  }
  geometry = *g;
  bootGeometry = *g;
  return sector;
}

// Reads a region such as the FAT16 fixed root in one piece and records an offset every clusterSize
// bytes, so slotPosition maps its slots as in a chained folder.
FolderBytes FatVolume::readContiguous(std::uint64_t offset, std::uint64_t bytes) {
  FolderBytes folder;
  folder.data.resize(bytes);
  (void)reader_.readAt(offset, folder.data);
  for (std::uint64_t at = 0; at < bytes; at += geometry.clusterSize) {
    folder.clusterOffsets.push_back(offset + at);
  }
  return folder;
}

std::uint64_t FatVolume::volumeLimit() const {
  // The boot sector's geometry already keeps clusters inside the volume; the advanced geometry
  // is only a guess, bounded by the volume's size.
  return advancedMode && volumeSize != 0 ? volumeSize : ~std::uint64_t{0};
}

// Entry 0 is a placeholder root built from the root's first slot and named kDummyName; the root's
// slots become its children. checkDot is false because a root has no "." slot.
void FatVolume::walkTree(FolderBytes root) {
  entries.clear();
  FatEntry dummy =
      root.data.size() >= kSlotSize ? entryFromSlot(Bytes(root.data).first(kSlotSize)) : FatEntry{};
  dummy.name = kDummyName;
  entries.push_back(std::move(dummy));
  walkFolders(0, std::move(root), false);
}

// True only when the cluster has at least one used slot and every used slot passes acceptFoundSlot
// or is a label of size 0. A cluster of free slots only gives false.
bool FatVolume::holdsOnlyEntries(Bytes cluster) const {
  bool any = false;
  for (std::size_t at = 0; at + kSlotSize <= cluster.size(); at += kSlotSize) {
    const Bytes slot = cluster.subspan(at, kSlotSize);
    if (slot[0] == 0x00) {
      continue; // a free slot
    }
    // The volume label (a root folder's first slot, of no size) is an entry too.
    const bool label = slot[kAttributesOffset] == 0x08 && le32(slot, 28) == 0;
    if (!label && !acceptFoundSlot(slot, geometry.maxCluster, isFat32())) {
      return false;
    }
    any = true;
  }
  return any;
}

// Walks the folder tree depth first with an explicit stack. Each frame holds one folder's bytes
// and a read offset. A folder record pushes a frame for its contents, so that child is walked
// fully before its parent continues, and entries grow in that order. A stop request ends the walk.
// With claims_ set, each slot's volume offset is claimed so the slot is placed only once.
void FatVolume::walkFolders(std::uint32_t folderIndex, FolderBytes start, bool checkDot) {
  struct Frame {
    std::uint32_t folderIndex = 0;
    FolderBytes folder;
    std::size_t offset = 0;
    bool checkDot = false;  // the first slot must be "."
    bool liveChain = false; // a live folder read through the table of the standard mode
    std::optional<LongName> pending;
    // Folder records of this folder by first cluster, for the same-cluster merge.
    std::map<std::uint32_t, std::uint32_t> folders;
  };
  // The unit is at least one slot wide, so offset / unit never divides by zero, even when
  // clusterSize is 0.
  const std::uint64_t unit = std::max<std::uint64_t>(geometry.clusterSize, kSlotSize);
  std::vector<Frame> stack;
  stack.push_back(Frame{folderIndex, std::move(start), 0, checkDot, false, std::nullopt, {}});
  while (!stack.empty() && !control_.stopRequested()) {
    Frame &f = stack.back();
    // The folder's bytes are used up, so its frame ends.
    if (f.offset + kSlotSize > f.folder.data.size()) {
      stack.pop_back();
      continue;
    }
    const Bytes slot = Bytes(f.folder.data).subspan(f.offset, kSlotSize);
    const std::uint8_t first = slot[0];
    const std::uint8_t attributes = slot[kAttributesOffset];
    const std::size_t cluster = f.offset / unit;
    // Moves to the first slot of the next cluster in the folder's bytes.
    auto skipCluster = [&] { f.offset = (cluster + 1) * unit; };
    if (f.checkDot) {
      f.checkDot = false;
      if (first != '.') {
        // Not a folder's first cluster. A live folder whose chain the table gives lost only
        // that cluster (overwritten) when its next cluster holds directory entries: the rest of
        // its chain is still read. Otherwise (a deleted folder, a table not trusted, or an entry
        // that was itself damaged and names a file's clusters) its contents are not trusted.
        if (f.liveChain && f.folder.data.size() > unit &&
            holdsOnlyEntries(
                Bytes(f.folder.data)
                    .subspan(unit)
                    .first(std::min<std::size_t>(unit, f.folder.data.size() - unit)))) {
          f.pending.reset();
          skipCluster();
          continue;
        }
        stack.pop_back();
        continue;
      }
    }
    // A free slot drops any pending long name; with freeSlotEndsCluster set, the rest of its
    // cluster is skipped too.
    if (first == 0x00) {
      f.pending.reset();
      f.offset += kSlotSize;
      if (freeSlotEndsCluster) {
        skipCluster();
      }
      continue;
    }
    if (claims_ != nullptr) {
      // A filler pattern ends the cluster; a slot already taken into the table (found as an
      // orphan before this folder was walked) is not taken twice.
      if (attributes == kFillerAttributes) {
        f.pending.reset();
        skipCluster();
        continue;
      }
      // The insert fails when another folder or the orphan pass already took this slot.
      if (!claims_->insert(slotPosition(f.folder, f.offset, unit)).second) {
        f.pending.reset();
        f.offset += kSlotSize;
        continue;
      }
    }
    if (attributes == kLongNameAttributes) {
      // The long name waits for the short slot after it. The slots it covers are claimed, so the
      // orphan pass does not take them.
      auto [name, next] = gatherLongName(f.folder.data, f.offset);
      if (claims_ != nullptr) {
        claimLongNameSlots(*claims_, f.folder, f.offset + kSlotSize, next, unit);
      }
      f.pending = std::move(name);
      f.offset = next;
      continue;
    }
    f.offset += kSlotSize;
    // "." and ".." slots and labels make no record and drop any pending name.
    if (first == '.' || isVolumeLabel(attributes)) {
      f.pending.reset();
      continue;
    }
    FatEntry entry = entryFromSlot(slot);
    nameEntry(entry, slot, f.pending);
    f.pending.reset();
    entry.parentIndex = f.folderIndex;
    entry.selfIndex = static_cast<std::uint32_t>(entries.size());
    // Only a live record walked through the table of the standard mode gets the
    // overwritten-first-cluster rule above.
    const bool liveChain = entry.deleted == 0 && claims_ == nullptr && !driveFormatted;
    if (std::optional<FolderBytes> contents =
            addWalkedRecord(std::move(entry), attributes, f.folders, stack.size())) {
      const auto index = static_cast<std::uint32_t>(entries.size() - 1);
      stack.push_back(Frame{index, std::move(*contents), 0, true, liveChain, std::nullopt, {}});
    }
  }
}

// Within one folder, a second folder record naming the same first cluster is merged into the first
// instead of added. The map stores selfIndex, which equals the record's place in entries once it
// is pushed. Contents are read only while depth, the stack size, is below kMaxFolderDepth, and a
// deleted folder gets only its first cluster.
std::optional<FolderBytes>
FatVolume::addWalkedRecord(FatEntry entry, std::uint8_t attributes,
                           std::map<std::uint32_t, std::uint32_t> &folders, std::size_t depth) {
  const std::uint32_t firstCluster = entry.firstCluster();
  const bool folder = isDirectoryClass(attributes);
  if (folder && firstCluster != 0) {
    const auto known = folders.find(firstCluster);
    if (known != folders.end()) {
      mergeFolder(entries[known->second], std::move(entry));
      return std::nullopt;
    }
    folders.emplace(firstCluster, entry.selfIndex);
  }
  const bool deleted = entry.deleted != 0;
  entries.push_back(std::move(entry));
  if (folder && depth < kMaxFolderDepth && geometry.validCluster(firstCluster)) {
    // A deleted folder's chain was freed (or belongs to something else now): only its
    // first cluster is its own.
    FolderBytes contents = readFolder(firstCluster, deleted ? 1 : kMaxDirectoryBytes / kSlotSize);
    if (!contents.data.empty()) {
      return contents;
    }
  }
  return std::nullopt;
}

// The long name is used only when its checksum matches the short slot. The record counts as
// deleted if either the long name or the short slot carries the deleted mark.
void nameEntry(FatEntry &entry, Bytes slot, const std::optional<LongName> &longName) {
  const bool shortDeleted = u8(slot, 0) == kDeletedMark;
  if (longName && longName->belongsTo(slot)) {
    entry.name = utf16ToUtf8(longName->units);
    entry.deleted = (longName->deleted || shortDeleted) ? 1 : 0;
  } else {
    entry.name = shortName(slot);
    entry.deleted = shortDeleted ? 1 : 0;
  }
}

void mergeFolder(FatEntry &earlier, FatEntry later) {
  // A renamed or re-created folder can leave a deleted slot behind that names the same
  // cluster: the live slot wins; between slots of the same state the later one is taken.
  if (earlier.deleted != 0 && later.deleted == 0) {
    // The live record takes the earlier one's parent and index, so children already linked to that
    // index stay under it. A live earlier record and a deleted later one leave the earlier
    // unchanged.
    later.parentIndex = earlier.parentIndex;
    later.selfIndex = earlier.selfIndex;
    earlier = std::move(later);
  } else if (earlier.deleted == later.deleted) {
    // In the same state, only the name comes from the later slot; every other field stays the
    // earlier one's.
    earlier.name = std::move(later.name);
  }
}

} // namespace quillon::fat
