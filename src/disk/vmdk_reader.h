// FileReadSeekVmdk: one VMDK extent file served as a disk. A sparse extent ("KDMV" header) is
// mapped through its grain directory and grain tables, including stream-optimized extents
// whose grains are deflate-compressed and whose directory sits in the footer. A flat extent is
// raw sectors from an offset. Grain tables are cached, so sequential reads cost one table read
// per table, and adjacent grains that lie one after another in the file are read in one go.
// Several threads may read at once: a flat extent has nothing to guard, and the caches of grain
// tables and decompressed grains hand out shared, immutable entries under a short lock. The
// vmfsSparse and SESparse extents of snapshot deltas map themselves (vmdk_delta_extent.h).
#pragma once

#include "disk/image_file.h"
#include "disk/reader.h"
#include "disk/shared_lru.h"
#include "disk/vmdk_delta_extent.h"
#include "disk/vmdk_descriptor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillon {

class FileReadSeekVmdkSplit;

// The text of the descriptor a sparse extent embeds, read from where its header (the first 512
// bytes of the file) points: at most 1 MiB, starting inside the file. nullopt when the header
// has no "KDMV" magic or points at no descriptor, or the read fails.
[[nodiscard]] std::optional<std::string>
readEmbeddedVmdkDescriptor(const ImageFile &file, std::span<const std::uint8_t> header);

class FileReadSeekVmdk final : public readWriteInterface {
public:
  FileReadSeekVmdk() = default;

  // Without the "KDMV" magic the file is served as a flat extent unless extentType says
  // "SPARSE", in which case open refuses it.
  bool open(const std::filesystem::path &path) override;
  [[nodiscard]] std::uint64_t sectorCount() const override { return sectors_; }
  [[nodiscard]] std::string kindText() const override;

  std::string extentType;          // "SPARSE" or "FLAT" as the user chose, or from the descriptor
  std::vector<VmdkExtent> extents; // embedded descriptor's extent lines, or the one the split
                                   // reader puts in before open
  VmdkDescriptorInfo descriptorInfo;

  [[nodiscard]] bool isSparse() const { return sparse_; }
  [[nodiscard]] bool isCompressed() const { return compressed_; }
  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  [[nodiscard]] std::uint64_t grainSize() const { return grainSize_; }
  [[nodiscard]] std::uint32_t numGTEsPerGT() const { return numGTEsPerGT_; }
  [[nodiscard]] std::size_t grainDirectorySize() const { return grainDirectory_.size(); }

  // A delta (a snapshot layer, its descriptor naming a parent CID): grains it never wrote are
  // its parent's.
  [[nodiscard]] bool isDelta() const { return delta_; }
  [[nodiscard]] std::optional<ParentLink> parentLink() const override;
  [[nodiscard]] std::string layerId() const override { return descriptorInfo.CID; }
  // A sparse extent's grains; nullopt for a flat or zero extent.
  [[nodiscard]] std::optional<LayerAllocation> allocation() const override;

protected:
  Run mapRun(std::uint64_t abs, std::uint64_t maxLength) const override;

private:
  friend class FileReadSeekVmdkSplit;

  using GrainTable = std::vector<std::uint32_t>;
  using Grain = std::uint8_t[]; // grainSize × 512 bytes

  bool openSparse(std::span<const std::uint8_t> header);
  // Takes what the embedded descriptor says (createType, CID, parent, extent lines).
  void readDescriptor(std::span<const std::uint8_t> header);
  // A stream-optimized extent whose footer was cut off: the grain tables are rebuilt in memory
  // from the grain markers, walked from firstSector. False when the walk cannot start.
  bool rebuildFromMarkers(std::uint64_t gdCount, std::uint64_t firstSector);
  bool openDeltaExtent(std::unique_ptr<VmdkDeltaExtent> extent,
                       std::span<const std::uint8_t> header, bool fromDescriptor);
  [[nodiscard]] Run mapDeltaExtent(std::uint64_t abs, std::uint64_t maxLength) const;
  // The grain table of directory entry gdIndex; null when it could not be read.
  [[nodiscard]] std::shared_ptr<const GrainTable> grainTable(std::uint64_t gdIndex) const;
  // The grain whose marker starts at file sector grainSector, decompressed; null on failure.
  [[nodiscard]] std::shared_ptr<const Grain> compressedGrain(std::uint64_t grainSector) const;

  ImageFile file_;
  bool sparse_ = false;
  bool delta_ = false; // set from the descriptor, or by the split reader for its extents
  bool zeroExtent_ = false;
  bool compressed_ = false;
  // A vmfsSparse or SESparse extent, which only snapshot deltas use, maps itself; null otherwise.
  std::unique_ptr<VmdkDeltaExtent> deltaExtent_;
  std::uint64_t sectors_ = 0;
  std::uint64_t flatOffsetBytes_ = 0;

  std::uint64_t capacity_ = 0;
  std::uint64_t grainSize_ = 0; // sectors
  std::uint32_t numGTEsPerGT_ = 0;
  std::uint64_t gtSpan_ = 0; // sectors covered by one grain table
  std::vector<std::uint32_t> grainDirectory_;
  bool footerLost_ = false;
  std::vector<std::shared_ptr<const GrainTable>> rebuilt_; // footerLost_: the tables, by index

  // Grain tables by directory index, and decompressed grains by file sector. A handful of
  // grains lets a few threads each keep the grain they are working through.
  static constexpr std::size_t kCachedTables = 64;
  static constexpr std::size_t kCachedGrains = 8;
  mutable SharedLru<GrainTable> tables_{kCachedTables};
  mutable SharedLru<Grain> grains_{kCachedGrains};
};

} // namespace quillon
