// Fixed and dynamic VHD images.
#include "disk/vhd_reader.h"

#include "core/byte_order.h"
#include "core/text_convert.h"
#include "core/text_format.h"

#include <algorithm>
#include <array>
#include <bit>

namespace quillon {

namespace {

// Footer (big-endian, 512 bytes; at the end of every VHD, copied to byte 0 of a dynamic one).
constexpr std::string_view kFooterCookie = "conectix";
constexpr std::size_t kFooterSize = 512;
constexpr std::size_t kFooterFormatVersion = 12;
constexpr std::size_t kFooterDataOffset = 16;
constexpr std::size_t kFooterCurrentSize = 48;
constexpr std::size_t kFooterCylinders = 56; // geometry: u16 cylinders, u8 heads, u8 sectors
constexpr std::size_t kFooterHeads = 58;
constexpr std::size_t kFooterSectorsPerTrack = 59;
constexpr std::size_t kFooterDiskType = 60;
constexpr std::size_t kFooterChecksum = 64;
constexpr std::size_t kFooterUniqueId = 68;
constexpr std::size_t kUuidBytes = 16;

constexpr std::uint32_t kDiskTypeFixed = 2;
constexpr std::uint32_t kDiskTypeDynamic = 3;
constexpr std::uint32_t kDiskTypeDifferencing = 4;

// Dynamic header (big-endian, 1024 bytes).
constexpr std::string_view kHeaderCookie = "cxsparse";
constexpr std::size_t kHeaderSize = 1024;
constexpr std::size_t kHeaderTableOffset = 16;
constexpr std::size_t kHeaderMaxTableEntries = 28;
constexpr std::size_t kHeaderBlockSize = 32;
constexpr std::size_t kHeaderParentUuid = 40;
constexpr std::size_t kHeaderParentName = 64; // UTF-16BE
constexpr std::size_t kParentNameBytes = 512;
constexpr std::size_t kHeaderLocators = 576;
constexpr std::size_t kLocatorCount = 8;
constexpr std::size_t kLocatorSize = 24;
// Fields of one parent locator entry.
constexpr std::size_t kLocatorCode = 0;
constexpr std::size_t kLocatorDataLength = 8;
constexpr std::size_t kLocatorDataOffset = 16;
// A path longer than this is no path (the longest Windows path is 32767 UTF-16 units).
constexpr std::uint32_t kMaxLocatorBytes = 65536;

// The block table is read in pieces of this many bytes, so a large table costs no second copy.
constexpr std::uint64_t kTableChunkBytes = 1ULL << 20;

using Footer = std::array<std::uint8_t, kFooterSize>;

// One place where a footer may be: its bytes, whether the cookie is there and whether the
// checksum (one's complement of the byte sum, checksum field left out) agrees.
struct FooterCandidate {
  Footer bytes{};
  std::uint64_t offset = 0;
  bool present = false;
  bool checksumOk = false;
};

FooterCandidate readFooter(const ImageFile &file, std::uint64_t offset, std::size_t length) {
  FooterCandidate c;
  c.offset = offset;
  if (!file.readAt(offset, std::span(c.bytes).first(length))) {
    return c;
  }
  c.present = hasBytes(c.bytes, 0, kFooterCookie);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kFooterSize; ++i) {
    if (i < kFooterChecksum || i >= kFooterChecksum + 4) {
      sum += c.bytes[i];
    }
  }
  c.checksumOk = c.present && ~sum == be32(c.bytes, kFooterChecksum);
  return c;
}

} // namespace

std::optional<VhdFooterInfo> readVhdFooter(const ImageFile &file) {
  const std::uint64_t size = file.size();
  // The footer at the end is the authority; a dynamic image also keeps a copy at byte 0, which
  // survives when the end of the file is lost.
  // A file shorter than a footer has no copy at byte 0, even when its bytes and the zeros read
  // past its end add up to a valid checksum.
  FooterCandidate head;
  FooterCandidate tail;
  if (size >= kFooterSize) {
    head = readFooter(file, 0, kFooterSize);
    tail = readFooter(file, size - kFooterSize, kFooterSize);
  }
  if (!tail.present && size >= kFooterSize - 1) {
    tail = readFooter(file, size - (kFooterSize - 1), kFooterSize - 1);
  }

  const FooterCandidate *chosen = nullptr;
  if (tail.present && be32(tail.bytes, kFooterDiskType) == kDiskTypeFixed) {
    // A fixed disk's data may begin with anything, even bytes that look like a footer.
    chosen = &tail;
  } else if (head.checksumOk) {
    chosen = &head;
  } else if (tail.checksumOk) {
    chosen = &tail;
  } else if (head.present) {
    chosen = &head;
  } else if (tail.present) {
    chosen = &tail;
  }
  if (chosen == nullptr) {
    return std::nullopt;
  }
  const Bytes f = chosen->bytes;
  VhdFooterInfo info;
  info.offset = chosen->offset;
  info.atEnd = chosen == &tail;
  info.formatVersion = be32(f, kFooterFormatVersion);
  info.dataOffset = be64(f, kFooterDataOffset);
  info.currentSize = be64(f, kFooterCurrentSize);
  info.cylinders = be16(f, kFooterCylinders);
  info.heads = u8(f, kFooterHeads);
  info.sectorsPerTrack = u8(f, kFooterSectorsPerTrack);
  info.diskType = be32(f, kFooterDiskType);
  std::copy_n(chosen->bytes.begin() + kFooterUniqueId, kUuidBytes, info.uniqueId.begin());
  return info;
}

std::string vhdUuidText(std::span<const std::uint8_t, 16> uuid) {
  if (std::all_of(uuid.begin(), uuid.end(), [](std::uint8_t b) { return b == 0; })) {
    return {};
  }
  std::string text;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += format("%02x", uuid[i]);
  }
  return text;
}

std::string FileReadSeekVHD::kindText() const {
  return fixed_ ? "VHD fixed" : differencing_ ? "VHD differencing" : "VHD dynamic";
}

void FileReadSeekVHD::reset() {
  fixed_ = false;
  diskSize_ = 0;
  fixedDataEnd_ = 0;
  blockSize_ = 0;
  bitmapBytes_ = 0;
  blockTable_.clear();
  uniqueId_.clear();
  differencing_ = false;
  parentUuid_.clear();
  parentName_.clear();
  locators_.clear();
  bitmaps_ = std::make_unique<SharedLru<std::vector<std::uint8_t>>>(kCachedBitmaps);
}

bool FileReadSeekVHD::open(const std::filesystem::path &path) {
  return openAfresh(
      path, [this] { reset(); }, [this](const std::filesystem::path &p) { return openImage(p); });
}

bool FileReadSeekVHD::openImage(const std::filesystem::path &path) {
  if (!file_.open(path)) {
    report("invalid handle ...");
    return false;
  }
  imageSize = file_.size();
  const std::optional<VhdFooterInfo> footer = readVhdFooter(file_);
  if (!footer) {
    report("not a vhd file");
    return false;
  }

  const std::uint32_t type = footer->diskType;
  diskSize_ = footer->currentSize;
  uniqueId_ = vhdUuidText(footer->uniqueId);
  if (type != kDiskTypeFixed && type != kDiskTypeDynamic && type != kDiskTypeDifferencing) {
    report(format("unsupported VHD disk type %u", type));
    return false;
  }
  if (diskSize_ < kSectorSize) {
    report(format("damaged VHD footer: the disk size is %llu bytes",
                  static_cast<unsigned long long>(diskSize_)));
    return false;
  }
  if (type != kDiskTypeFixed) {
    differencing_ = type == kDiskTypeDifferencing;
    return openDynamic(footer->dataOffset);
  }
  fixed_ = true;
  // Data runs from byte 0 up to the footer; whatever the size claims beyond reads as zeros.
  fixedDataEnd_ = footer->atEnd ? footer->offset : imageSize;
  return true;
}

bool FileReadSeekVHD::openDynamic(std::uint64_t headerOffset) {
  const std::uint64_t size = imageSize;
  std::array<std::uint8_t, kHeaderSize> header{};
  if (size < kHeaderSize || headerOffset > size - kHeaderSize ||
      !file_.readAt(headerOffset, header) || !hasBytes(header, 0, kHeaderCookie)) {
    report("damaged VHD: no dynamic disk header (cxsparse) where the footer points");
    return false;
  }
  const std::uint64_t tableOffset = be64(header, kHeaderTableOffset);
  const std::uint32_t entries = be32(header, kHeaderMaxTableEntries);
  blockSize_ = be32(header, kHeaderBlockSize);
  if (!std::has_single_bit(blockSize_) || blockSize_ < kSectorSize) {
    report(format("damaged VHD header: block size %u is not a power of two of at least 512",
                  blockSize_));
    return false;
  }
  const std::uint64_t needed = diskSize_ / blockSize_ + (diskSize_ % blockSize_ != 0 ? 1 : 0);
  // Entries past what the disk needs can map nothing: the table is read only as far as the
  // disk reaches.
  if (entries > needed) {
    warn(format("damaged VHD header: %u block table entries, but a disk of %llu bytes needs "
                "only %llu; reading the first %llu",
                entries, static_cast<unsigned long long>(diskSize_),
                static_cast<unsigned long long>(needed), static_cast<unsigned long long>(needed)));
  }
  const std::uint64_t tableBytes = std::min<std::uint64_t>(entries, needed) * 4;
  if (tableOffset > size || tableBytes > size - tableOffset) {
    report("damaged VHD header: the block table lies beyond the end of the file");
    return false;
  }

  blockTable_.resize(tableBytes / 4);
  std::vector<std::uint8_t> chunk;
  for (std::uint64_t done = 0; done < tableBytes;) {
    const std::uint64_t n = std::min(kTableChunkBytes, tableBytes - done);
    chunk.resize(n);
    if (!file_.readAt(tableOffset + done, chunk)) {
      report("cannot read the VHD block table: " + file_.lastError());
      return false;
    }
    for (std::uint64_t i = 0; i < n; i += 4) {
      blockTable_[(done + i) / 4] = be32(chunk, i);
    }
    done += n;
  }

  // One bit per sector, padded to whole sectors.
  const std::uint64_t bitmapBits = blockSize_ / kSectorSize;
  bitmapBytes_ = ((bitmapBits + 7) / 8 + kSectorSize - 1) / kSectorSize * kSectorSize;
  if (differencing_) {
    readParentFields(header);
  }
  return true;
}

void FileReadSeekVHD::readParentFields(Bytes header) {
  parentUuid_ = vhdUuidText(header.subspan<kHeaderParentUuid, kUuidBytes>());
  parentName_ = utf16beToUtf8(header.subspan(kHeaderParentName, kParentNameBytes));
  for (std::size_t i = 0; i < kLocatorCount; ++i) {
    const Bytes entry = header.subspan(kHeaderLocators + i * kLocatorSize, kLocatorSize);
    const std::string code(reinterpret_cast<const char *>(entry.data()) + kLocatorCode, 4);
    const bool wide = code == "W2ru" || code == "W2ku";
    if (!wide && code != "Wi2r" && code != "Wi2k") {
      continue; // unused entries and the Macintosh forms
    }
    const std::uint32_t length = be32(entry, kLocatorDataLength);
    const std::uint64_t offset = be64(entry, kLocatorDataOffset);
    if (length == 0 || length > kMaxLocatorBytes || offset > imageSize ||
        length > imageSize - offset) {
      continue; // a locator that points nowhere names no file; the others may
    }
    std::vector<std::uint8_t> data(length);
    if (!file_.readAt(offset, data)) {
      continue;
    }
    std::string path;
    if (wide) {
      path = utf16leToUtf8(data);
    } else {
      const std::string_view ansi(reinterpret_cast<const char *>(data.data()), data.size());
      path = windows1252ToUtf8(ansi.substr(0, ansi.find('\0')));
    }
    if (!path.empty()) {
      locators_.push_back({code, path});
    }
  }
}

namespace {

// A Windows path's components joined with '/', a leading ".\" dropped.
std::filesystem::path windowsRelative(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.starts_with("./")) {
    text.erase(0, 2);
  }
  return std::filesystem::path(text).lexically_normal();
}

std::string lastComponent(const std::string &text) {
  const std::size_t slash = text.find_last_of("\\/");
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace

std::optional<ParentLink> FileReadSeekVHD::parentLink() const {
  if (!differencing_) {
    return std::nullopt;
  }
  ParentLink link;
  link.expectedId = parentUuid_;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(openedPath(), ec).parent_path();
  const auto add = [&link](const std::filesystem::path &p) {
    if (!p.empty() &&
        std::find(link.candidates.begin(), link.candidates.end(), p) == link.candidates.end()) {
      link.candidates.push_back(p);
    }
  };
  for (const char *code : {"W2ru", "Wi2r"}) {
    for (const VhdParentLocator &l : locators_) {
      if (l.code == code) {
        const std::filesystem::path relative = windowsRelative(l.path);
        add(relative.is_absolute() ? relative : (folder / relative).lexically_normal());
      }
    }
  }
  for (const char *code : {"W2ku", "Wi2k"}) {
    for (const VhdParentLocator &l : locators_) {
      if (l.code != code) {
        continue;
      }
      if (l.path.starts_with('/')) {
        add(l.path); // written where paths are POSIX paths
      }
      // A Windows path ("C:\\VMs\\base.vhd") does not exist here; its file may lie beside.
      if (const std::string name = lastComponent(l.path); !name.empty()) {
        add(folder / name);
      }
    }
  }
  if (const std::string name = lastComponent(parentName_); !name.empty()) {
    add(folder / name);
  }
  link.named = !parentName_.empty()   ? parentName_
               : !locators_.empty()   ? locators_.front().path
               : !parentUuid_.empty() ? parentUuid_
                                      : std::string("no parent file");
  return link;
}

readWriteInterface::Run FileReadSeekVHD::mapRun(std::uint64_t abs, std::uint64_t maxLength) const {
  Run run;
  if (fixed_) {
    if (abs >= fixedDataEnd_) {
      run.length = maxLength;
      return run;
    }
    run.kind = Run::Kind::File;
    run.file = &file_;
    run.fileOffset = abs;
    run.length = std::min(maxLength, fixedDataEnd_ - abs);
    return run;
  }

  if (differencing_) {
    return mapDifferencing(abs, maxLength);
  }
  return mapBlockRun(abs, maxLength, blockSize_, blockTable_.size(), file_,
                     [this](std::uint64_t b) -> std::optional<std::uint64_t> {
                       if (b >= blockTable_.size() || blockTable_[b] == kUnallocated) {
                         return std::nullopt;
                       }
                       // A block past the end of the file (a truncated image) reads as a
                       // failure, which costs only its block.
                       return std::uint64_t{blockTable_[b]} * kSectorSize + bitmapBytes_;
                     });
}

std::optional<LayerAllocation> FileReadSeekVHD::allocation() const {
  if (fixed_) {
    return std::nullopt;
  }
  LayerAllocation a{.unit = "blocks"};
  for (const std::uint32_t entry : blockTable_) {
    if (entry != kUnallocated) {
      ++a.units;
      a.pastEnd += std::uint64_t{entry} * kSectorSize + bitmapBytes_ + blockSize_ > imageSize;
    }
  }
  a.bytes = a.units * blockSize_;
  return a;
}

std::shared_ptr<const std::vector<std::uint8_t>>
FileReadSeekVHD::sectorBitmap(std::uint64_t b) const {
  if (auto kept = bitmaps_->find(b)) {
    return kept;
  }
  auto bitmap = std::make_shared<std::vector<std::uint8_t>>(bitmapBytes_);
  if (!file_.readAt(std::uint64_t{blockTable_[b]} * kSectorSize, *bitmap)) {
    return nullptr;
  }
  return bitmaps_->insert(b, std::move(bitmap));
}

// A differencing image: a block without a table entry is wholly the parent's; in a stored
// block, each sector whose bitmap bit (most significant bit first) is set is in this file, the
// others are the parent's. Neighbouring sectors of the parent's, across blocks too, make one
// run; sectors in this file make one run up to the end of their block, where the next bitmap
// lies between.
readWriteInterface::Run FileReadSeekVHD::mapDifferencing(std::uint64_t abs,
                                                         std::uint64_t maxLength) const {
  Run run;
  run.kind = Run::Kind::Parent;
  const std::uint64_t end = abs + maxLength;
  for (std::uint64_t pos = abs; pos < end;) {
    const std::uint64_t block = pos / blockSize_;
    const std::uint64_t blockEnd = std::min(end, (block + 1) * blockSize_);
    Run piece;
    piece.kind = Run::Kind::Parent;
    piece.length = blockEnd - pos;
    if (block < blockTable_.size() && blockTable_[block] != kUnallocated) {
      const std::uint64_t start = std::uint64_t{blockTable_[block]} * kSectorSize;
      const std::shared_ptr<const std::vector<std::uint8_t>> bitmap =
          start < imageSize ? sectorBitmap(block) : nullptr;
      if (bitmap == nullptr) {
        piece.kind = Run::Kind::Error; // the block lies beyond the file or cannot be read
      } else {
        const std::uint64_t within = pos - block * blockSize_;
        const auto held = [&bitmap](std::uint64_t s) {
          return ((*bitmap)[s / 8] >> (7 - s % 8) & 1) != 0;
        };
        const std::uint64_t first = within / kSectorSize;
        const bool inFile = held(first);
        std::uint64_t s = first + 1;
        const std::uint64_t sectors =
            (blockEnd - block * blockSize_ + kSectorSize - 1) / kSectorSize;
        while (s < sectors && held(s) == inFile) {
          ++s;
        }
        piece.length = std::min(blockEnd, block * blockSize_ + s * kSectorSize) - pos;
        if (inFile) {
          piece.kind = Run::Kind::File;
          piece.file = &file_;
          piece.fileOffset = start + bitmapBytes_ + within;
        }
      }
    }
    if (pos == abs) {
      run = piece;
    } else if (piece.kind != Run::Kind::Parent || run.kind != Run::Kind::Parent) {
      break;
    } else {
      run.length += piece.length;
    }
    if (run.kind != Run::Kind::Parent) {
      break;
    }
    pos += piece.length;
  }
  return run;
}

} // namespace quillon
