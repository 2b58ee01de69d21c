// Dynamic and fixed VDI images.
#include "disk/vdi_reader.h"

#include "core/byte_order.h"
#include "core/text_format.h"
#include "disk/vdi_parent.h"

#include <algorithm>
#include <array>
#include <bit>

namespace quillon {

namespace {

// Header fields (little-endian, from byte 0 of the file).
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kSignatureOffset = 64;
constexpr std::size_t kVersionOffset = 68;
constexpr std::size_t kHeaderSizeOffset = 72;
constexpr std::size_t kImageTypeOffset = 76;
constexpr std::size_t kBlockMapOffset = 340;
constexpr std::size_t kDataOffset = 344;
constexpr std::size_t kCylindersOffset = 348;
constexpr std::size_t kHeadsOffset = 352;
constexpr std::size_t kSectorsOffset = 356;
constexpr std::size_t kDiskSizeOffset = 368;
constexpr std::size_t kBlockSizeOffset = 376;
constexpr std::size_t kBlockExtraOffset = 380;
constexpr std::size_t kBlockCountOffset = 384;
constexpr std::size_t kAllocatedOffset = 388;
constexpr std::size_t kUuidCreateOffset = 392;
constexpr std::size_t kUuidLinkageOffset = 424;
constexpr std::size_t kUuidBytes = 16;

constexpr std::uint32_t kSignature = 0xBEDA107F;
constexpr std::uint32_t kTypeDynamic = 1;
constexpr std::uint32_t kTypeFixed = 2;
constexpr std::uint32_t kTypeUndo = 3;
constexpr std::uint32_t kTypeDifferencing = 4;

// The block map is read in pieces of this many bytes, so a large map costs no second copy.
constexpr std::uint64_t kMapChunkBytes = 1ULL << 20;

} // namespace

std::optional<VdiHeader> parseVdiHeader(Bytes header, bool requireSignature) {
  if (header.size() < kAllocatedOffset + 4 ||
      (requireSignature && le32(header, kSignatureOffset) != kSignature)) {
    return std::nullopt;
  }
  VdiHeader h;
  h.signature = le32(header, kSignatureOffset);
  if (header.size() >= kUuidLinkageOffset + kUuidBytes) {
    std::copy_n(header.begin() + kUuidCreateOffset, kUuidBytes, h.uuidCreate.begin());
    std::copy_n(header.begin() + kUuidLinkageOffset, kUuidBytes, h.uuidLinkage.begin());
  }
  h.version = le32(header, kVersionOffset);
  h.headerSize = le32(header, kHeaderSizeOffset);
  h.imageType = le32(header, kImageTypeOffset);
  h.mapOffset = le32(header, kBlockMapOffset);
  h.dataOffset = le32(header, kDataOffset);
  h.cylinders = le32(header, kCylindersOffset);
  h.heads = le32(header, kHeadsOffset);
  h.sectors = le32(header, kSectorsOffset);
  h.diskSize = le64(header, kDiskSizeOffset);
  h.blockSize = le32(header, kBlockSizeOffset);
  h.extraBytes = le32(header, kBlockExtraOffset);
  h.blockCount = le32(header, kBlockCountOffset);
  h.allocatedBlocks = le32(header, kAllocatedOffset);
  return h;
}

std::string vdiUuidText(std::span<const std::uint8_t, 16> uuid) {
  if (std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b == 0; })) {
    return {};
  }
  return format("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", le32(uuid, 0), le16(uuid, 4),
                le16(uuid, 6), uuid[8], uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14],
                uuid[15]);
}

std::optional<ParentLink> FileReadSeekVdi::parentLink() const {
  if (!differencing_) {
    return std::nullopt;
  }
  return vdiParentLink(uuidLinkage_, openedPath());
}

std::string FileReadSeekVdi::kindText() const {
  return fixed_ ? "VDI fixed" : differencing_ ? "VDI differencing" : "VDI dynamic";
}

void FileReadSeekVdi::reset() {
  fixed_ = false;
  diskSize_ = 0;
  blockSize_ = 0;
  extraBytes_ = 0;
  dataOffset_ = 0;
  blockMap_.clear();
  differencing_ = false;
  uuidCreate_.clear();
  uuidLinkage_.clear();
}

bool FileReadSeekVdi::open(const std::filesystem::path &path) {
  return openAfresh(
      path, [this] { reset(); }, [this](const std::filesystem::path &p) { return openImage(p); });
}

bool FileReadSeekVdi::openImage(const std::filesystem::path &path) {
  if (!file_.open(path)) {
    report("invalid handle ...");
    return false;
  }
  imageSize = file_.size();
  const std::uint64_t size = imageSize;

  std::array<std::uint8_t, kHeaderBytes> header{};
  if (!file_.readAt(0, header)) {
    report("cannot read the VDI header: " + file_.lastError());
    return false;
  }
  const std::optional<MapPlace> map = takeHeader(header, size);
  return map && readBlockMap(*map);
}

std::optional<FileReadSeekVdi::MapPlace> FileReadSeekVdi::takeHeader(Bytes header,
                                                                     std::uint64_t size) {
  const std::optional<VdiHeader> h =
      parseVdiHeader(header.first(std::min<std::uint64_t>(size, header.size())), !chosenByHand);
  if (!h) {
    report("not a vdi file");
    return std::nullopt;
  }
  // Detection found the signature; a user who chose the type may know better than a damaged
  // signature or version, and the checks below still refuse a header that cannot be served.
  if (h->signature != kSignature) {
    warn(format("the VDI signature is 0x%08X, not 0x%08X; reading the header as VDI as chosen",
                h->signature, kSignature));
  }
  const std::uint32_t version = h->version;
  if (version >> 16 != VdiHeader::kMajorVersion) {
    const std::string text =
        format("unsupported VDI version %u.%u", version >> 16, version & 0xFFFF);
    if (!chosenByHand) {
      report(text);
      return std::nullopt;
    }
    warn(text + "; reading the header as version 1 as chosen");
  }

  const std::uint32_t headerSize = h->headerSize;
  const std::uint32_t type = h->imageType;
  const std::uint64_t mapOffset = h->mapOffset;
  dataOffset_ = h->dataOffset;
  diskSize_ = h->diskSize;
  blockSize_ = h->blockSize;
  extraBytes_ = h->extraBytes;
  const std::uint32_t blocks = h->blockCount;
  const std::uint32_t allocated = h->allocatedBlocks;

  if (headerSize == 0 || diskSize_ < kSectorSize) {
    report(format("damaged VDI header: header size %u, disk size %llu bytes", headerSize,
                  static_cast<unsigned long long>(diskSize_)));
    return std::nullopt;
  }
  if (!std::has_single_bit(blockSize_) || blockSize_ < kSectorSize) {
    report(format("damaged VDI header: block size %u is not a power of two of at least 512",
                  blockSize_));
    return std::nullopt;
  }
  if (type == kTypeUndo) {
    report("undo VDI images are not supported: the image holds only the changes to its parent "
           "disk; open the parent image instead");
    return std::nullopt;
  }
  if (type != kTypeDynamic && type != kTypeFixed && type != kTypeDifferencing) {
    report(format("unsupported VDI image type %u", type));
    return std::nullopt;
  }
  fixed_ = type == kTypeFixed;
  differencing_ = type == kTypeDifferencing;
  uuidCreate_ = vdiUuidText(h->uuidCreate);
  uuidLinkage_ = vdiUuidText(h->uuidLinkage);
  const std::uint64_t needed = diskSize_ / blockSize_ + (diskSize_ % blockSize_ != 0 ? 1 : 0);
  // Map entries past what the disk needs can map nothing: the map is read only as far as the
  // disk reaches.
  if (blocks > needed) {
    warn(format("damaged VDI header: %u blocks, but a disk of %llu bytes needs only %llu; "
                "reading the first %llu",
                blocks, static_cast<unsigned long long>(diskSize_),
                static_cast<unsigned long long>(needed), static_cast<unsigned long long>(needed)));
  }
  const std::uint64_t mapBytes = std::min<std::uint64_t>(blocks, needed) * 4;
  if (mapOffset > size || mapBytes > size - mapOffset) {
    report("damaged VDI header: the block map lies beyond the end of the file");
    return std::nullopt;
  }
  // A differencing image with nothing written yet is a fresh snapshot: all of it is the parent's.
  // A dynamic one is a disk of zeros (a new disk, or one whose map was lost): read, with a note.
  if (!fixed_ && !differencing_ && allocated == 0) {
    warn("the VDI image is empty: no block of the dynamic disk has been written; it reads as "
         "zeros");
  }

  return MapPlace{mapOffset, mapBytes};
}

bool FileReadSeekVdi::readBlockMap(const MapPlace &map) {
  blockMap_.resize(map.bytes / 4);
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t done = 0; done < map.bytes;) {
    const std::uint64_t n = std::min(kMapChunkBytes, map.bytes - done);
    chunk.resize(n);
    if (!file_.readAt(map.offset + done, chunk)) {
      report("cannot read the VDI block map: " + file_.lastError());
      return false;
    }
    for (std::uint64_t i = 0; i < n; i += 4) {
      blockMap_[(done + i) / 4] = le32(chunk, i);
    }
    done += n;
  }
  return true;
}

std::optional<std::uint64_t> FileReadSeekVdi::blockStart(std::uint64_t b) const {
  if (b >= blockMap_.size() || blockMap_[b] >= kBlockZero) {
    return std::nullopt;
  }
  if (dataOffset_ >= imageSize) {
    return imageSize;
  }
  const std::uint64_t entry = blockMap_[b];
  const std::uint64_t stride = std::uint64_t{blockSize_} + extraBytes_;
  // A block past the end of the file (a truncated image) starts at the end, where its read
  // fails; bounding entry first keeps entry × stride far from overflow.
  if (entry > (imageSize - dataOffset_) / stride + 1) {
    return imageSize;
  }
  return std::min(imageSize, dataOffset_ + entry * stride + extraBytes_);
}

std::optional<LayerAllocation> FileReadSeekVdi::allocation() const {
  if (fixed_) {
    return std::nullopt;
  }
  LayerAllocation a{.unit = "blocks"};
  for (std::uint64_t b = 0; b < blockMap_.size(); ++b) {
    if (blockMap_[b] < kBlockZero) {
      ++a.units;
      a.pastEnd += *blockStart(b) + blockSize_ > imageSize;
    }
  }
  a.bytes = a.units * blockSize_;
  return a;
}

readWriteInterface::Run FileReadSeekVdi::mapRun(std::uint64_t abs, std::uint64_t maxLength) const {
  if (differencing_) {
    return mapDifferencing(abs, maxLength);
  }
  return mapBlockRun(abs, maxLength, blockSize_, blockMap_.size(), file_,
                     [this](std::uint64_t b) { return blockStart(b); });
}

// A differencing image: a free block (or one past the map) is the parent's, a zeroed block reads
// as zeros, a stored block is in this file, and an entry that points past the file is an error.
// Neighbouring blocks of one kind make one run; stored blocks only while they follow one
// another in the file.
readWriteInterface::Run FileReadSeekVdi::mapDifferencing(std::uint64_t abs,
                                                         std::uint64_t maxLength) const {
  const auto classify = [this](std::uint64_t b) {
    Run piece;
    if (b >= blockMap_.size() || blockMap_[b] == kBlockFree) {
      piece.kind = Run::Kind::Parent;
    } else if (blockMap_[b] == kBlockZero) {
      piece.kind = Run::Kind::Zero;
    } else if (const std::optional<std::uint64_t> start = blockStart(b)) {
      piece.kind = Run::Kind::File;
      piece.file = &file_;
      piece.fileOffset = *start;
    } else {
      piece.kind = Run::Kind::Error;
    }
    return piece;
  };
  const std::uint64_t block = abs / blockSize_;
  const std::uint64_t within = abs % blockSize_;
  Run run = classify(block);
  run.length = std::min(maxLength, blockSize_ - within);
  if (run.kind == Run::Kind::File) {
    run.fileOffset += within;
  }
  for (std::uint64_t next = block + 1; run.length < maxLength && run.kind != Run::Kind::Error;
       ++next) {
    const Run piece = classify(next);
    if (piece.kind != run.kind ||
        (run.kind == Run::Kind::File && piece.fileOffset != run.fileOffset + run.length)) {
      break;
    }
    run.length += std::min<std::uint64_t>(blockSize_, maxLength - run.length);
  }
  return run;
}

} // namespace quillon
