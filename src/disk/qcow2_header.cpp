// Parsing of the QCOW2 header, its extensions and its snapshot table.
#include "disk/qcow2_header.h"

#include "core/byte_order.h"
#include "core/text_format.h"

#include <algorithm>
#include <array>

namespace quillon {

namespace {

constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kBackingOffsetOffset = 8;
constexpr std::size_t kBackingSizeOffset = 16;
constexpr std::size_t kClusterBitsOffset = 20;
constexpr std::size_t kSizeOffset = 24;
constexpr std::size_t kCryptMethodOffset = 32;
constexpr std::size_t kL1SizeOffset = 36;
constexpr std::size_t kL1OffsetOffset = 40;
constexpr std::size_t kSnapshotCountOffset = 60;
constexpr std::size_t kSnapshotsOffsetOffset = 64;
constexpr std::size_t kIncompatibleOffset = 72;
constexpr std::size_t kHeaderLengthOffset = 100;
constexpr std::size_t kCompressionTypeOffset = 104;
constexpr std::uint32_t kV2HeaderLength = 72;
constexpr std::uint32_t kV3MinHeaderLength = 104;

constexpr std::uint32_t kExtEnd = 0;
constexpr std::uint32_t kExtBackingFormat = 0xE2792ACA;
constexpr std::uint32_t kExtFeatureNames = 0x6803F857;
constexpr std::uint32_t kExtDataFile = 0x44415441;
constexpr std::size_t kFeatureNameEntry = 48;
constexpr std::size_t kFeatureNameLength = 46;

constexpr std::uint32_t kMaxBackingName = 1023;
constexpr std::uint32_t kMaxSnapshots = 65536;
constexpr std::size_t kSnapshotFixedBytes = 40;
constexpr std::size_t kSnapL1OffsetOffset = 0;
constexpr std::size_t kSnapL1SizeOffset = 8;
constexpr std::size_t kSnapIdSizeOffset = 12;
constexpr std::size_t kSnapNameSizeOffset = 14;
constexpr std::size_t kSnapDateOffset = 16;
constexpr std::size_t kSnapExtraSizeOffset = 36;
constexpr std::size_t kSnapExtraDiskSizeOffset = 8; // inside the extra data
constexpr std::uint32_t kMaxSnapshotExtra = 1024;

std::string textOf(Bytes b) {
  std::string s(b.begin(), b.end());
  if (const auto nul = s.find('\0'); nul != std::string::npos) {
    s.resize(nul);
  }
  return s;
}

// Reads the extensions between from and the end of the first cluster.
void readExtensions(Bytes area, Qcow2Header &h) {
  std::size_t at = 0;
  while (at + 8 <= area.size()) {
    const std::uint32_t type = be32(area, at);
    const std::uint64_t length = be32(area, at + 4);
    if (type == kExtEnd || length > area.size() - at - 8) {
      return;
    }
    const Bytes data = area.subspan(at + 8, length);
    if (type == kExtBackingFormat) {
      h.backingFormat = textOf(data);
    } else if (type == kExtDataFile) {
      h.dataFile = textOf(data);
    } else if (type == kExtFeatureNames) {
      for (std::size_t e = 0; e + kFeatureNameEntry <= data.size(); e += kFeatureNameEntry) {
        if (data[e] == 0) { // incompatible
          h.incompatibleNames.emplace_back(data[e + 1],
                                           textOf(data.subspan(e + 2, kFeatureNameLength)));
        }
      }
    }
    at += 8 + ((length + 7) & ~std::uint64_t{7});
  }
}

std::string unknownFeaturesText(const Qcow2Header &h, std::uint64_t unknown) {
  std::string out;
  for (int bit = 0; bit < 64; ++bit) {
    if ((unknown >> bit & 1) == 0) {
      continue;
    }
    out += (out.empty() ? "bit " : ", bit ") + std::to_string(bit);
    for (const auto &[named, name] : h.incompatibleNames) {
      if (named == bit && !name.empty()) {
        out += " (" + name + ")";
      }
    }
  }
  return out;
}

} // namespace

std::optional<Qcow2Header> readQcow2Header(const ImageFile &file, const std::string &fileName,
                                           std::string &error) {
  std::array<std::uint8_t, kCompressionTypeOffset + 8> fixed{};
  if (!file.readAt(0, fixed)) {
    error = format("cannot read %s: %s", fileName.c_str(), file.lastError().c_str());
    return std::nullopt;
  }
  if (be32(fixed, kMagicOffset) != kQcowMagic) {
    error = "no QCOW2 header (QFI magic) in " + fileName;
    return std::nullopt;
  }
  Qcow2Header h;
  h.version = be32(fixed, kVersionOffset);
  if (h.version != 2 && h.version != 3) {
    error = format("%s is a QCOW image of version %u, which cannot be read (versions 2 and 3 can)",
                   fileName.c_str(), h.version);
    return std::nullopt;
  }
  const std::uint64_t backingOffset = be64(fixed, kBackingOffsetOffset);
  const std::uint32_t backingSize = be32(fixed, kBackingSizeOffset);
  h.clusterBits = be32(fixed, kClusterBitsOffset);
  h.size = be64(fixed, kSizeOffset);
  h.cryptMethod = be32(fixed, kCryptMethodOffset);
  h.l1Size = be32(fixed, kL1SizeOffset);
  h.l1Offset = be64(fixed, kL1OffsetOffset);
  h.snapshotCount = be32(fixed, kSnapshotCountOffset);
  h.snapshotsOffset = be64(fixed, kSnapshotsOffsetOffset);
  std::uint32_t headerLength = kV2HeaderLength;
  if (h.version == 3) {
    h.incompatible = be64(fixed, kIncompatibleOffset);
    headerLength = be32(fixed, kHeaderLengthOffset);
    if (headerLength > kCompressionTypeOffset) {
      h.compressionType = fixed[kCompressionTypeOffset];
    }
  }
  if (h.clusterBits < kQcowMinClusterBits || h.clusterBits > kQcowMaxClusterBits) {
    error = format("damaged QCOW2 header in %s: cluster bits %u (%u to %u are possible)",
                   fileName.c_str(), h.clusterBits, kQcowMinClusterBits, kQcowMaxClusterBits);
    return std::nullopt;
  }
  if (h.version == 3 && (headerLength < kV3MinHeaderLength || headerLength > h.clusterSize())) {
    error = format("damaged QCOW2 header in %s: header length %u", fileName.c_str(), headerLength);
    return std::nullopt;
  }
  if (h.size > kQcowMaxDiskBytes) {
    error = format("damaged QCOW2 header in %s: a disk of %llu bytes", fileName.c_str(),
                   static_cast<unsigned long long>(h.size));
    return std::nullopt;
  }
  if (h.cryptMethod != 0) {
    error = format("encrypted QCOW2 images cannot be read: %s is encrypted (%s)", fileName.c_str(),
                   h.cryptMethod == 1   ? "AES, method 1"
                   : h.cryptMethod == 2 ? "LUKS, method 2"
                                        : ("method " + std::to_string(h.cryptMethod)).c_str());
    return std::nullopt;
  }

  // The extensions lie between the header and the end of the first cluster.
  const std::uint64_t firstCluster = std::min(h.clusterSize(), file.size());
  if (firstCluster > headerLength) {
    std::vector<std::uint8_t> area(firstCluster - headerLength);
    if (!file.readAt(headerLength, area)) {
      error = format("cannot read %s: %s", fileName.c_str(), file.lastError().c_str());
      return std::nullopt;
    }
    readExtensions(area, h);
  }
  if (const std::uint64_t unknown = h.incompatible & ~kQcowKnownIncompatible; unknown != 0) {
    error = "QCOW2 image " + fileName +
            " uses incompatible features that cannot be read: " + unknownFeaturesText(h, unknown);
    return std::nullopt;
  }
  if ((h.incompatible & kQcowCompressionType) == 0) {
    h.compressionType = kQcowCompressionDeflate;
  } else if (h.compressionType != kQcowCompressionDeflate &&
             h.compressionType != kQcowCompressionZstd) {
    error = format("QCOW2 image %s uses compression type %u, which cannot be read",
                   fileName.c_str(), h.compressionType);
    return std::nullopt;
  }
  if (h.extendedL2() && h.clusterBits < 14) {
    error = format("damaged QCOW2 header in %s: subclusters of %u-bit clusters", fileName.c_str(),
                   h.clusterBits);
    return std::nullopt;
  }
  if (h.externalData() && h.dataFile.empty()) {
    error = "QCOW2 image " + fileName + " keeps its data in an external file it does not name";
    return std::nullopt;
  }
  if (backingOffset != 0) {
    if (backingSize == 0 || backingSize > kMaxBackingName || backingOffset > file.size() ||
        file.size() - backingOffset < backingSize) {
      error = format("damaged QCOW2 header in %s: the backing file name (%u bytes at %llu) lies "
                     "outside the file",
                     fileName.c_str(), backingSize, static_cast<unsigned long long>(backingOffset));
      return std::nullopt;
    }
    std::vector<std::uint8_t> name(backingSize);
    if (!file.readAt(backingOffset, name)) {
      error = format("cannot read %s: %s", fileName.c_str(), file.lastError().c_str());
      return std::nullopt;
    }
    h.backingFile = textOf(name);
  }
  return h;
}

std::optional<std::vector<Qcow2Snapshot>>
readQcow2Snapshots(const ImageFile &file, const Qcow2Header &header, std::string &error) {
  std::vector<Qcow2Snapshot> out;
  if (header.snapshotCount == 0) {
    return out;
  }
  const auto damaged = [&](const char *what) {
    error = format("damaged QCOW2 snapshot table: %s", what);
    return std::nullopt;
  };
  if (header.snapshotCount > kMaxSnapshots || header.snapshotsOffset % 8 != 0 ||
      header.snapshotsOffset >= file.size() ||
      (file.size() - header.snapshotsOffset) / kSnapshotFixedBytes < header.snapshotCount) {
    return damaged("it lies outside the file");
  }
  std::uint64_t at = header.snapshotsOffset;
  for (std::uint32_t i = 0; i < header.snapshotCount; ++i) {
    std::array<std::uint8_t, kSnapshotFixedBytes> fixed{};
    if (at > file.size() || file.size() - at < fixed.size() || !file.readAt(at, fixed)) {
      return damaged("an entry runs past the end of the file");
    }
    const std::uint32_t extraSize = be32(fixed, kSnapExtraSizeOffset);
    const std::uint16_t idSize = be16(fixed, kSnapIdSizeOffset);
    const std::uint16_t nameSize = be16(fixed, kSnapNameSizeOffset);
    if (extraSize > kMaxSnapshotExtra) {
      return damaged("an entry has too much extra data");
    }
    const std::uint64_t rest = std::uint64_t{extraSize} + idSize + nameSize;
    if (file.size() - at - fixed.size() < rest) {
      return damaged("an entry runs past the end of the file");
    }
    std::vector<std::uint8_t> bytes(rest);
    if (!file.readAt(at + fixed.size(), bytes)) {
      return damaged("an entry cannot be read");
    }
    const Bytes b = bytes;
    Qcow2Snapshot s;
    s.l1Offset = be64(fixed, kSnapL1OffsetOffset);
    s.l1Size = be32(fixed, kSnapL1SizeOffset);
    s.dateSeconds = be32(fixed, kSnapDateOffset);
    // Snapshots of older images record no size: the disk had the size it has now.
    s.diskSize =
        extraSize >= kSnapExtraDiskSizeOffset + 8 ? be64(b, kSnapExtraDiskSizeOffset) : header.size;
    s.id.assign(b.begin() + extraSize, b.begin() + extraSize + idSize);
    s.name.assign(b.begin() + extraSize + idSize, b.end());
    out.push_back(std::move(s));
    at += (fixed.size() + rest + 7) & ~std::uint64_t{7};
  }
  return out;
}

} // namespace quillon
