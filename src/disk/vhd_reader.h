// FileReadSeekVHD: a VHD image served as a disk. A fixed VHD is raw sectors followed by a
// 512-byte footer; a dynamic VHD keeps a footer copy at the start, a dynamic header and a block
// allocation table whose entries give the file sector of each block's bitmap, the block's data
// following the bitmap. The image is recognised by the footer cookie, whatever its name.
// Differencing images are refused: without their parent they hold only the changed blocks.
// The block table is read at open and only read afterwards, so reads from several threads at
// once need no lock.
#pragma once

#include "disk/image_file.h"
#include "disk/reader.h"

#include <cstdint>
#include <filesystem>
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
  std::uint32_t diskType = 0; // 2 fixed, 3 dynamic, 4 differencing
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

  static constexpr std::uint32_t kUnallocated = 0xFFFFFFFF;

protected:
  Run mapRun(std::uint64_t abs, std::uint64_t maxLength) const override;

private:
  void reset();
  bool openImage(const std::filesystem::path &path);
  bool openDynamic(std::uint64_t headerOffset);

  ImageFile file_;
  bool fixed_ = false;
  std::uint64_t diskSize_ = 0;
  std::uint64_t fixedDataEnd_ = 0; // fixed: where the footer starts (data ends)
  std::uint32_t blockSize_ = 0;
  std::uint64_t bitmapBytes_ = 0;
  std::vector<std::uint32_t> blockTable_; // file sector of each block's bitmap
};

} // namespace quillon
