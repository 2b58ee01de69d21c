// SESparse delta extents.
#include "disk/vmdk_sesparse.h"

#include "core/byte_order.h"
#include "core/text_format.h"
#include "disk/reader.h"

#include <array>

namespace quillon {

namespace {

// The constant header: little-endian 64-bit fields; offsets and sizes are in sectors.
constexpr std::uint64_t kConstMagic = 0xCAFEBABE;
constexpr std::uint64_t kVersion = 0x200000001;
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kVersionOffset = 8;
constexpr std::size_t kCapacityOffset = 16;
constexpr std::size_t kGrainSizeOffset = 24;
constexpr std::size_t kGrainTableSizeOffset = 32;
constexpr std::size_t kVolatileHeaderOffset = 80;
constexpr std::size_t kGrainDirOffset = 128;
constexpr std::size_t kGrainDirSizeOffset = 136;
constexpr std::size_t kGrainTablesOffset = 144;
constexpr std::size_t kGrainTablesSizeOffset = 152;
constexpr std::size_t kGrainsOffset = 192;

// The volatile header.
constexpr std::uint64_t kVolatileMagic = 0xCAFECAFE;
constexpr std::size_t kReplayJournalOffset = 24;

constexpr std::size_t kEntryBytes = 8;
constexpr std::uint64_t kEntriesPerSector = kSectorSize / kEntryBytes;

// Entries: the top four bits are the kind.
constexpr unsigned kKindShift = 60;
constexpr std::uint64_t kTableNamed = 1;     // directory: a grain table by index
constexpr std::uint64_t kGrainUnmapped = 1;  // table: a grain the guest discarded, zeros
constexpr std::uint64_t kGrainZero = 2;      // table: a grain of zeros
constexpr std::uint64_t kGrainAllocated = 3; // table: a held grain
constexpr std::uint64_t kTableIndexMask = 0xFFFFFFFF;
constexpr std::uint64_t kDirectoryReservedMask = 0x0FFFFFFF00000000;
// A held grain's index in the grains area is split: its low 12 bits sit in bits 48-59 of the
// entry, the bits above them in bits 0-47.
constexpr unsigned kIndexLowShift = 48;
constexpr std::uint64_t kIndexLowMask = 0xFFF;
constexpr unsigned kIndexLowBits = 12;
constexpr std::uint64_t kIndexHighMask = 0xFFFFFFFFFFFF;

} // namespace

bool VmdkSesparseExtent::hasMagic(std::span<const std::uint8_t> header) {
  return le64(header, kMagicOffset) == kConstMagic;
}

bool VmdkSesparseExtent::openHeaders(std::span<const std::uint8_t> header) {
  const std::uint64_t version = le64(header, kVersionOffset);
  if (version != kVersion) {
    return fail(
        format("SESparse version %llx is not read", static_cast<unsigned long long>(version)));
  }
  capacity_ = le64(header, kCapacityOffset);
  grainSize_ = le64(header, kGrainSizeOffset);
  const std::uint64_t tableSectors = le64(header, kGrainTableSizeOffset);
  entryBytes_ = kEntryBytes;
  if (grainSize_ == 0 || grainSize_ > kMaxGrainSectors || tableSectors == 0 ||
      tableSectors > kMaxTableEntries / kEntriesPerSector || capacity_ > kMaxCapacitySectors) {
    return fail(format("damaged SESparse header: capacity %llu, grain size %llu, grain tables of "
                       "%llu sectors",
                       static_cast<unsigned long long>(capacity_),
                       static_cast<unsigned long long>(grainSize_),
                       static_cast<unsigned long long>(tableSectors)));
  }
  tableEntries_ = tableSectors * kEntriesPerSector;
  const std::uint64_t needed = tablesNeeded();
  if (capacity_ != 0 && needed == 0) {
    return fail("damaged SESparse header: too many grain tables");
  }
  const std::uint64_t fileSectors = file_->size() / kSectorSize;
  grainsSector_ = le64(header, kGrainsOffset);
  if (grainsSector_ == 0 || grainsSector_ > fileSectors) {
    return fail("damaged SESparse header: the grains lie outside the file");
  }

  const std::uint64_t gdSector = le64(header, kGrainDirOffset);
  const std::uint64_t gdSectors = le64(header, kGrainDirSizeOffset);
  // Only the entries the capacity needs are read, and no more than the file holds.
  const std::uint64_t present = gdSectors >= (needed + kEntriesPerSector - 1) / kEntriesPerSector
                                    ? needed
                                    : gdSectors * kEntriesPerSector;
  if (present != 0 && (gdSector == 0 || gdSector >= fileSectors ||
                       gdSector * kSectorSize + present * kEntryBytes > file_->size())) {
    return fail("damaged SESparse header: the grain directory lies outside the file");
  }
  std::vector<std::uint8_t> raw(present * kEntryBytes);
  if (!file_->readAt(gdSector * kSectorSize, raw)) {
    return fail("cannot read the SESparse grain directory: " + file_->lastError());
  }
  const std::uint64_t tablesSector = le64(header, kGrainTablesOffset);
  const std::uint64_t tablesInArea = le64(header, kGrainTablesSizeOffset) / tableSectors;
  directory_.assign(present, kUnreadable);
  for (std::uint64_t i = 0; i < present; ++i) {
    const std::uint64_t entry = le64(raw, i * kEntryBytes);
    const std::uint64_t index = entry & kTableIndexMask;
    if (entry == 0) {
      directory_[i] = kParent;
    } else if (entry >> kKindShift == kTableNamed && (entry & kDirectoryReservedMask) == 0 &&
               index < tablesInArea && tablesSector < fileSectors) {
      directory_[i] = tableAt(tablesSector + index * tableSectors);
    }
  }
  checkVolatileHeader(le64(header, kVolatileHeaderOffset));
  return true;
}

void VmdkSesparseExtent::checkVolatileHeader(std::uint64_t sector) {
  std::array<std::uint8_t, kSectorSize> header{};
  if (sector == 0 || sector >= file_->size() / kSectorSize ||
      !file_->readAt(sector * kSectorSize, header) || le64(header, 0) != kVolatileMagic) {
    return; // nothing the mapping needs lies there
  }
  if (le64(header, kReplayJournalOffset) != 0) {
    warning_ = "the SESparse journal holds writes that were never replayed into the grain "
               "tables; the last writes before the snapshot was closed may be missing";
  }
}

void VmdkSesparseExtent::decodeTable(std::span<const std::uint8_t> raw, Table &out) const {
  const std::uint64_t fileSectors = file_->size() / kSectorSize;
  // A last grain cut short by the file's end still counts: what is there is read.
  const std::uint64_t grainsInFile = (fileSectors - grainsSector_ + grainSize_ - 1) / grainSize_;
  for (std::uint64_t i = 0; i < out.size(); ++i) {
    const std::uint64_t entry = le64(raw, i * kEntryBytes);
    switch (entry >> kKindShift) {
    case 0:
      out[i] = entry == 0 ? kParent : kUnreadable;
      break;
    case kGrainUnmapped:
    case kGrainZero:
      out[i] = kZero;
      break;
    case kGrainAllocated: {
      const std::uint64_t index =
          ((entry >> kIndexLowShift) & kIndexLowMask) | ((entry & kIndexHighMask) << kIndexLowBits);
      out[i] = index < grainsInFile ? grainAt(grainsSector_ + index * grainSize_) : kUnreadable;
      break;
    }
    default:
      out[i] = kUnreadable;
      break;
    }
  }
}

} // namespace quillon
