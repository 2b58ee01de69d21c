// VmdkDeltaExtent: the VMDK extent formats that only snapshot deltas use, the vmfsSparse
// ("COWD") extent and the SESparse extent. Both map the disk through a grain directory and grain
// tables, and what a table does not hold is the parent's. Each format reads its own headers and
// decodes its own entries; the mapping, the cache of decoded tables and the joining of
// neighbouring grains into long pieces are shared here. A FileReadSeekVmdk serves such an extent
// as a disk. Several threads may map at once: the tables are shared, immutable cache entries.
#pragma once

#include "disk/image_file.h"
#include "disk/reader.h"
#include "disk/shared_lru.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

class VmdkDeltaExtent {
public:
  // One stretch of the extent: grains stored in the file one after another, the parent's bytes,
  // zeros, or bytes that cannot be read (a damaged table, an entry pointing outside the file).
  struct Piece {
    enum class Kind { Stored, Parent, Zero, Error };
    Kind kind = Kind::Parent;
    std::uint64_t length = 0;
    std::uint64_t fileOffset = 0; // Kind::Stored
  };

  VmdkDeltaExtent() = default;
  virtual ~VmdkDeltaExtent() = default;
  VmdkDeltaExtent(const VmdkDeltaExtent &) = delete;
  VmdkDeltaExtent &operator=(const VmdkDeltaExtent &) = delete;

  // Reads the headers (header holds the file's first sector) and the grain directory of file,
  // which must stay open as long as the extent is used. On failure error() says why.
  bool open(const ImageFile &file, std::span<const std::uint8_t> header);

  // "VMDK vmfsSparse delta", "VMDK SESparse delta".
  [[nodiscard]] virtual std::string kindText() const = 0;
  // The extent type a descriptor's extent line gives this format ("VMFSSPARSE", "SESPARSE").
  [[nodiscard]] virtual std::string typeWord() const = 0;
  [[nodiscard]] std::uint64_t sectorCount() const { return capacity_; }
  [[nodiscard]] std::uint64_t grainSize() const { return grainSize_; }
  [[nodiscard]] const std::string &error() const { return error_; }
  // Something the reader should be told although the extent can be read; may be empty.
  [[nodiscard]] const std::string &warning() const { return warning_; }

  // Maps the extent's byte abs; the piece is never longer than maxLength. Past the capacity
  // nothing is stored: the parent's bytes. Thread-safe.
  [[nodiscard]] Piece map(std::uint64_t abs, std::uint64_t maxLength) const;
  // The grains the tables hold; a grain or table the file does not reach counts as lying past
  // its end.
  [[nodiscard]] LayerAllocation allocation() const;

protected:
  // A decoded table or directory entry is one of these codes, or the file offset of the table or
  // grain it names (a multiple of 512 bytes above 0, so never one of the codes).
  static constexpr std::uint64_t kParent = 0;     // not stored here
  static constexpr std::uint64_t kZero = 1;       // a grain that reads as zeros
  static constexpr std::uint64_t kUnreadable = 2; // damaged, or outside the file
  using Table = std::vector<std::uint64_t>;

  // Bounds that keep a damaged header from asking for absurd work or memory.
  static constexpr std::uint64_t kMaxGrainSectors = 1ULL << 16;    // 32 MiB grains
  static constexpr std::uint64_t kMaxCapacitySectors = 1ULL << 42; // 2 PiB
  static constexpr std::uint64_t kMaxTableEntries = 1ULL << 16;
  static constexpr std::uint64_t kMaxTables = 1ULL << 24;

  // Parses the headers and fills capacity_, grainSize_, tableEntries_, entryBytes_ and
  // directory_ (the decoded entries the file holds, up to as many tables as the capacity needs).
  // Returns fail(...) when the extent cannot be read.
  virtual bool openHeaders(std::span<const std::uint8_t> header) = 0;
  // Decodes the raw bytes of one grain table (tableEntries_ entries of entryBytes_ each).
  virtual void decodeTable(std::span<const std::uint8_t> raw, Table &out) const = 0;

  // The number of grain tables the capacity needs; 0 when that is more than kMaxTables.
  [[nodiscard]] std::uint64_t tablesNeeded() const;
  // The file offset of a grain table that starts at sector, or kUnreadable when the table does
  // not lie wholly inside the file.
  [[nodiscard]] std::uint64_t tableAt(std::uint64_t sector) const;
  // The file offset of a grain that starts at sector, or kUnreadable when it starts past the end
  // of the file (a grain cut short by the file's end reads as far as the file goes).
  [[nodiscard]] std::uint64_t grainAt(std::uint64_t sector) const;
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // The decoded directory entry of table t. A directory shorter than the capacity needs leaves
  // the rest of the disk unreadable rather than guessed.
  [[nodiscard]] std::uint64_t directoryEntry(std::uint64_t t) const {
    return t < directory_.size() ? directory_[t] : kUnreadable;
  }

  const ImageFile *file_ = nullptr;
  std::uint64_t capacity_ = 0;     // sectors
  std::uint64_t grainSize_ = 0;    // sectors
  std::uint64_t tableEntries_ = 0; // grains a table maps
  std::size_t entryBytes_ = 4;     // bytes of one raw table entry
  std::vector<std::uint64_t> directory_;
  std::string error_;
  std::string warning_;

private:
  // The decoded table of directory index t; null when it could not be read.
  [[nodiscard]] std::shared_ptr<const Table> table(std::uint64_t t) const;

  static constexpr std::size_t kCachedTables = 32;
  mutable SharedLru<Table> tables_{kCachedTables};
};

// The delta extent format of a file whose first sector is header ("COWD" or the SESparse
// magic), or null.
[[nodiscard]] std::unique_ptr<VmdkDeltaExtent>
makeVmdkDeltaExtent(std::span<const std::uint8_t> header);

// Whether a descriptor's extent type names one of these formats.
[[nodiscard]] bool isVmdkDeltaExtentType(std::string_view type);

} // namespace quillon
