// QCOW2 images: L1/L2 mapping, subclusters, compressed clusters, external data files, internal
// snapshots and backing files.
#include "disk/qcow2_reader.h"

#include "core/byte_order.h"
#include "core/text_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <zlib.h>
#include <zstd.h>

namespace quillon {

namespace {

constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ULL; // bits 9-55 of L1 and L2 entries
constexpr std::uint64_t kCopied = 1ULL << 63;
constexpr std::uint64_t kCompressed = 1ULL << 62;
constexpr std::uint64_t kZeroFlag = 1ULL << 0;
constexpr std::uint64_t kDescriptorMask = (1ULL << 62) - 1;
constexpr std::uint64_t kSubclusters = 32;
constexpr std::uint64_t kCompressedSectorSize = 512;

// Backing formats whose files the factory opens; anything else is refused when the image is
// opened rather than read as something it is not.
constexpr std::array<const char *, 6> kReadableBackingFormats = {"qcow2", "raw", "vmdk",
                                                                 "vpc",   "vdi", "vhdx"};

// A compressed cluster as a raw deflate stream: the bytes it gives, at most the cluster's size;
// nullopt when the stream is damaged or would give more than a cluster.
std::optional<std::size_t> inflateCluster(std::span<std::uint8_t> compressed,
                                          std::span<std::uint8_t> cluster) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
    return std::nullopt;
  }
  zs.next_in = compressed.data();
  zs.avail_in = static_cast<uInt>(compressed.size());
  zs.next_out = cluster.data();
  zs.avail_out = static_cast<uInt>(cluster.size());
  int rc = inflate(&zs, Z_FINISH);
  const std::size_t produced = cluster.size() - zs.avail_out;
  if (rc != Z_STREAM_END && zs.avail_out == 0) {
    // The cluster is full: the stream must end here, not inflate past the cluster.
    std::array<std::uint8_t, 1> more{};
    zs.next_out = more.data();
    zs.avail_out = 1;
    rc = inflate(&zs, Z_FINISH);
    if (zs.avail_out == 0) {
      rc = Z_DATA_ERROR;
    } else if (rc == Z_BUF_ERROR) {
      rc = Z_STREAM_END; // full, and the padding of its last sector holds no more data
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return std::nullopt;
  }
  return produced;
}

// A compressed cluster as a zstd frame, followed by the padding of its last sector: the bytes it
// gives, at most the cluster's size; nullopt when the frame is damaged or gives more.
std::optional<std::size_t> unzstdCluster(std::span<std::uint8_t> compressed,
                                         std::span<std::uint8_t> cluster) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                     &ZSTD_freeDCtx);
  if (!context) {
    return std::nullopt;
  }
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  ZSTD_outBuffer out{cluster.data(), cluster.size(), 0};
  while (true) {
    const std::size_t rc = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(rc) != 0) {
      return std::nullopt;
    }
    if (rc == 0) {
      return out.pos; // the frame ended
    }
    if (out.pos == out.size) {
      // The cluster is full but the frame goes on: it would give more than a cluster.
      std::array<std::uint8_t, 1> more{};
      ZSTD_outBuffer extra{more.data(), more.size(), 0};
      const std::size_t next = ZSTD_decompressStream(context.get(), &extra, &in);
      if (ZSTD_isError(next) != 0 || extra.pos != 0) {
        return std::nullopt;
      }
      return next == 0 ? std::optional<std::size_t>(out.pos) : std::nullopt;
    }
    if (in.pos == in.size) {
      return std::nullopt; // the frame is cut short
    }
  }
}

} // namespace

std::string FileReadSeekQcow2::kindText() const {
  std::string text = format("QCOW2 v%u", header_.version);
  std::vector<std::string> notes;
  if (header_.extendedL2()) {
    notes.emplace_back("extended L2");
  }
  if (header_.externalData()) {
    notes.push_back("data file " + header_.dataFile);
  }
  if ((header_.incompatible & kQcowCorrupt) != 0) {
    notes.emplace_back("marked corrupt");
  }
  if (const Qcow2Snapshot *s = openedSnapshot()) {
    notes.push_back("snapshot " + s->id + " " + s->name);
  }
  for (std::size_t i = 0; i < notes.size(); ++i) {
    text += (i == 0 ? " (" : ", ") + notes[i];
  }
  return notes.empty() ? text : text + ")";
}

std::optional<ParentLink> FileReadSeekQcow2::parentLink() const {
  if (header_.backingFile.empty()) {
    return std::nullopt;
  }
  ParentLink link;
  link.named = header_.backingFile;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(openedPath(), ec).parent_path();
  const std::filesystem::path given(header_.backingFile);
  link.candidates.push_back(given.is_absolute() ? given : folder / given);
  if (given.has_filename() && folder / given.filename() != link.candidates.front()) {
    link.candidates.push_back(folder / given.filename());
  }
  return link;
}

bool FileReadSeekQcow2::open(const std::filesystem::path &path) {
  setOpenedPath(path);
  const std::string name = path.filename().string();
  if (!file_.open(path)) {
    report(format("cannot open %s: %s", path.c_str(), file_.lastError().c_str()));
    return false;
  }
  imageSize = file_.size();
  std::string error;
  std::optional<Qcow2Header> h = readQcow2Header(file_, name, error);
  if (!h) {
    report(error);
    return false;
  }
  header_ = std::move(*h);
  if (!header_.backingFile.empty() && !header_.backingFormat.empty() &&
      std::none_of(kReadableBackingFormats.begin(), kReadableBackingFormats.end(),
                   [&](const char *f) { return header_.backingFormat == f; })) {
    report("the backing file " + header_.backingFile + " of " + name + " is a " +
           header_.backingFormat + " image, a format that cannot be read");
    return false;
  }
  std::optional<std::vector<Qcow2Snapshot>> snaps = readQcow2Snapshots(file_, header_, error);
  if (!snaps) {
    // A damaged snapshot table costs the snapshots, not the current state.
    if (!snapshot.empty()) {
      report(name + ": " + error);
      return false;
    }
    snaps.emplace();
  }
  snapshots_ = std::move(*snaps);
  std::uint64_t l1Offset = header_.l1Offset;
  std::uint64_t l1Size = header_.l1Size;
  diskSize_ = header_.size;
  if (!snapshot.empty() && !chooseSnapshot(l1Offset, l1Size)) {
    return false;
  }
  if (header_.externalData() && !openDataFile(path)) {
    return false;
  }
  l2Entries_ = header_.clusterSize() / (header_.extendedL2() ? 16 : 8);
  return readL1(l1Offset, l1Size);
}

bool FileReadSeekQcow2::chooseSnapshot(std::uint64_t &l1Offset, std::uint64_t &l1Size) {
  auto it = std::find_if(snapshots_.begin(), snapshots_.end(),
                         [&](const Qcow2Snapshot &s) { return s.id == snapshot; });
  if (it == snapshots_.end()) {
    it = std::find_if(snapshots_.begin(), snapshots_.end(),
                      [&](const Qcow2Snapshot &s) { return s.name == snapshot; });
  }
  if (it == snapshots_.end()) {
    std::string list;
    for (const Qcow2Snapshot &s : snapshots_) {
      list += (list.empty() ? "" : ", ") + s.id + " (" + s.name + ")";
    }
    report("QCOW2 image " + openedPath().filename().string() + " has no snapshot " + snapshot +
           (list.empty() ? std::string("; it has no snapshots") : "; its snapshots: " + list));
    return false;
  }
  if (it->diskSize > kQcowMaxDiskBytes) {
    report("damaged QCOW2 snapshot table: snapshot " + it->id + " has an impossible disk size");
    return false;
  }
  chosen_ = static_cast<int>(it - snapshots_.begin());
  l1Offset = it->l1Offset;
  l1Size = it->l1Size;
  diskSize_ = it->diskSize;
  return true;
}

bool FileReadSeekQcow2::openDataFile(const std::filesystem::path &path) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
  const std::filesystem::path given(header_.dataFile);
  std::vector<std::filesystem::path> tries{given.is_absolute() ? given : folder / given};
  if (given.has_filename() && folder / given.filename() != tries.front()) {
    tries.push_back(folder / given.filename());
  }
  for (const auto &p : tries) {
    if (std::filesystem::is_regular_file(p, ec) && dataFile_.open(p)) {
      return true;
    }
  }
  std::string looked;
  for (const auto &p : tries) {
    looked += (looked.empty() ? "" : ", ") + p.string();
  }
  report("cannot find the data file of " + path.filename().string() + ": it names " +
         header_.dataFile + " (looked for " + looked + ")");
  return false;
}

bool FileReadSeekQcow2::readL1(std::uint64_t l1Offset, std::uint64_t l1Size) {
  // Entries past what the disk needs map nothing; an L1 table shorter than the disk leaves the
  // rest unallocated.
  const std::uint64_t span = l2Entries_ * header_.clusterSize();
  const std::uint64_t needed = (diskSize_ + span - 1) / span;
  const std::uint64_t count = std::min(l1Size, needed);
  if (l1Size > imageSize / 8 || l1Offset > imageSize || (imageSize - l1Offset) / 8 < count) {
    report(format("damaged QCOW2 image %s: its L1 table (%llu entries at %llu) lies outside the "
                  "file",
                  openedPath().filename().c_str(), static_cast<unsigned long long>(l1Size),
                  static_cast<unsigned long long>(l1Offset)));
    return false;
  }
  std::vector<std::uint8_t> raw(count * 8);
  if (!file_.readAt(l1Offset, raw)) {
    report(format("cannot read %s: %s", openedPath().c_str(), file_.lastError().c_str()));
    return false;
  }
  l1_.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    l1_[i] = be64(raw, i * 8);
  }
  return true;
}

std::shared_ptr<const FileReadSeekQcow2::L2Table>
FileReadSeekQcow2::l2Table(std::uint64_t at) const {
  if (auto cached = tables_.find(at)) {
    return cached;
  }
  std::vector<std::uint8_t> raw(header_.clusterSize());
  // A table cut off with the end of the file holds unknown entries, not unwritten ones.
  if (at > imageSize || raw.size() > imageSize - at || !file_.readAt(at, raw)) {
    return nullptr;
  }
  auto table = std::make_shared<L2Table>(raw.size() / 8);
  for (std::size_t i = 0; i < table->size(); ++i) {
    (*table)[i] = be64(raw, i * 8);
  }
  return tables_.insert(at, std::move(table));
}

std::shared_ptr<const FileReadSeekQcow2::Cluster>
FileReadSeekQcow2::compressedCluster(std::uint64_t entry) const {
  const std::uint64_t sizeBits = header_.clusterBits - 8;
  const std::uint64_t offsetBits = 62 - sizeBits;
  const std::uint64_t host = entry & ((1ULL << offsetBits) - 1);
  if (auto cached = clusters_.find(host)) {
    return cached;
  }
  const std::uint64_t sectors = ((entry & kDescriptorMask) >> offsetBits) + 1;
  const std::uint64_t stored = sectors * kCompressedSectorSize - host % kCompressedSectorSize;
  if (host >= imageSize) {
    return nullptr;
  }
  // The last compressed cluster of a file may end inside its last sector.
  thread_local std::vector<std::uint8_t> compressed;
  compressed.resize(std::min(stored, imageSize - host));
  if (!file_.readAt(host, compressed)) {
    return nullptr;
  }
  const std::uint64_t clusterBytes = header_.clusterSize();
  std::shared_ptr<std::uint8_t[]> cluster =
      std::make_shared_for_overwrite<std::uint8_t[]>(clusterBytes);
  const std::optional<std::size_t> produced =
      header_.compressionType == kQcowCompressionZstd
          ? unzstdCluster(compressed, {cluster.get(), clusterBytes})
          : inflateCluster(compressed, {cluster.get(), clusterBytes});
  if (!produced) {
    return nullptr;
  }
  std::fill(cluster.get() + *produced, cluster.get() + clusterBytes, std::uint8_t{0});
  return clusters_.insert(host, std::move(cluster));
}

readWriteInterface::Run FileReadSeekQcow2::dataRun(std::uint64_t host, std::uint64_t length) const {
  Run run;
  run.length = length;
  const ImageFile &file = header_.externalData() ? dataFile_ : file_;
  if (host >= file.size()) {
    run.kind = Run::Kind::Error;
    return run;
  }
  run.kind = Run::Kind::File;
  run.file = &file;
  run.fileOffset = host;
  run.length = std::min(length, file.size() - host);
  return run;
}

readWriteInterface::Run FileReadSeekQcow2::mapCluster(const L2Table &table, std::uint64_t index,
                                                      std::uint64_t abs,
                                                      std::uint64_t maxLength) const {
  const std::uint64_t clusterBytes = header_.clusterSize();
  const std::uint64_t within = abs % clusterBytes;
  const bool extended = header_.extendedL2();
  const std::uint64_t word = table[extended ? index * 2 : index];
  const Run::Kind unwritten = header_.backingFile.empty() ? Run::Kind::Zero : Run::Kind::Parent;
  Run run;
  run.length = std::min(maxLength, clusterBytes - within);
  if ((word & kCompressed) != 0) {
    // An external data file holds no compressed clusters.
    return decodedRun(header_.externalData() ? nullptr : compressedCluster(word), within,
                      run.length);
  }
  const std::uint64_t host = word & kOffsetMask;
  // With an external data file, offset 0 is a real place when the entry says it is allocated.
  const bool allocated = host != 0 || (header_.externalData() && (word & kCopied) != 0);
  if (allocated && host % clusterBytes != 0) {
    run.kind = Run::Kind::Error;
    return run;
  }
  if (!extended) {
    if (header_.version >= 3 && (word & kZeroFlag) != 0) {
      run.kind = Run::Kind::Zero;
      return run;
    }
    if (!allocated) {
      run.kind = unwritten;
      return run;
    }
    return dataRun(host + within, run.length);
  }
  const std::uint64_t bitmap = table[index * 2 + 1];
  const std::uint64_t subBytes = clusterBytes / kSubclusters;
  const std::uint64_t sub = within / subBytes;
  run.length = std::min(maxLength, subBytes - within % subBytes);
  const bool subAllocated = ((bitmap >> sub) & 1) != 0;
  const bool subZero = ((bitmap >> (kSubclusters + sub)) & 1) != 0;
  if ((subAllocated && subZero) || (subAllocated && !allocated)) {
    run.kind = Run::Kind::Error;
  } else if (subZero) {
    run.kind = Run::Kind::Zero;
  } else if (!subAllocated) {
    run.kind = unwritten;
  } else {
    return dataRun(host + within, run.length);
  }
  return run;
}

std::optional<LayerAllocation> FileReadSeekQcow2::allocation() const {
  LayerAllocation a{.unit = "clusters", .tableUnit = "L2 tables"};
  const std::uint64_t clusterBytes = header_.clusterSize();
  const ImageFile &data = header_.externalData() ? dataFile_ : file_;
  const std::uint64_t stride = header_.extendedL2() ? 2 : 1;
  for (const std::uint64_t l1Entry : l1_) {
    const std::uint64_t l2Offset = l1Entry & kOffsetMask;
    if (l2Offset == 0) {
      continue;
    }
    ++a.tables;
    const std::shared_ptr<const L2Table> table =
        l2Offset % clusterBytes == 0 ? l2Table(l2Offset) : nullptr;
    if (table == nullptr) {
      ++a.tablesOutside;
      continue;
    }
    for (std::uint64_t i = 0; i + stride <= table->size(); i += stride) {
      const std::uint64_t word = (*table)[i];
      if ((word & kCompressed) != 0) {
        const std::uint64_t offsetBits = 62 - (header_.clusterBits - 8);
        ++a.units;
        a.pastEnd += (word & ((1ULL << offsetBits) - 1)) >= imageSize;
        continue;
      }
      const std::uint64_t host = word & kOffsetMask;
      if (host != 0 || (header_.externalData() && (word & kCopied) != 0)) {
        // With subclusters, the file need not reach past the last one written.
        std::uint64_t used = clusterBytes;
        if (stride == 2) {
          const auto written = static_cast<std::uint32_t>((*table)[i + 1]);
          used =
              static_cast<std::uint64_t>(std::bit_width(written)) * (clusterBytes / kSubclusters);
        }
        ++a.units;
        a.pastEnd += host + used > data.size();
      }
    }
  }
  a.bytes = a.units * clusterBytes;
  return a;
}

readWriteInterface::Run FileReadSeekQcow2::mapRun(std::uint64_t abs,
                                                  std::uint64_t maxLength) const {
  Run run;
  run.length = maxLength;
  if (abs >= diskSize_) {
    return run; // the end of the last sector past the disk's size
  }
  maxLength = std::min(maxLength, diskSize_ - abs);
  const std::uint64_t clusterBytes = header_.clusterSize();
  const std::uint64_t span = l2Entries_ * clusterBytes;
  const std::uint64_t l1Index = abs / span;
  const Run::Kind unwritten = header_.backingFile.empty() ? Run::Kind::Zero : Run::Kind::Parent;
  if (l1Index >= l1_.size()) {
    run.kind = unwritten;
    run.length = maxLength;
    return run;
  }
  const std::uint64_t limit = std::min(maxLength, (l1Index + 1) * span - abs);
  const std::uint64_t l2Offset = l1_[l1Index] & kOffsetMask;
  run.length = limit;
  if (l2Offset == 0) {
    run.kind = unwritten;
    return run;
  }
  if (l2Offset % clusterBytes != 0 || l2Offset >= imageSize) {
    run.kind = Run::Kind::Error;
    return run;
  }
  const std::shared_ptr<const L2Table> table = l2Table(l2Offset);
  if (table == nullptr) {
    run.kind = Run::Kind::Error;
    return run;
  }
  run = mapCluster(*table, (abs % span) / clusterBytes, abs, limit);
  // Neighbouring pieces of the same kind, and data that follows on in the same file, become
  // one run.
  while (run.length < limit && run.kind != Run::Kind::Memory) {
    const std::uint64_t next = abs + run.length;
    const Run more = mapCluster(*table, (next % span) / clusterBytes, next, limit - run.length);
    const bool joins = more.kind == run.kind &&
                       (run.kind != Run::Kind::File ||
                        (more.file == run.file && more.fileOffset == run.fileOffset + run.length));
    if (!joins) {
      break;
    }
    run.length += more.length;
  }
  return run;
}

} // namespace quillon
