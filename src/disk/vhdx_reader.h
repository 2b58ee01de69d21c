// FileReadSeekVhdx: a VHDX image served as a disk. The file opens with the "vhdxfile"
// identifier, two checksummed headers (the valid one with the higher sequence number is
// current) and two copies of a region table that locates the block table (BAT) and the
// metadata region. The BAT maps each payload block to its place in the file, with a sector
// bitmap entry after every chunk of blocks; a differencing image keeps, for blocks it holds in
// part, one bit per sector saying whether the sector is its own or its parent's. A log left by
// a crash is replayed in memory before anything else is read. Images with 4096-byte logical
// sectors are refused: the engine reads disks in 512-byte sectors.
// Reads from several threads at once: the BAT and the replayed log are only read after open,
// and the sector bitmaps are cached in a shared cache under a short lock.
#pragma once

#include "disk/image_file.h"
#include "disk/reader.h"
#include "disk/shared_lru.h"
#include "disk/vhdx_log.h"
#include "disk/vhdx_metadata.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class FileReadSeekVhdx final : public readWriteInterface {
public:
  FileReadSeekVhdx() = default;

  bool open(const std::filesystem::path &path) override;
  [[nodiscard]] std::uint64_t sectorCount() const override {
    return metadata_.virtualDiskSize / kSectorSize;
  }
  [[nodiscard]] std::string kindText() const override;
  [[nodiscard]] std::optional<ParentLink> parentLink() const override;
  // The DataWriteGuid of the current header: what a child's parent_linkage records.
  [[nodiscard]] std::string layerId() const override;
  // The payload blocks the block table holds.
  [[nodiscard]] std::optional<LayerAllocation> allocation() const override;

  [[nodiscard]] const VhdxMetadata &metadata() const { return metadata_; }
  [[nodiscard]] bool isDifferencing() const { return metadata_.hasParent; }
  [[nodiscard]] std::uint64_t chunkRatio() const { return chunkRatio_; }
  [[nodiscard]] std::uint64_t headerSequence() const { return sequence_; }
  // Log entries replayed at open.
  [[nodiscard]] std::size_t replayedLogEntries() const { return replayed_; }

protected:
  Run mapRun(std::uint64_t abs, std::uint64_t maxLength) const override;

private:
  using Bitmap = std::vector<std::uint8_t>;

  void reset();
  bool openImage(const std::filesystem::path &path);
  bool readHeaders();
  bool readRegions(std::uint64_t &batOffset, std::uint64_t &batLength,
                   std::uint64_t &metadataOffset, std::uint64_t &metadataLength);
  bool readBat(std::uint64_t batOffset, std::uint64_t batLength);
  // Reads file bytes as the replayed log leaves them.
  bool readFile(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // What block b holds from byte within on, at most maxLength bytes: one stretch of a single
  // kind.
  [[nodiscard]] Run blockRun(std::uint64_t block, std::uint64_t within,
                             std::uint64_t maxLength) const;
  // A file run as the overlay leaves it: replaced bytes become a memory or zero run, and a run
  // stops where replaced bytes begin.
  [[nodiscard]] Run throughOverlay(Run run) const;
  [[nodiscard]] std::shared_ptr<const Bitmap> sectorBitmap(std::uint64_t chunk) const;

  ImageFile file_;
  VhdxOverlay overlay_;
  VhdxMetadata metadata_;
  std::uint64_t sequence_ = 0;
  vhdx::Guid dataWriteGuid_{};
  vhdx::Guid logGuid_{};
  std::uint64_t logOffset_ = 0;
  std::uint64_t logLength_ = 0;
  std::size_t replayed_ = 0;
  std::uint64_t fileEnd_ = 0; // the file's size, or more when the log grew it
  std::uint64_t chunkRatio_ = 0;
  std::uint64_t payloadBlocks_ = 0;
  std::vector<std::uint64_t> bat_; // payload and sector bitmap entries, interleaved

  static constexpr std::size_t kCachedBitmaps = 4;
  mutable SharedLru<Bitmap> bitmaps_{kCachedBitmaps};
};

} // namespace quillon
