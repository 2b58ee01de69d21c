// FileReadSeekVHD: a VHD image served as a disk. A fixed VHD is raw sectors followed by a
// 512-byte footer; a dynamic VHD keeps a footer copy at the start, a dynamic header and a block
// allocation table whose entries give the file sector of each block's bitmap, the block's data
// following the bitmap. The image is recognised by the footer cookie, whatever its name.
// A differencing VHD is a snapshot layer: its dynamic header names the parent (UUID, file name
// and parent locators holding paths), and each stored block's bitmap says sector by sector
// whether the sector is in this file or still the parent's. The block table is read at open and
// only read afterwards; the bitmaps of a differencing image are cached under a lock, so reads
// from several threads at once are safe.
#pragma once

#include "core/byte_order.h"
#include "disk/image_file.h"
#include "disk/reader.h"
#include "disk/shared_lru.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillon {

// What the footer a VHD reader trusts says about the disk.
struct VhdFooterInfo {
  std::uint64_t offset = 0;        // where the footer lies in the file
  bool atEnd = false;              // the footer at the end, not the copy at byte 0
  std::uint32_t formatVersion = 0; // major version in the high 16 bits, minor in the low
  std::uint64_t dataOffset = 0;    // dynamic and differencing: where the dynamic header lies
  std::uint64_t currentSize = 0;   // the disk's size in bytes
  std::uint16_t cylinders = 0;     // the disk geometry
  std::uint8_t heads = 0;
  std::uint8_t sectorsPerTrack = 0;
  std::uint32_t diskType = 0;              // 2 fixed, 3 dynamic, 4 differencing
  std::array<std::uint8_t, 16> uniqueId{}; // the identity a differencing child records
};

// A VHD UUID as text (lowercase 8-4-4-4-12 hex digits, bytes in stored order); empty for the
// all-zero UUID, which names nothing.
[[nodiscard]] std::string vhdUuidText(std::span<const std::uint8_t, 16> uuid);

// A parent locator entry of a differencing VHD, its path decoded to UTF-8.
struct VhdParentLocator {
  std::string code; // platform code: "W2ru", "W2ku", "Wi2r", "Wi2k"
  std::string path;
};

// Chooses the footer: the one at the end of a fixed disk; otherwise the first of the copy at
// byte 0 and the one at the end whose checksum agrees, else whichever has the cookie. Images of
// early tools end in a 511-byte footer. nullopt when neither place holds the "conectix" cookie.
[[nodiscard]] std::optional<VhdFooterInfo> readVhdFooter(const ImageFile &file);

class FileReadSeekVHD final : public readWriteInterface {
public:
  FileReadSeekVHD() = default;

  bool open(const std::filesystem::path &path) override;
  [[nodiscard]] std::uint64_t sectorCount() const override { return diskSize_ / kSectorSize; }
  [[nodiscard]] std::string kindText() const override;

  [[nodiscard]] bool isFixed() const { return fixed_; }
  [[nodiscard]] std::uint64_t diskSize() const { return diskSize_; }
  [[nodiscard]] std::uint32_t blockSize() const { return blockSize_; }
  [[nodiscard]] std::size_t blockTableSize() const { return blockTable_.size(); }
  [[nodiscard]] bool isDifferencing() const { return differencing_; }

  // A differencing image's parent: W2ru paths beside this file, W2ku paths by their file name
  // beside it, then the parent's recorded name; expectedId is the parent UUID it recorded.
  [[nodiscard]] std::optional<ParentLink> parentLink() const override;
  // The footer's unique id, which a differencing child records of its parent.
  [[nodiscard]] std::string layerId() const override { return uniqueId_; }
  // A dynamic or differencing image's blocks; nullopt for a fixed one.
  [[nodiscard]] std::optional<LayerAllocation> allocation() const override;
  [[nodiscard]] const std::vector<VhdParentLocator> &parentLocators() const { return locators_; }

  static constexpr std::uint32_t kUnallocated = 0xFFFFFFFF;

protected:
  Run mapRun(std::uint64_t abs, std::uint64_t maxLength) const override;

private:
  void reset();
  bool openImage(const std::filesystem::path &path);
  bool openDynamic(std::uint64_t headerOffset);
  void readParentFields(Bytes header);
  Run mapDifferencing(std::uint64_t abs, std::uint64_t maxLength) const;
  // Block b's sector bitmap, cached; null when it cannot be read.
  [[nodiscard]] std::shared_ptr<const std::vector<std::uint8_t>>
  sectorBitmap(std::uint64_t b) const;

  ImageFile file_;
  bool fixed_ = false;
  std::uint64_t diskSize_ = 0;
  std::uint64_t fixedDataEnd_ = 0; // fixed: where the footer starts (data ends)
  std::uint32_t blockSize_ = 0;
  std::uint64_t bitmapBytes_ = 0;
  std::vector<std::uint32_t> blockTable_; // file sector of each block's bitmap
  std::string uniqueId_;

  // Differencing images.
  bool differencing_ = false;
  std::string parentUuid_;
  std::string parentName_;
  std::vector<VhdParentLocator> locators_;
  static constexpr std::size_t kCachedBitmaps = 256;
  // Made anew at each open, so no bitmap of an earlier image is served.
  std::unique_ptr<SharedLru<std::vector<std::uint8_t>>> bitmaps_;
};

} // namespace quillon
