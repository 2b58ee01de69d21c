// The mapping shared by the vmfsSparse and SESparse delta extents.
#include "disk/vmdk_delta_extent.h"

#include "disk/reader.h"
#include "disk/vmdk_cowd.h"
#include "disk/vmdk_sesparse.h"

#include <algorithm>
#include <limits>

namespace quillon {

std::unique_ptr<VmdkDeltaExtent> makeVmdkDeltaExtent(std::span<const std::uint8_t> header) {
  if (VmdkCowdExtent::hasMagic(header)) {
    return std::make_unique<VmdkCowdExtent>();
  }
  if (VmdkSesparseExtent::hasMagic(header)) {
    return std::make_unique<VmdkSesparseExtent>();
  }
  return nullptr;
}

bool isVmdkDeltaExtentType(std::string_view type) {
  return type == "VMFSSPARSE" || type == "SESPARSE";
}

bool VmdkDeltaExtent::open(const ImageFile &file, std::span<const std::uint8_t> header) {
  file_ = &file;
  return openHeaders(header);
}

std::uint64_t VmdkDeltaExtent::tablesNeeded() const {
  const std::uint64_t span = grainSize_ * tableEntries_; // sectors one table maps
  if (span == 0) {
    return 0;
  }
  const std::uint64_t tables = capacity_ / span + (capacity_ % span != 0 ? 1 : 0);
  return tables > kMaxTables ? 0 : tables;
}

std::uint64_t VmdkDeltaExtent::tableAt(std::uint64_t sector) const {
  const std::uint64_t fileSectors = file_->size() / kSectorSize;
  const std::uint64_t tableBytes = tableEntries_ * entryBytes_;
  if (sector == 0 || sector >= fileSectors || sector * kSectorSize + tableBytes > file_->size()) {
    return kUnreadable;
  }
  return sector * kSectorSize;
}

std::uint64_t VmdkDeltaExtent::grainAt(std::uint64_t sector) const {
  if (sector == 0 || sector >= file_->size() / kSectorSize) {
    return kUnreadable;
  }
  return sector * kSectorSize;
}

LayerAllocation VmdkDeltaExtent::allocation() const {
  LayerAllocation a{.unit = "grains", .tableUnit = "grain tables"};
  const std::uint64_t grainBytes = grainSize_ * 512;
  for (std::uint64_t t = 0; t < directory_.size(); ++t) {
    if (directory_[t] == kParent || directory_[t] == kZero) {
      continue;
    }
    ++a.tables;
    const std::shared_ptr<const Table> entries = directory_[t] == kUnreadable ? nullptr : table(t);
    if (entries == nullptr) {
      ++a.tablesOutside;
      continue;
    }
    for (const std::uint64_t e : *entries) {
      if (e != kParent && e != kZero) {
        ++a.units;
        a.pastEnd += e == kUnreadable || e + grainBytes > file_->size();
      }
    }
  }
  a.bytes = a.units * grainBytes;
  return a;
}

std::shared_ptr<const VmdkDeltaExtent::Table> VmdkDeltaExtent::table(std::uint64_t t) const {
  if (auto cached = tables_.find(t)) {
    return cached;
  }
  std::vector<std::uint8_t> raw(tableEntries_ * entryBytes_);
  if (!file_->readAt(directory_[t], raw)) {
    return nullptr;
  }
  auto decoded = std::make_shared<Table>(tableEntries_);
  decodeTable(raw, *decoded);
  return tables_.insert(t, std::move(decoded));
}

VmdkDeltaExtent::Piece VmdkDeltaExtent::map(std::uint64_t abs, std::uint64_t maxLength) const {
  Piece piece;
  piece.length = maxLength;
  const std::uint64_t capacityBytes = capacity_ * kSectorSize;
  if (abs >= capacityBytes || maxLength == 0) {
    return piece;
  }
  const std::uint64_t grainBytes = grainSize_ * kSectorSize;
  const std::uint64_t limit = std::min(maxLength, capacityBytes - abs);

  // The entry of grain g; the table in hand is kept while the grains walked lie in it.
  std::shared_ptr<const Table> held;
  std::uint64_t heldIndex = std::numeric_limits<std::uint64_t>::max();
  const auto entryOf = [&](std::uint64_t g) -> std::uint64_t {
    const std::uint64_t t = g / tableEntries_;
    const std::uint64_t named = directoryEntry(t);
    if (named == kParent || named == kUnreadable) {
      return named;
    }
    if (t != heldIndex) {
      held = table(t);
      heldIndex = t;
    }
    return held == nullptr ? kUnreadable : (*held)[g % tableEntries_];
  };

  std::uint64_t grain = abs / grainBytes;
  const std::uint64_t within = abs % grainBytes;
  const std::uint64_t first = entryOf(grain);
  const bool stored = first > kUnreadable;
  std::uint64_t length = grainBytes - within;
  std::uint64_t expected = first + grainBytes; // where a stored neighbour must start to join
  while (length < limit) {
    ++grain; // starts at abs + length, below the capacity
    const std::uint64_t t = grain / tableEntries_;
    if (!stored && grain % tableEntries_ == 0 && directoryEntry(t) == first) {
      length += tableEntries_ * grainBytes; // a whole table without one, the same throughout
      grain += tableEntries_ - 1;
      continue;
    }
    const std::uint64_t entry = entryOf(grain);
    if (stored ? entry != expected : entry != first) {
      break;
    }
    expected += grainBytes;
    length += grainBytes;
  }
  piece.length = std::min(length, limit);
  if (stored) {
    piece.kind = Piece::Kind::Stored;
    piece.fileOffset = first + within;
  } else if (first == kZero) {
    piece.kind = Piece::Kind::Zero;
  } else if (first == kUnreadable) {
    piece.kind = Piece::Kind::Error;
  }
  return piece;
}

} // namespace quillon
