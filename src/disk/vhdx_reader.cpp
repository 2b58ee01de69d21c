// VHDX images: fixed, dynamic and differencing.
#include "disk/vhdx_reader.h"

#include "core/crc32c.h"
#include "core/progress.h"
#include "core/text_format.h"

#include <algorithm>
#include <array>

namespace quillon {

using namespace vhdx;

namespace {

// The checksum of a structure whose checksum field counts as zero.
std::uint32_t structureChecksum(std::vector<std::uint8_t> bytes, std::size_t field) {
  putLe(bytes, field, 0, 4);
  return crc32c(bytes);
}

std::uint64_t divideUp(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

} // namespace

std::string FileReadSeekVhdx::kindText() const {
  if (metadata_.hasParent) {
    return "VHDX differencing";
  }
  return metadata_.leaveBlocksAllocated ? "VHDX fixed" : "VHDX dynamic";
}

std::optional<ParentLink> FileReadSeekVhdx::parentLink() const {
  if (!metadata_.hasParent) {
    return std::nullopt;
  }
  return vhdxParentLink(metadata_, openedPath());
}

std::string FileReadSeekVhdx::layerId() const {
  return isZero(dataWriteGuid_) ? std::string() : guidText(dataWriteGuid_);
}

void FileReadSeekVhdx::reset() {
  overlay_.clear();
  metadata_ = {};
  sequence_ = 0;
  dataWriteGuid_ = {};
  logGuid_ = {};
  logOffset_ = 0;
  logLength_ = 0;
  replayed_ = 0;
  fileEnd_ = 0;
  chunkRatio_ = 0;
  payloadBlocks_ = 0;
  bat_.clear();
}

bool FileReadSeekVhdx::open(const std::filesystem::path &path) {
  return openAfresh(
      path, [this] { reset(); }, [this](const std::filesystem::path &p) { return openImage(p); });
}

bool FileReadSeekVhdx::readFile(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return overlay_.read(file_, offset, out);
}

bool FileReadSeekVhdx::openImage(const std::filesystem::path &path) {
  if (!file_.open(path)) {
    report(format("cannot open %s: %s", path.c_str(), file_.lastError().c_str()));
    return false;
  }
  imageSize = file_.size();
  std::array<std::uint8_t, 8> id{};
  if (!file_.readAt(0, id) || !hasBytes(id, 0, kFileSignature)) {
    report("not a VHDX file: no \"vhdxfile\" identifier at its start");
    return false;
  }
  if (imageSize < kHeaderSectionBytes) {
    report("damaged VHDX: the file ends inside its header section");
    return false;
  }
  if (!readHeaders()) {
    return false;
  }
  std::string logError;
  const std::optional<VhdxLogReplay> replay =
      replayVhdxLog(file_, logOffset_, logLength_, logGuid_, overlay_, logError);
  if (!replay) {
    overlay_.clear();
    if (progress_ != nullptr) {
      progress_->inform("warning: the log of " + path.filename().string() +
                        " holds changes that cannot be replayed (" + logError +
                        "); the image is read as it was last written");
    }
  }
  replayed_ = replay ? replay->entries : 0;
  fileEnd_ = std::max({imageSize, overlay_.end(), replay ? replay->lastFileOffset : 0});

  std::uint64_t batOffset = 0;
  std::uint64_t batLength = 0;
  std::uint64_t metaOffset = 0;
  std::uint64_t metaLength = 0;
  if (!readRegions(batOffset, batLength, metaOffset, metaLength)) {
    return false;
  }
  std::string error;
  std::optional<VhdxMetadata> metadata = parseVhdxMetadata(
      [&](std::uint64_t offset, std::span<std::uint8_t> out) {
        return readFile(metaOffset + offset, out);
      },
      metaLength, error);
  if (!metadata) {
    report("damaged VHDX metadata: " + error);
    return false;
  }
  metadata_ = std::move(*metadata);
  if (metadata_.logicalSectorSize != kSectorSize) {
    report(format("this VHDX has %u-byte logical sectors; the program reads disks in %llu-byte "
                  "sectors and would misread the partitions and volumes on it, so it is not "
                  "opened",
                  metadata_.logicalSectorSize, static_cast<unsigned long long>(kSectorSize)));
    return false;
  }
  chunkRatio_ = kSectorsPerBitmap * metadata_.logicalSectorSize / metadata_.blockSize;
  payloadBlocks_ = divideUp(metadata_.virtualDiskSize, metadata_.blockSize);
  return readBat(batOffset, batLength);
}

bool FileReadSeekVhdx::readHeaders() {
  struct Candidate {
    bool valid = false;
    std::vector<std::uint8_t> bytes;
  };
  std::array<Candidate, 2> headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    Candidate &c = headers[i];
    c.bytes.resize(kHeaderBytes);
    if (!file_.readAt(i == 0 ? kHeader1Offset : kHeader2Offset, c.bytes)) {
      continue;
    }
    c.valid = hasBytes(c.bytes, 0, kHeaderSignature) &&
              structureChecksum(c.bytes, kHeaderChecksum) == le32(c.bytes, kHeaderChecksum);
  }
  const Candidate *current = nullptr;
  for (const Candidate &c : headers) {
    if (c.valid && (current == nullptr ||
                    le64(c.bytes, kHeaderSequence) > le64(current->bytes, kHeaderSequence))) {
      current = &c;
    }
  }
  if (current == nullptr) {
    report("damaged VHDX: neither header has a valid signature and checksum");
    return false;
  }
  const Bytes h(current->bytes);
  if (le16(h, kHeaderVersion) != kFormatVersion) {
    report(format("unsupported VHDX version %u", le16(h, kHeaderVersion)));
    return false;
  }
  sequence_ = le64(h, kHeaderSequence);
  dataWriteGuid_ = readGuid(h, kHeaderDataWriteGuid);
  logGuid_ = readGuid(h, kHeaderLogGuid);
  logOffset_ = le64(h, kHeaderLogOffset);
  logLength_ = le32(h, kHeaderLogLength);
  return true;
}

bool FileReadSeekVhdx::readRegions(std::uint64_t &batOffset, std::uint64_t &batLength,
                                   std::uint64_t &metadataOffset, std::uint64_t &metadataLength) {
  std::vector<std::uint8_t> table(kRegionTableBytes);
  bool found = false;
  // The second copy serves when the first is damaged.
  for (const std::uint64_t at : {kRegionTable1Offset, kRegionTable2Offset}) {
    if (readFile(at, table) && hasBytes(table, 0, kRegionSignature) &&
        structureChecksum(table, kRegionChecksum) == le32(table, kRegionChecksum)) {
      found = true;
      break;
    }
  }
  if (!found) {
    report("damaged VHDX: neither region table has a valid signature and checksum");
    return false;
  }
  const std::uint32_t count = le32(table, kRegionEntryCount);
  if (count > kMaxRegionEntries) {
    report(format("damaged VHDX region table: %u entries", count));
    return false;
  }
  bool haveBat = false;
  bool haveMetadata = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Bytes e = Bytes(table).subspan(kRegionEntries + i * kRegionEntryBytes, kRegionEntryBytes);
    const Guid id = readGuid(e, 0);
    const bool bat = id == kBatRegion;
    if (!bat && id != kMetadataRegion) {
      continue; // a region this reader has no use for
    }
    const std::uint64_t offset = le64(e, kRegionEntryOffset);
    const std::uint64_t length = le32(e, kRegionEntryLength);
    const char *name = bat ? "block table" : "metadata";
    if ((bat ? haveBat : haveMetadata)) {
      report(format("damaged VHDX region table: two %s regions", name));
      return false;
    }
    if (offset < kHeaderSectionBytes || offset % kMiB != 0 || length == 0 || offset > fileEnd_ ||
        length > fileEnd_ - offset) {
      report(format("damaged VHDX region table: the %s region (%llu bytes at %llu) lies outside "
                    "the file of %llu bytes",
                    name, static_cast<unsigned long long>(length),
                    static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(fileEnd_)));
      return false;
    }
    (bat ? batOffset : metadataOffset) = offset;
    (bat ? batLength : metadataLength) = length;
    (bat ? haveBat : haveMetadata) = true;
  }
  if (!haveBat || !haveMetadata) {
    report(format("damaged VHDX region table: no %s region", haveBat ? "metadata" : "block table"));
    return false;
  }
  return true;
}

bool FileReadSeekVhdx::readBat(std::uint64_t batOffset, std::uint64_t batLength) {
  // A differencing image needs the sector bitmap entry of its last chunk too.
  const std::uint64_t entries = metadata_.hasParent
                                    ? divideUp(payloadBlocks_, chunkRatio_) * (chunkRatio_ + 1)
                                    : payloadBlocks_ + (payloadBlocks_ - 1) / chunkRatio_;
  if (entries > batLength / 8) {
    report(format("damaged VHDX: the block table region holds %llu entries, the disk needs %llu",
                  static_cast<unsigned long long>(batLength / 8),
                  static_cast<unsigned long long>(entries)));
    return false;
  }
  bat_.resize(entries);
  constexpr std::uint64_t kChunkBytes = 1 * kMiB;
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t done = 0; done < entries * 8;) {
    const std::uint64_t n = std::min(kChunkBytes, entries * 8 - done);
    chunk.resize(n);
    if (!readFile(batOffset + done, chunk)) {
      report("cannot read the VHDX block table: " + file_.lastError());
      return false;
    }
    for (std::uint64_t i = 0; i < n; i += 8) {
      bat_[(done + i) / 8] = le64(chunk, i);
    }
    done += n;
  }
  return true;
}

std::optional<LayerAllocation> FileReadSeekVhdx::allocation() const {
  LayerAllocation a{.unit = "blocks"};
  const std::uint64_t blockSize = metadata_.blockSize;
  const std::uint64_t blocks = (metadata_.virtualDiskSize + blockSize - 1) / blockSize;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    const std::uint64_t index = block + block / chunkRatio_;
    if (index >= bat_.size()) {
      break;
    }
    const auto state = static_cast<BlockState>(bat_[index] & kBatStateMask);
    if (state == BlockState::FullyPresent || state == BlockState::PartiallyPresent) {
      ++a.units;
      // The offset is counted in MiB first, so that a hostile entry cannot wrap the sum.
      const std::uint64_t mib = bat_[index] >> kBatOffsetShift;
      a.pastEnd += mib > fileEnd_ / kMiB || mib * kMiB + blockSize > fileEnd_;
    }
  }
  a.bytes = a.units * blockSize;
  return a;
}

std::shared_ptr<const FileReadSeekVhdx::Bitmap>
FileReadSeekVhdx::sectorBitmap(std::uint64_t chunk) const {
  if (std::shared_ptr<const Bitmap> hit = bitmaps_.find(chunk)) {
    return hit;
  }
  const std::uint64_t index = chunk * (chunkRatio_ + 1) + chunkRatio_;
  if (index >= bat_.size() || (bat_[index] & kBatStateMask) != kSectorBitmapPresent) {
    return nullptr;
  }
  const std::uint64_t offset = (bat_[index] >> kBatOffsetShift) * kMiB;
  if (offset < kHeaderSectionBytes || offset >= fileEnd_) {
    return nullptr;
  }
  auto bitmap = std::make_shared<Bitmap>(kSectorBitmapBytes);
  if (!readFile(offset, *bitmap)) {
    return nullptr;
  }
  return bitmaps_.insert(chunk, std::move(bitmap));
}

readWriteInterface::Run FileReadSeekVhdx::blockRun(std::uint64_t block, std::uint64_t within,
                                                   std::uint64_t maxLength) const {
  const std::uint64_t blockSize = metadata_.blockSize;
  Run run;
  run.length = std::min(maxLength, blockSize - within);
  const std::uint64_t entry = bat_[block + block / chunkRatio_];
  const std::uint64_t offset = (entry >> kBatOffsetShift) * kMiB;
  const auto stored = [&] {
    // A block that would lie in the header section or past the end of the file is lost, not
    // read from wherever its entry points.
    if (offset < kHeaderSectionBytes || offset >= fileEnd_) {
      run.kind = Run::Kind::Error;
    } else {
      run.kind = Run::Kind::File;
      run.file = &file_;
      run.fileOffset = offset + within;
    }
    return run;
  };
  switch (static_cast<BlockState>(entry & kBatStateMask)) {
  case BlockState::NotPresent:
    run.kind = metadata_.hasParent ? Run::Kind::Parent : Run::Kind::Zero;
    return run;
  case BlockState::Undefined:
  case BlockState::Zero:
  case BlockState::Unmapped:
  case BlockState::UnmappedOld:
    run.kind = Run::Kind::Zero;
    return run;
  case BlockState::FullyPresent:
    return stored();
  case BlockState::PartiallyPresent:
    break;
  default:
    run.kind = Run::Kind::Error;
    return run;
  }
  if (!metadata_.hasParent) {
    return stored(); // only a differencing image keeps sector bitmaps; the block is here
  }
  const std::shared_ptr<const Bitmap> bitmap = sectorBitmap(block / chunkRatio_);
  if (bitmap == nullptr) {
    run.kind = Run::Kind::Error;
    return run;
  }
  // Sectors whose bits agree make one run: this file's bytes, or the parent's.
  const std::uint64_t first = ((block % chunkRatio_) * blockSize + within) / kSectorSize;
  const auto bit = [&](std::uint64_t s) { return ((*bitmap)[s / 8] >> (s % 8)) & 1U; };
  const unsigned mine = bit(first);
  std::uint64_t length = kSectorSize - within % kSectorSize;
  for (std::uint64_t s = first + 1; length < run.length && bit(s) == mine; ++s) {
    length += kSectorSize;
  }
  run.length = std::min(run.length, length);
  if (mine != 0) {
    return stored();
  }
  run.kind = Run::Kind::Parent;
  return run;
}

readWriteInterface::Run FileReadSeekVhdx::throughOverlay(Run run) const {
  if (run.kind != Run::Kind::File || overlay_.empty()) {
    return run;
  }
  if (const std::optional<VhdxOverlay::Piece> p = overlay_.pieceAt(run.fileOffset)) {
    run.length = std::min(run.length, p->start + p->length - run.fileOffset);
    if (p->data == nullptr) {
      run.kind = Run::Kind::Zero;
    } else {
      run.kind = Run::Kind::Memory;
      run.memory = p->data + (run.fileOffset - p->start); // lives as long as the reader
    }
    run.file = nullptr;
    return run;
  }
  if (const std::optional<std::uint64_t> next = overlay_.nextStart(run.fileOffset)) {
    run.length = std::min(run.length, *next - run.fileOffset);
  }
  return run;
}

readWriteInterface::Run FileReadSeekVhdx::mapRun(std::uint64_t abs, std::uint64_t maxLength) const {
  const std::uint64_t blockSize = metadata_.blockSize;
  Run run = blockRun(abs / blockSize, abs % blockSize, maxLength);
  // Neighbouring blocks of one kind, and blocks whose data follow one another in the file,
  // become one run.
  while (run.length < maxLength && (abs + run.length) % blockSize == 0 &&
         run.kind != Run::Kind::Memory) {
    const std::uint64_t next = (abs + run.length) / blockSize;
    if (next >= payloadBlocks_) {
      break;
    }
    const Run more = blockRun(next, 0, maxLength - run.length);
    if (more.kind != run.kind ||
        (run.kind == Run::Kind::File && more.fileOffset != run.fileOffset + run.length)) {
      break;
    }
    run.length += more.length;
  }
  return throughOverlay(run);
}

} // namespace quillon
