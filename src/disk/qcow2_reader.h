// FileReadSeekQcow2: a QCOW2 image (versions 2 and 3) served as a disk. Disk clusters are
// mapped through the L1 table and L2 tables (standard or extended with 32 subclusters), read
// from the image or from its external data file; compressed clusters are inflated. An image
// with a backing file is a snapshot layer whose unallocated clusters are its parent's. An
// internal snapshot can be read instead of the current state. L2 tables and inflated clusters
// are cached in shared caches, so several threads may read at once.
#pragma once

#include "disk/image_file.h"
#include "disk/qcow2_header.h"
#include "disk/reader.h"
#include "disk/shared_lru.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class FileReadSeekQcow2 final : public readWriteInterface {
public:
  FileReadSeekQcow2() = default;

  // The internal snapshot to read, by ID or by name; empty: the current state. Set before open.
  std::string snapshot;

  bool open(const std::filesystem::path &path) override;
  [[nodiscard]] std::uint64_t sectorCount() const override {
    return (diskSize_ + kSectorSize - 1) / kSectorSize;
  }
  [[nodiscard]] std::string kindText() const override;
  [[nodiscard]] std::optional<ParentLink> parentLink() const override;
  // The clusters the L2 tables of the chosen state hold (compressed ones included).
  [[nodiscard]] std::optional<LayerAllocation> allocation() const override;

  [[nodiscard]] const Qcow2Header &header() const { return header_; }
  [[nodiscard]] const std::vector<Qcow2Snapshot> &snapshots() const { return snapshots_; }
  // The snapshot being read; null for the current state.
  [[nodiscard]] const Qcow2Snapshot *openedSnapshot() const {
    return chosen_ < 0 ? nullptr : &snapshots_[static_cast<std::size_t>(chosen_)];
  }

protected:
  Run mapRun(std::uint64_t abs, std::uint64_t maxLength) const override;

private:
  using L2Table = std::vector<std::uint64_t>; // entries, two words each when extended
  using Cluster = std::uint8_t[];

  bool openDataFile(const std::filesystem::path &path);
  bool chooseSnapshot(std::uint64_t &l1Offset, std::uint64_t &l1Size);
  bool readL1(std::uint64_t l1Offset, std::uint64_t l1Size);
  // The L2 table at file offset at; null when it cannot be read.
  [[nodiscard]] std::shared_ptr<const L2Table> l2Table(std::uint64_t at) const;
  // The compressed cluster described by entry, inflated; null when it is damaged.
  [[nodiscard]] std::shared_ptr<const Cluster> compressedCluster(std::uint64_t entry) const;
  // A run of stored data at host offset host, for at most length bytes: an error run where it
  // lies past the end of the file that holds it.
  [[nodiscard]] Run dataRun(std::uint64_t host, std::uint64_t length) const;
  // Maps abs within one cluster whose L2 entry is word (and bitmap, when extended).
  [[nodiscard]] Run mapCluster(const L2Table &table, std::uint64_t index, std::uint64_t abs,
                               std::uint64_t maxLength) const;

  ImageFile file_;
  ImageFile dataFile_; // the external data file, when the image has one
  Qcow2Header header_;
  std::vector<Qcow2Snapshot> snapshots_;
  int chosen_ = -1;
  std::uint64_t diskSize_ = 0;
  std::uint64_t l2Entries_ = 0; // entries of one L2 table
  std::vector<std::uint64_t> l1_;

  static constexpr std::size_t kCachedTables = 64;
  static constexpr std::size_t kCachedClusters = 8;
  mutable SharedLru<L2Table> tables_{kCachedTables};
  mutable SharedLru<Cluster> clusters_{kCachedClusters};
};

} // namespace quillon
