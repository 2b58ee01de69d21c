// Internal pieces of NTFS file data: the description of a record's unnamed $DATA attribute,
// the entries of an $ATTRIBUTE_LIST, and the layout of a file's data by VCN that the reader of
// records builds (ntfs_data.cpp) and the file description is made from (ntfs_data_pieces.cpp).
// Tests check the first two.
#pragma once

#include "fs/ntfs/ntfs_record.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon {
class ntfs;
} // namespace quillon

namespace quillon::ntfs_data {

// The unnamed $DATA attribute as the save needs it.
struct DataAttributeInfo {
  // Non-resident: run-list offset within the record; resident: value offset from the record start.
  std::uint64_t dataOffset = 0;
  // Non-resident: run-list bytes; resident: value length.
  std::uint64_t dataLength = 0;
  std::uint16_t compressionUnit = 0; // log2 of clusters per compression unit
  std::uint64_t firstVcn = 0;
  std::uint64_t lastVcn = 0;
  char residency = 0;             // 'N' non-resident, 'R' resident, 0 when there is no $DATA
  const char *kindText = nullptr; // "Compressed", "Encrypted", "Normal" or null (e.g. sparse)
  std::uint16_t flags = 0;        // attribute flags
  std::uint64_t allocatedSize = 0;
  std::uint64_t realSize = 0; // resident: the value length

  [[nodiscard]] bool compressed() const {
    return residency == 'N' && (flags & kCompressionMask) != 0;
  }
  [[nodiscard]] bool encrypted() const { return (flags & ntfs_record::kAttrEncrypted) != 0; }

  // Any compression method bit; compressed and sparse may both be set on one attribute.
  static constexpr std::uint16_t kCompressionMask = 0x00FF;
};

// Description of one $DATA attribute.
[[nodiscard]] DataAttributeInfo dataAttributeInfo(const ntfs_record::Attribute &attribute);

// The first unnamed $DATA attribute of a record (named ones are alternate data streams).
[[nodiscard]] const ntfs_record::Attribute *
unnamedData(std::span<const ntfs_record::Attribute> attributes);

// One entry of an $ATTRIBUTE_LIST value.
struct ListEntry {
  std::uint32_t type = 0;
  std::uint64_t startVcn = 0;
  std::uint64_t recordNumber = 0; // low 48 bits of the file reference
  std::uint16_t attributeId = 0;
  bool named = false;
};

// Every entry of an $ATTRIBUTE_LIST value, in order. The walk ends at an entry shorter than the
// fixed part (26 bytes) or one that runs past the list.
[[nodiscard]] std::vector<ListEntry> attributeListEntries(Bytes list);

// The list entries of the unnamed $DATA.
[[nodiscard]] std::vector<ListEntry> unnamedDataEntries(Bytes list);

// A stretch of the data by VCN: clusters on the volume, a sparse run, or a range that no
// extent describes (missing: an extension record that is missing or damaged).
struct Piece {
  std::uint64_t vcn = 0;
  std::uint64_t count = 0;
  std::uint64_t lcn = 0;
  bool allocated = false;
  bool missing = false;
};

// Everything the save needs about an entry's unnamed $DATA.
struct DataLayout {
  bool found = false;
  DataAttributeInfo info; // of the extent that starts the data
  std::vector<std::uint8_t> residentValue;
  std::vector<Piece> pieces; // ordered by VCN, without gaps or overlaps
  std::string problem;       // what could not be read, for the caller
};

// Reads records and lays out a record's data.
class DataReader {
public:
  explicit DataReader(ntfs &volume);

  bool readRecord(std::uint64_t offset, std::vector<std::uint8_t> &out);

  // The unnamed $DATA of the base record read from baseOffset; its number is taken from the
  // record, or is number when the record does not carry it (NTFS 3.0).
  DataLayout describe(const std::vector<std::uint8_t> &base, std::uint64_t baseOffset,
                      std::uint64_t number);

  // Reads record number into out, checked where the record carries its own number: it must be
  // that number, and have baseNumber as its base record (0: be a base record itself). known is a
  // record already read (number and offset), from which a contiguous MFT gives a guess.
  std::optional<std::uint64_t> readNumbered(std::uint64_t number, std::uint64_t baseNumber,
                                            std::pair<std::uint64_t, std::uint64_t> known,
                                            std::vector<std::uint8_t> &out);

  [[nodiscard]] std::uint64_t clusterSize() const { return clusterSize_; }
  [[nodiscard]] std::uint64_t volumeClusters() const { return volumeClusters_; }

private:
  [[nodiscard]] std::vector<std::uint64_t>
  recordOffsetsOf(std::uint64_t number, std::pair<std::uint64_t, std::uint64_t> known) const;
  // Reads count clusters from lcn into out (count x cluster size bytes); clusters beyond the
  // volume are left as zeros. Returns false when some could not be read.
  bool readClusters(std::uint64_t lcn, std::uint64_t count, std::span<std::uint8_t> out);
  std::vector<std::uint8_t> readNonResident(Bytes record, const ntfs_record::Attribute &a,
                                            std::uint64_t cap);
  void
  addExtents(Bytes record, std::span<const ListEntry> wanted,
             std::vector<std::pair<ntfs_record::Attribute, std::vector<std::uint8_t>>> &extents);

  ntfs &v_;
  std::uint64_t clusterSize_;
  std::uint64_t volumeClusters_;
};

} // namespace quillon::ntfs_data
