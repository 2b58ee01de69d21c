// Sparse, stream-optimized and flat VMDK extents.
#include "disk/vmdk_reader.h"

#include "core/byte_order.h"
#include "core/text_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <zlib.h>

namespace quillon {

namespace {

constexpr std::uint32_t kSparseMagic = 0x564D444B; // "KDMV"
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kFlagsOffset = 8;
constexpr std::size_t kCapacityOffset = 12;
constexpr std::size_t kGrainSizeOffset = 20;
constexpr std::size_t kDescriptorOffsetOffset = 28;
constexpr std::size_t kDescriptorSizeOffset = 36;
constexpr std::size_t kNumGTEsPerGTOffset = 44;
constexpr std::size_t kRgdOffsetOffset = 48;
constexpr std::size_t kGdOffsetOffset = 56;
constexpr std::size_t kOverHeadOffset = 64;
constexpr std::size_t kCompressAlgorithmOffset = 77;

constexpr std::uint32_t kFlagRedundantTable = 1U << 1;
constexpr std::uint32_t kFlagCompressed = 1U << 16;
constexpr std::uint64_t kGdAtEnd = ~0ULL; // stream-optimized: the footer holds the directory
constexpr std::uint16_t kCompressionDeflate = 1;

// Bounds that keep a damaged header from asking for absurd work or memory.
constexpr std::uint64_t kMaxGrainSectors = 1ULL << 16;    // 32 MiB grains
constexpr std::uint32_t kMaxTableEntries = 1U << 16;      // 256 KiB tables
constexpr std::uint64_t kMaxCapacitySectors = 1ULL << 42; // 2 PiB
constexpr std::uint64_t kMaxDescriptorBytes = 1ULL << 20;
constexpr std::uint64_t kMaxCompressedGrainSectors = 2048; // 1 MiB of buffer
constexpr std::size_t kGrainMarkerSize = 12;               // u64 lba, u32 compressed size

} // namespace

std::optional<std::string> readEmbeddedVmdkDescriptor(const ImageFile &file,
                                                      std::span<const std::uint8_t> header) {
  const std::uint64_t descSector = le64(header, kDescriptorOffsetOffset);
  const std::uint64_t descSectors = le64(header, kDescriptorSizeOffset);
  if (le32(header, kMagicOffset) != kSparseMagic || descSector == 0 || descSectors == 0 ||
      descSectors > kMaxDescriptorBytes / kSectorSize || descSector >= file.size() / kSectorSize) {
    return std::nullopt;
  }
  std::string text(descSectors * kSectorSize, '\0');
  if (!file.readAt(descSector * kSectorSize,
                   {reinterpret_cast<std::uint8_t *>(text.data()), text.size()})) {
    return std::nullopt;
  }
  return text;
}

std::string FileReadSeekVmdk::kindText() const {
  if (deltaExtent_ != nullptr) {
    return deltaExtent_->kindText();
  }
  if (zeroExtent_) {
    return "VMDK zero extent";
  }
  if (!sparse_) {
    return "VMDK flat";
  }
  return compressed_ ? "VMDK stream-optimized sparse" : "VMDK sparse";
}

std::optional<ParentLink> FileReadSeekVmdk::parentLink() const {
  if (!delta_ || !isDeltaDescriptor(descriptorInfo)) {
    return std::nullopt; // an extent of a split delta: its set names the parent
  }
  return vmdkParentLink(descriptorInfo, openedPath());
}

bool FileReadSeekVmdk::open(const std::filesystem::path &path) {
  setOpenedPath(path);
  const VmdkExtent *given = extents.empty() ? nullptr : &extents.front();
  if (given != nullptr && given->type == "ZERO") {
    zeroExtent_ = true;
    sectors_ = given->sectorCount;
    return true;
  }
  // Delta and device extents hold no disk of their own; reading them as raw data would show
  // garbage as if it were the disk.
  if (given != nullptr && !given->type.empty() && given->type != "SPARSE" &&
      given->type != "FLAT" && given->type != "VMFS" && !isVmdkDeltaExtentType(given->type)) {
    fail("extent type " + given->type + " is not supported");
    return false;
  }
  if (!file_.open(path)) {
    fail(format("cannot open %s: %s", path.c_str(), file_.lastError().c_str()));
    return false;
  }
  imageSize = file_.size();
  std::array<std::uint8_t, 512> header{};
  if (!file_.readAt(0, header)) {
    fail(format("cannot read %s: %s", path.c_str(), file_.lastError().c_str()));
    return false;
  }
  if (le32(header, kMagicOffset) == kSparseMagic) {
    return openSparse(header);
  }
  if (auto delta = makeVmdkDeltaExtent(header)) {
    return openDeltaExtent(std::move(delta), header, given != nullptr);
  }
  if (given != nullptr && isVmdkDeltaExtentType(given->type)) {
    report("no " + given->type + " extent header in " + path.filename().string());
    return false;
  }
  if (equalsNoCase(extentType, "SPARSE") ||
      (given != nullptr && equalsNoCase(given->type, "SPARSE"))) {
    report("no sparse extent header (KDMV) in " + path.filename().string() +
           "; choose the extent type FLAT for a raw file");
    return false;
  }
  // Flat: identity mapping from the extent's offset inside the file.
  if (given == nullptr) {
    extents.push_back({});
  }
  flatOffsetBytes_ =
      given != nullptr ? std::min(given->flatOffset, imageSize / kSectorSize) * kSectorSize : 0;
  const std::uint64_t fileSectors = (imageSize - flatOffsetBytes_) / kSectorSize;
  sectors_ = (given != nullptr && given->sectorCount != 0) ? given->sectorCount : fileSectors;
  if (extentType.empty()) {
    extentType = "FLAT";
  }
  return true;
}

bool FileReadSeekVmdk::openSparse(std::span<const std::uint8_t> header) {
  sparse_ = true;
  std::array<std::uint8_t, 512> footer{};
  std::span<const std::uint8_t> h = header;
  std::uint64_t gdOffset = le64(h, kGdOffsetOffset);
  if (gdOffset == kGdAtEnd) {
    // Stream-optimized: the valid header is the footer, 1024 bytes before the end (followed by
    // the end-of-stream marker). Without it the file was cut short: the grains are found by
    // walking their markers from the start.
    if (imageSize < 1536 || !file_.readAt(imageSize - 1024, footer) ||
        le32(footer, kMagicOffset) != kSparseMagic) {
      footerLost_ = true;
    } else {
      h = footer;
      gdOffset = le64(h, kGdOffsetOffset);
    }
  }
  const std::uint32_t flags = le32(h, kFlagsOffset);
  capacity_ = le64(h, kCapacityOffset);
  grainSize_ = le64(h, kGrainSizeOffset);
  numGTEsPerGT_ = le32(h, kNumGTEsPerGTOffset);
  const std::uint64_t rgdOffset = le64(h, kRgdOffsetOffset);
  compressed_ = (flags & kFlagCompressed) != 0;
  if (compressed_ && le16(h, kCompressAlgorithmOffset) != kCompressionDeflate) {
    report("VMDK grains use an unknown compression");
    return false;
  }
  if (!std::has_single_bit(grainSize_) || grainSize_ > kMaxGrainSectors || numGTEsPerGT_ == 0 ||
      numGTEsPerGT_ > kMaxTableEntries || std::uint64_t{numGTEsPerGT_} * 4 > imageSize ||
      capacity_ > kMaxCapacitySectors || (compressed_ && grainSize_ > kMaxCompressedGrainSectors)) {
    report(format("damaged VMDK header: capacity %llu, grain size %llu, %u table entries",
                  static_cast<unsigned long long>(capacity_),
                  static_cast<unsigned long long>(grainSize_), numGTEsPerGT_));
    return false;
  }
  gtSpan_ = grainSize_ * numGTEsPerGT_;
  const std::uint64_t gdCount = (capacity_ + gtSpan_ - 1) / gtSpan_;
  // The directory must fit in the file: a header cannot make us allocate more than the image.
  if (gdCount * 4 > imageSize) {
    report("damaged VMDK header: the grain directory would be larger than the file");
    return false;
  }
  if (footerLost_) {
    if (!compressed_ || !rebuildFromMarkers(gdCount, le64(h, kOverHeadOffset))) {
      report("stream-optimized VMDK without a readable footer");
      return false;
    }
    sectors_ = capacity_;
    readDescriptor(header);
    return true;
  }
  const std::uint64_t dirSector =
      ((flags & kFlagRedundantTable) != 0 && rgdOffset != 0) ? rgdOffset : gdOffset;
  grainDirectory_.assign(gdCount, 0);
  std::vector<std::uint8_t> raw(gdCount * 4);
  if (dirSector == 0 || dirSector > imageSize / kSectorSize ||
      !file_.readAt(dirSector * kSectorSize, raw)) {
    report("cannot read the VMDK grain directory");
    return false;
  }
  for (std::uint64_t i = 0; i < gdCount; ++i) {
    grainDirectory_[i] = le32(raw, i * 4);
  }
  sectors_ = capacity_;

  readDescriptor(header);
  return true;
}

bool FileReadSeekVmdk::openDeltaExtent(std::unique_ptr<VmdkDeltaExtent> extent,
                                       std::span<const std::uint8_t> header, bool fromDescriptor) {
  const std::string name = openedPath().filename().string();
  if (!extent->open(file_, header)) {
    report(extent->error() + " (" + name + ")");
    return false;
  }
  if (!extent->warning().empty()) {
    warn(name + ": " + extent->warning());
  }
  if (!fromDescriptor) {
    // Only the delta's descriptor names its parent.
    warn(name + " is the " + extent->typeWord() +
         " extent of a snapshot delta, read without its descriptor: what only its parent holds "
         "reads as zeros");
  }
  extentType = extent->typeWord();
  sectors_ = extent->sectorCount();
  deltaExtent_ = std::move(extent);
  return true;
}

readWriteInterface::Run FileReadSeekVmdk::mapDeltaExtent(std::uint64_t abs,
                                                         std::uint64_t maxLength) const {
  const VmdkDeltaExtent::Piece piece = deltaExtent_->map(abs, maxLength);
  Run run;
  run.length = piece.length;
  switch (piece.kind) {
  case VmdkDeltaExtent::Piece::Kind::Stored:
    run.kind = Run::Kind::File;
    run.file = &file_;
    run.fileOffset = piece.fileOffset;
    break;
  case VmdkDeltaExtent::Piece::Kind::Parent:
    run.kind = Run::Kind::Parent;
    break;
  case VmdkDeltaExtent::Piece::Kind::Zero:
    run.kind = Run::Kind::Zero;
    break;
  case VmdkDeltaExtent::Piece::Kind::Error:
    run.kind = Run::Kind::Error;
    break;
  }
  return run;
}

void FileReadSeekVmdk::readDescriptor(std::span<const std::uint8_t> header) {
  // The embedded descriptor is informative: the header alone decides the mapping.
  if (const std::optional<std::string> text = readEmbeddedVmdkDescriptor(file_, header)) {
    VmdkDescriptor d = parseVmdkDescriptor(*text);
    descriptorInfo = d.info;
    delta_ = delta_ || isDeltaDescriptor(descriptorInfo);
    if (extents.empty()) {
      extents = std::move(d.extents);
    }
    if (!extents.empty() && !extents.back().type.empty()) {
      extentType = extents.back().type;
    }
  }
  if (extentType.empty()) {
    extentType = "SPARSE";
  }
}

bool FileReadSeekVmdk::rebuildFromMarkers(std::uint64_t gdCount, std::uint64_t firstSector) {
  // Each marker starts a sector: a grain's (its disk sector, the compressed size, the data) or a
  // table's, directory's or footer's (size 0, then the type and that many sectors).
  constexpr std::uint32_t kEndOfStream = 0;
  rebuilt_.assign(gdCount, nullptr);
  std::vector<std::shared_ptr<GrainTable>> tables(gdCount);
  std::array<std::uint8_t, 16> marker{};
  std::uint64_t at = std::max<std::uint64_t>(firstSector, 1) * kSectorSize;
  for (; at + kGrainMarkerSize <= imageSize;
       at = (at + kSectorSize - 1) / kSectorSize * kSectorSize) {
    if (!file_.readAt(at, marker)) {
      return false;
    }
    const std::uint64_t value = le64(marker, 0);
    const std::uint32_t size = le32(marker, 8);
    if (size == 0) {
      if (le32(marker, 12) == kEndOfStream) {
        break;
      }
      // Metadata: the marker's sector and value sectors of tables or directory.
      if (value > imageSize / kSectorSize) {
        break;
      }
      at += kSectorSize + value * kSectorSize;
      continue;
    }
    const std::uint64_t grain = value / grainSize_;
    // A grain table entry holds a 32-bit sector: a grain further into the file has no place.
    if (value % grainSize_ != 0 || grain / numGTEsPerGT_ >= gdCount ||
        at / kSectorSize > std::numeric_limits<std::uint32_t>::max()) {
      break; // not a marker: what follows cannot be trusted
    }
    std::shared_ptr<GrainTable> &table = tables[grain / numGTEsPerGT_];
    if (table == nullptr) {
      table = std::make_shared<GrainTable>(numGTEsPerGT_, 0);
    }
    (*table)[grain % numGTEsPerGT_] = static_cast<std::uint32_t>(at / kSectorSize);
    at += kGrainMarkerSize + size;
  }
  grainDirectory_.assign(gdCount, 0);
  for (std::uint64_t i = 0; i < gdCount; ++i) {
    if (tables[i] != nullptr) {
      grainDirectory_[i] = 1; // held in memory, never read from the file
      rebuilt_[i] = std::move(tables[i]);
    }
  }
  return true;
}

std::shared_ptr<const FileReadSeekVmdk::GrainTable>
FileReadSeekVmdk::grainTable(std::uint64_t gdIndex) const {
  if (footerLost_) {
    return rebuilt_[gdIndex];
  }
  if (auto cached = tables_.find(gdIndex)) {
    return cached;
  }
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(numGTEsPerGT_) * 4);
  const std::uint64_t at = static_cast<std::uint64_t>(grainDirectory_[gdIndex]) * kSectorSize;
  // A table outside the file was cut off with it: its grains are unknown, not unwritten.
  if (at > imageSize || raw.size() > imageSize - at || !file_.readAt(at, raw)) {
    return nullptr;
  }
  auto table = std::make_shared<GrainTable>(numGTEsPerGT_);
  for (std::uint32_t i = 0; i < numGTEsPerGT_; ++i) {
    (*table)[i] = le32(raw, static_cast<std::size_t>(i) * 4);
  }
  return tables_.insert(gdIndex, std::move(table));
}

std::shared_ptr<const FileReadSeekVmdk::Grain>
FileReadSeekVmdk::compressedGrain(std::uint64_t grainSector) const {
  if (auto cached = grains_.find(grainSector)) {
    return cached;
  }
  std::array<std::uint8_t, kGrainMarkerSize> marker{};
  const std::uint64_t at = grainSector * kSectorSize;
  if (!file_.readAt(at, marker)) {
    return nullptr;
  }
  const std::uint32_t size = le32(marker, 8);
  // Deflate never grows data by more than a few bytes per 16 KiB block; anything far larger
  // than a grain is damage, and the data must lie inside the file.
  const std::uint64_t grainBytes = grainSize_ * kSectorSize;
  const std::uint64_t limit = grainBytes + grainBytes / 8 + 1024;
  if (size == 0 || size > limit || at + kGrainMarkerSize + size > imageSize) {
    return nullptr;
  }
  // Each thread keeps its buffer for the compressed bytes; the grain itself is new, because
  // other threads may still copy from the grains the cache gives up.
  thread_local std::vector<std::uint8_t> compressed;
  compressed.resize(size);
  if (!file_.readAt(at + kGrainMarkerSize, compressed)) {
    return nullptr;
  }
  std::shared_ptr<std::uint8_t[]> grain =
      std::make_shared_for_overwrite<std::uint8_t[]>(grainBytes);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    return nullptr;
  }
  zs.next_in = compressed.data();
  zs.avail_in = size;
  zs.next_out = grain.get();
  zs.avail_out = static_cast<uInt>(grainBytes);
  const int rc = inflate(&zs, Z_FINISH);
  const std::size_t produced = grainBytes - zs.avail_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) {
    return nullptr;
  }
  // The last grain of a disk may decompress to less than a full grain.
  std::fill(grain.get() + produced, grain.get() + grainBytes, std::uint8_t{0});
  return grains_.insert(grainSector, std::move(grain));
}

std::optional<LayerAllocation> FileReadSeekVmdk::allocation() const {
  if (deltaExtent_ != nullptr) {
    return deltaExtent_->allocation();
  }
  if (!sparse_) {
    return std::nullopt;
  }
  LayerAllocation a{.unit = "grains", .tableUnit = "grain tables"};
  const std::uint64_t grainBytes = grainSize_ * kSectorSize;
  std::uint64_t lastGrain = 0; // the compressed grain that lies last in the file
  for (std::uint64_t gd = 0; gd < grainDirectory_.size(); ++gd) {
    if (grainDirectory_[gd] == 0) {
      continue;
    }
    ++a.tables;
    const std::shared_ptr<const GrainTable> table = grainTable(gd);
    if (table == nullptr) {
      ++a.tablesOutside;
      continue;
    }
    for (const std::uint32_t entry : *table) {
      if (entry <= 1) {
        continue;
      }
      ++a.units;
      const std::uint64_t at = std::uint64_t{entry} * kSectorSize;
      if (compressed_) {
        // A compressed grain ends where its marker says; only the last one in the file can
        // run past the end without starting there.
        lastGrain = std::max<std::uint64_t>(lastGrain, entry);
        a.pastEnd += at >= imageSize ? 1 : 0;
      } else {
        a.pastEnd += at + grainBytes > imageSize ? 1 : 0;
      }
    }
  }
  if (compressed_ && lastGrain != 0 && lastGrain * kSectorSize < imageSize) {
    std::array<std::uint8_t, kGrainMarkerSize> marker{};
    const std::uint64_t at = lastGrain * kSectorSize;
    if (file_.readAt(at, marker) && at + kGrainMarkerSize + le32(marker, 8) > imageSize) {
      ++a.pastEnd;
    }
  }
  a.bytes = a.units * grainBytes;
  a.directoryLost = footerLost_;
  return a;
}

readWriteInterface::Run FileReadSeekVmdk::mapRun(std::uint64_t abs, std::uint64_t maxLength) const {
  Run run;
  run.length = maxLength;
  if (zeroExtent_) {
    return run;
  }
  if (deltaExtent_ != nullptr) {
    return mapDeltaExtent(abs, maxLength);
  }
  if (!sparse_) {
    run.kind = Run::Kind::File;
    run.file = &file_;
    run.fileOffset = flatOffsetBytes_ + abs;
    return run;
  }
  const std::uint64_t grainBytes = grainSize_ * kSectorSize;
  const std::uint64_t sector = abs / kSectorSize;
  const std::uint64_t gdIndex = sector / gtSpan_;
  if (gdIndex >= grainDirectory_.size()) {
    return run; // past the capacity
  }
  const std::uint64_t tableEnd = (gdIndex + 1) * gtSpan_ * kSectorSize;
  // What a delta never wrote is its parent's; what a base never wrote reads as zeros.
  const Run::Kind unwritten = delta_ ? Run::Kind::Parent : Run::Kind::Zero;
  if (grainDirectory_[gdIndex] == 0) {
    run.kind = unwritten;
    run.length = std::min(maxLength, tableEnd - abs);
    return run;
  }
  const std::shared_ptr<const GrainTable> table = grainTable(gdIndex);
  if (table == nullptr) {
    run.kind = Run::Kind::Error;
    run.length = std::min(maxLength, tableEnd - abs);
    return run;
  }
  std::uint64_t gtIndex = (sector % gtSpan_) / grainSize_;
  const std::uint64_t inGrain = abs % grainBytes;
  const std::uint32_t entry = (*table)[gtIndex];
  std::uint64_t length = grainBytes - inGrain;
  if (entry <= 1) { // 0: never written, 1: written as zeros
    run.kind = entry == 0 ? unwritten : Run::Kind::Zero;
    while (length < maxLength && gtIndex + 1 < numGTEsPerGT_ && (*table)[gtIndex + 1] == entry) {
      ++gtIndex;
      length += grainBytes;
    }
    run.length = std::min(maxLength, length);
    return run;
  }
  if (compressed_) {
    return decodedRun(compressedGrain(entry), inGrain, std::min(maxLength, length));
  }
  // Grains that follow each other in the file are read in one go.
  std::uint64_t expect = static_cast<std::uint64_t>(entry) + grainSize_;
  while (length < maxLength && gtIndex + 1 < numGTEsPerGT_ && (*table)[gtIndex + 1] == expect) {
    ++gtIndex;
    expect += grainSize_;
    length += grainBytes;
  }
  run.kind = Run::Kind::File;
  run.file = &file_;
  run.fileOffset = static_cast<std::uint64_t>(entry) * kSectorSize + inGrain;
  run.length = std::min(maxLength, length);
  return run;
}

} // namespace quillon
