// The QCOW2 header, its extensions (backing format, external data file) and its snapshot table,
// parsed from an image file with every offset, size and count bounded by the file.
#pragma once

#include "disk/image_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

inline constexpr std::uint32_t kQcowMagic = 0x514649FB; // "QFI\xfb"

// Incompatible feature bits this reader understands; any other bit refuses the image.
inline constexpr std::uint64_t kQcowDirty = 1ULL << 0;
inline constexpr std::uint64_t kQcowCorrupt = 1ULL << 1;
inline constexpr std::uint64_t kQcowExternalData = 1ULL << 2;
inline constexpr std::uint64_t kQcowCompressionType = 1ULL << 3;
inline constexpr std::uint64_t kQcowExtendedL2 = 1ULL << 4;
inline constexpr std::uint64_t kQcowKnownIncompatible =
    kQcowDirty | kQcowCorrupt | kQcowExternalData | kQcowCompressionType | kQcowExtendedL2;

inline constexpr std::uint8_t kQcowCompressionDeflate = 0;
inline constexpr std::uint8_t kQcowCompressionZstd = 1;

// Smallest and largest clusters (512 bytes, 2 MiB) and the largest disk (2 PiB) opened.
inline constexpr std::uint32_t kQcowMinClusterBits = 9;
inline constexpr std::uint32_t kQcowMaxClusterBits = 21;
inline constexpr std::uint64_t kQcowMaxDiskBytes = 1ULL << 51;

struct Qcow2Header {
  std::uint32_t version = 0;
  std::uint32_t clusterBits = 0;
  std::uint64_t size = 0; // virtual disk bytes
  std::uint32_t cryptMethod = 0;
  std::uint32_t l1Size = 0;
  std::uint64_t l1Offset = 0;
  std::uint32_t snapshotCount = 0;
  std::uint64_t snapshotsOffset = 0;
  std::uint64_t incompatible = 0;
  std::uint8_t compressionType = kQcowCompressionDeflate;
  std::string backingFile;   // as the header names it; empty without one
  std::string backingFormat; // from the backing format extension; may be empty
  std::string dataFile;      // external data file name from its extension
  // Names of incompatible feature bits from the feature name table, by bit; for messages.
  std::vector<std::pair<int, std::string>> incompatibleNames;

  [[nodiscard]] std::uint64_t clusterSize() const { return 1ULL << clusterBits; }
  [[nodiscard]] bool extendedL2() const { return (incompatible & kQcowExtendedL2) != 0; }
  [[nodiscard]] bool externalData() const { return (incompatible & kQcowExternalData) != 0; }
};

// One internal snapshot: the L1 table that maps the disk as it was when it was taken.
struct Qcow2Snapshot {
  std::string id;
  std::string name;
  std::uint64_t l1Offset = 0;
  std::uint32_t l1Size = 0;
  std::uint32_t dateSeconds = 0; // Unix time
  std::uint64_t diskSize = 0;    // virtual disk bytes then
};

// The header of file, when it starts with the QCOW magic. nullopt with the reason in error for
// another magic, an unknown version, a damaged header, an encrypted image or incompatible
// features this reader does not know. Names the file as fileName in messages.
[[nodiscard]] std::optional<Qcow2Header>
readQcow2Header(const ImageFile &file, const std::string &fileName, std::string &error);

// The snapshot table the header points to; nullopt with the reason in error when it lies
// outside the file or an entry runs past its end.
[[nodiscard]] std::optional<std::vector<Qcow2Snapshot>>
readQcow2Snapshots(const ImageFile &file, const Qcow2Header &header, std::string &error);

} // namespace quillon
