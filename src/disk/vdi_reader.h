// FileReadSeekVdi: a VDI image served as a disk. The header gives the disk size, the block size
// and where the block map and the data area lie; each map entry is the index of the block in
// the data area (blocks are block size plus the per-block extra data apart), or a marker for a
// free or zeroed block, both of which read as zeros. Dynamic and fixed images share this layout.
// A differencing image is a snapshot layer: it names its parent only by the parent's image UUID
// (uuidLinkage); its free blocks are the parent's, its zeroed blocks read as zeros. The block
// map is read at open and only read afterwards, so reads from several threads at once need no
// lock.
#pragma once

#include "core/byte_order.h"
#include "disk/image_file.h"
#include "disk/reader.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// The fields of a version 1 VDI header, as stored.
struct VdiHeader {
  static constexpr std::uint32_t kMajorVersion = 1; // the only layout these fields describe

  std::uint32_t version = 0; // major version in the high 16 bits, minor in the low
  std::uint32_t headerSize = 0;
  std::uint32_t imageType = 0; // 1 dynamic, 2 fixed, 3 undo, 4 differencing
  std::uint32_t mapOffset = 0;
  std::uint32_t dataOffset = 0;
  std::uint32_t cylinders = 0; // the legacy geometry; all zero when the image records none
  std::uint32_t heads = 0;
  std::uint32_t sectors = 0;
  std::uint64_t diskSize = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t extraBytes = 0;
  std::uint32_t blockCount = 0;
  std::uint32_t allocatedBlocks = 0;
  std::uint32_t signature = 0;
  std::array<std::uint8_t, 16> uuidCreate{};  // this image's UUID
  std::array<std::uint8_t, 16> uuidLinkage{}; // differencing: the parent's uuidCreate
};

// Reads the header from the first bytes of the file (as many as the file has, up to 512).
// nullopt when they are too few to hold the fields, or lack the pre-header signature while
// requireSignature is set. The UUIDs stay zero when the bytes end before them. The version is
// not checked: a major version other than kMajorVersion places the fields elsewhere.
[[nodiscard]] std::optional<VdiHeader> parseVdiHeader(Bytes header, bool requireSignature = true);

// A VDI UUID as text: lowercase 8-4-4-4-12 hex digits, the first three groups stored
// little-endian (as the files that list the images write them); empty for the all-zero UUID.
[[nodiscard]] std::string vdiUuidText(std::span<const std::uint8_t, 16> uuid);

class FileReadSeekVdi final : public readWriteInterface {
public:
  FileReadSeekVdi() = default;

  bool open(const std::filesystem::path &path) override;
  [[nodiscard]] std::uint64_t sectorCount() const override { return diskSize_ / kSectorSize; }
  [[nodiscard]] std::string kindText() const override;

  [[nodiscard]] bool isFixed() const { return fixed_; }
  [[nodiscard]] std::uint64_t diskSize() const { return diskSize_; }
  [[nodiscard]] std::uint32_t blockSize() const { return blockSize_; }
  [[nodiscard]] std::size_t blockCount() const { return blockMap_.size(); }
  [[nodiscard]] bool isDifferencing() const { return differencing_; }

  // A differencing image's parent, named by its UUID: the image files that the VM settings
  // files (.vbox) beside this file or one folder up list under that UUID, then "{uuid}.vdi" and
  // the other .vdi files of those two folders (each bounded); a candidate is taken only when
  // its own header carries the UUID.
  [[nodiscard]] std::optional<ParentLink> parentLink() const override;
  // The image's uuidCreate, which a differencing child records as its uuidLinkage.
  [[nodiscard]] std::string layerId() const override { return uuidCreate_; }
  // A dynamic or differencing image's blocks; nullopt for a fixed one.
  [[nodiscard]] std::optional<LayerAllocation> allocation() const override;

  // Set when the user chose the VDI type rather than detection: a header whose signature or
  // version is not the expected one is then read with a warning instead of refused.
  bool chosenByHand = false;

  static constexpr std::uint32_t kBlockFree = 0xFFFFFFFF;
  static constexpr std::uint32_t kBlockZero = 0xFFFFFFFE;

protected:
  Run mapRun(std::uint64_t abs, std::uint64_t maxLength) const override;

private:
  void reset();
  bool openImage(const std::filesystem::path &path);
  // Where the block map lies in the file.
  struct MapPlace {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
  };
  // Checks the header of a file of size bytes and takes its geometry; nullopt (with the error
  // reported) when the image is refused.
  std::optional<MapPlace> takeHeader(Bytes header, std::uint64_t size);
  // Reads the block map in pieces; false (with the error reported) when a read fails.
  bool readBlockMap(const MapPlace &map);
  // File offset of block b's data, or nullopt when the block stores nothing (free, zeroed or
  // beyond the map). A block that lies past the end of the file starts at most at the end, so
  // that reading it fails.
  [[nodiscard]] std::optional<std::uint64_t> blockStart(std::uint64_t b) const;
  Run mapDifferencing(std::uint64_t abs, std::uint64_t maxLength) const;

  ImageFile file_;
  bool fixed_ = false;
  std::uint64_t diskSize_ = 0;
  std::uint32_t blockSize_ = 0;
  std::uint32_t extraBytes_ = 0; // per-block extra data before each block's sectors
  std::uint64_t dataOffset_ = 0;
  std::vector<std::uint32_t> blockMap_;
  bool differencing_ = false;
  std::string uuidCreate_;
  std::string uuidLinkage_;
};

} // namespace quillon
