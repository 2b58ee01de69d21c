// NTFS file data, the file side: turns the layout of an entry's unnamed $DATA into the
// description of its bytes (resident bytes, plain clusters, sparse runs as zeros, and LZNT1
// compression units decoded one at a time) with the record's times, and saves an entry through
// the shared writer.
#include "fs/ntfs/ntfs_data.h"

#include "core/file_data.h"
#include "core/text_format.h"
#include "core/worker_control.h"
#include "disk/reader.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <memory>
#include <new>

namespace quillon {

namespace {

using ntfs_data::DataAttributeInfo;
using ntfs_data::DataLayout;
using ntfs_data::Piece;

constexpr std::uint16_t kMaxCompressionUnit = 15;    // 1 << 16 clusters does not fit
constexpr std::uint64_t kMaxUnitBytes = 16ULL << 20; // unit buffers, input and output
// $STANDARD_INFORMATION value fields.
constexpr std::size_t kSiModifiedOffset = 8;
constexpr std::size_t kSiAccessedOffset = 24;
constexpr std::size_t kSiMinimumLength = 32;
// Why bytes are zeros rather than the file's data.
constexpr char kOutsideText[] = "lie in clusters outside the volume and were written as zeros";
constexpr char kMissingText[] =
    "are described by no record that could be read and were written as zeros";

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Bytes of count clusters, or of enough of them to cover left: the part of a stretch the file
// takes when left bytes of it remain.
std::uint64_t takenBytes(std::uint64_t count, std::uint64_t left, std::uint64_t cs) {
  return count >= ceilDiv(left, cs) ? left : count * cs;
}

// Clusters of a stretch from lcn that lie on the volume (and whose byte offsets fit).
std::uint64_t clustersInside(std::uint64_t lcn, std::uint64_t count, std::uint64_t volumeClusters,
                             std::uint64_t cs) {
  std::uint64_t inside = lcn < volumeClusters ? std::min(count, volumeClusters - lcn) : 0;
  if (inside != 0 && lcn > UINT64_MAX / cs - inside) {
    inside = 0;
  }
  return inside;
}

// Bytes the file gets: the real size, but no more than the runs describe, and not into a tail
// that lies wholly outside the volume (a damaged run list). A sparse tail is kept: a sparse file
// may well be larger than its clusters.
std::uint64_t writableSize(const DataLayout &layout, std::uint64_t cs, std::uint64_t vc,
                           std::uint64_t unit) {
  std::uint64_t end = 0;
  for (const auto &p : layout.pieces) {
    if (!p.allocated) {
      end = p.vcn + p.count;
    } else if (p.lcn < vc) {
      end = p.vcn + std::min(p.count, vc - p.lcn);
    }
  }
  end = ceilDiv(end, unit) * unit;
  // Only the extent that starts the data knows the size; without it the runs decide.
  const std::uint64_t real = layout.info.firstVcn == 0 ? layout.info.realSize : UINT64_MAX;
  return end > real / cs ? real : end * cs;
}

// Plain data: clusters in run order, sparse runs as zeros, cut at size.
void addPlain(const DataLayout &layout, std::uint64_t size, std::uint64_t cs, std::uint64_t vc,
              FileData &fd) {
  std::uint64_t left = size;
  for (const Piece &p : layout.pieces) {
    if (left == 0) {
      break;
    }
    if (!p.allocated) {
      const std::uint64_t n = takenBytes(p.count, left, cs);
      fd.addZeros(n, p.missing ? kMissingText : "");
      left -= n;
      continue;
    }
    const std::uint64_t inside = clustersInside(p.lcn, p.count, vc, cs);
    if (inside != 0) {
      const std::uint64_t n = takenBytes(inside, left, cs);
      fd.addVolume(p.lcn * cs, n);
      left -= n;
    }
    if (inside < p.count && left > 0) {
      const std::uint64_t n = takenBytes(p.count - inside, left, cs);
      fd.addZeros(n, kOutsideText);
      left -= n;
    }
  }
  fd.addZeros(left);
}

// Where one compression unit's clusters lie: the layout and the unit's first VCN.
struct Unit {
  std::shared_ptr<const DataLayout> layout;
  std::size_t firstPiece = 0; // the first piece that ends after the unit's start
  std::uint64_t start = 0;
  std::uint64_t clusters = 0;
  std::uint64_t cs = 0;
  std::uint64_t volumeClusters = 0;

  // Calls part(vcnFrom, vcnTo, piece) for each stretch of a piece inside the unit.
  template <typename Part> void forEachPart(Part &&part) const {
    const auto &pieces = layout->pieces;
    for (std::size_t i = firstPiece; i < pieces.size() && pieces[i].vcn < start + clusters; ++i) {
      const Piece &p = pieces[i];
      const std::uint64_t from = std::max(p.vcn, start);
      const std::uint64_t to = std::min(p.vcn + p.count, start + clusters);
      if (from < to) {
        part(from, to, p);
      }
    }
  }

  // 1-based position of the unit's last allocated cluster; 0 when none is.
  [[nodiscard]] std::uint64_t lastAllocated() const {
    std::uint64_t last = 0;
    forEachPart([&](std::uint64_t, std::uint64_t to, const Piece &p) {
      if (p.allocated) {
        last = to - start;
      }
    });
    return last;
  }

  // A unit stored as it is: its clusters in order (zeros where sparse), cut at n bytes.
  void addRaw(std::uint64_t n, FileData &fd) const {
    std::uint64_t left = n;
    forEachPart([&](std::uint64_t from, std::uint64_t to, const Piece &p) {
      const std::uint64_t lcn = p.lcn + (from - p.vcn);
      const std::uint64_t inside =
          p.allocated ? clustersInside(lcn, to - from, volumeClusters, cs) : 0;
      const std::uint64_t onVolume = std::min(inside * cs, left);
      fd.addVolume(lcn * cs, onVolume);
      left -= onVolume;
      const std::uint64_t rest = std::min((to - from - inside) * cs, left);
      fd.addZeros(rest, p.allocated ? kOutsideText : (p.missing ? kMissingText : ""));
      left -= rest;
    });
    fd.addZeros(left);
  }

  // Reads the unit's clusters (zeros where sparse) and gives the first n bytes of what they
  // decompress to, padded with zeros to the unit's size.
  bool decode(std::uint64_t n, std::uint64_t lastCluster, const VolumeReader &read,
              const ByteSink &sink, std::string &note) const {
    std::vector<std::uint8_t> input(static_cast<std::size_t>(clusters * cs), 0);
    std::vector<std::uint8_t> output(input.size(), 0);
    forEachPart([&](std::uint64_t from, std::uint64_t to, const Piece &p) {
      if (!p.allocated) {
        return;
      }
      const std::uint64_t lcn = p.lcn + (from - p.vcn);
      const std::uint64_t inside = clustersInside(lcn, to - from, volumeClusters, cs);
      if (inside != 0) {
        (void)read(lcn * cs, std::span(input).subspan(static_cast<std::size_t>((from - start) * cs),
                                                      static_cast<std::size_t>(inside * cs)));
      }
      if (inside < to - from) {
        note = "were decompressed from clusters partly outside the volume";
      }
    });
    const std::size_t produced =
        lznt1Decompress(std::span(input).first(static_cast<std::size_t>(lastCluster * cs)), output);
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(produced), output.end(), 0);
    (void)sink(std::span(output).first(static_cast<std::size_t>(n)));
    return true;
  }
};

// One compression unit at a time: all sparse is zeros, a unit whose last cluster is allocated
// is stored raw, anything else is LZNT1. Every unit fills its whole place in the file (a unit
// that decompresses short is padded with zeros), so later units stay at their offsets.
void addCompressed(const std::shared_ptr<const DataLayout> &layout, std::uint64_t size,
                   std::uint64_t unitClusters, std::uint64_t cs, std::uint64_t vc, FileData &fd) {
  const std::uint64_t unitBytes = unitClusters * cs;
  const auto &pieces = layout->pieces;
  std::size_t piece = 0;
  std::uint64_t left = size;
  for (std::uint64_t start = 0; left > 0; start += unitClusters) {
    while (piece < pieces.size() && pieces[piece].vcn + pieces[piece].count <= start) {
      ++piece;
    }
    // Whole units inside one stretch without readable clusters are zeros, added together.
    if (piece < pieces.size() && (!pieces[piece].allocated || pieces[piece].lcn >= vc)) {
      const Piece &p = pieces[piece];
      const std::uint64_t units = (p.vcn + p.count - start) / unitClusters;
      if (units > 0) {
        const std::uint64_t n = units >= ceilDiv(left, unitBytes) ? left : units * unitBytes;
        fd.addZeros(n, p.allocated ? kOutsideText : (p.missing ? kMissingText : ""));
        left -= n;
        start += (units - 1) * unitClusters;
        continue;
      }
    }
    const Unit unit{layout, piece, start, unitClusters, cs, vc};
    const std::uint64_t n = std::min(left, unitBytes);
    const std::uint64_t last = unit.lastAllocated();
    if (last == 0 || last == unitClusters) {
      unit.addRaw(n, fd); // all zeros, or stored as it is
    } else {
      fd.addDecoded(
          n, [unit, n, last](const VolumeReader &read, const ByteSink &sink, std::string &note) {
            return unit.decode(n, last, read, sink, note);
          });
    }
    left -= n;
  }
}

// Last-access and modification times from $STANDARD_INFORMATION; the entry's copy when the
// record has none.
std::pair<std::uint64_t, std::uint64_t> accessAndModified(Bytes record, const NtfsEntry &entry) {
  for (const auto &a : ntfs_record::attributes(record)) {
    if (a.type == ntfs_record::kStandardInformation && !a.nonResident &&
        a.valueLength >= kSiMinimumLength) {
      return {le64(record, a.valueOffset + kSiAccessedOffset),
              le64(record, a.valueOffset + kSiModifiedOffset)};
    }
  }
  return {entry.accessed, entry.modified};
}

// The data of the (base) record read into record, or nullopt with why.
std::optional<FileData> describeRecordData(ntfs_data::DataReader &r,
                                           const std::vector<std::uint8_t> &record,
                                           std::uint64_t offset, std::uint64_t number,
                                           std::string &error) {
  auto layout = std::make_shared<DataLayout>(r.describe(record, offset, number));
  const DataAttributeInfo &info = layout->info;
  if (layout->found && info.encrypted()) {
    error = "the file is encrypted; its data cannot be decrypted here";
    return std::nullopt;
  }
  const bool compressed = layout->found && info.compressed();
  const std::uint64_t cs = r.clusterSize();
  const std::uint64_t unitClusters = 1ULL << std::min(info.compressionUnit, kMaxCompressionUnit);
  if (compressed && info.compressionUnit > kMaxCompressionUnit) {
    error = format("compression unit of 2^%u clusters is not valid",
                   static_cast<unsigned>(info.compressionUnit));
    return std::nullopt;
  }
  if (compressed && unitClusters > kMaxUnitBytes / cs) {
    error = "compression unit too large";
    return std::nullopt;
  }
  FileData fd;
  if (layout->found && info.residency == 'R') {
    fd.addBytes(layout->residentValue);
  } else if (layout->found) {
    const std::uint64_t vc = r.volumeClusters();
    const std::uint64_t size = writableSize(*layout, cs, vc, compressed ? unitClusters : 1);
    if (info.firstVcn == 0 && size < info.realSize) {
      fd.addWarning(format("its runs end after %llu of its %llu bytes",
                           static_cast<unsigned long long>(size),
                           static_cast<unsigned long long>(info.realSize)));
    }
    if (compressed) {
      addCompressed(layout, size, unitClusters, cs, vc, fd);
    } else {
      addPlain(*layout, size, cs, vc, fd);
    }
  }
  fd.addWarning(layout->problem);
  return fd;
}

} // namespace

std::optional<FileData> ntfs::fileData(std::int64_t index, std::string &error) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= entries.size()) {
    error = "no such entry";
    return std::nullopt;
  }
  const NtfsEntry &entry = entries[static_cast<std::size_t>(index)];
  if (entry.isFolder()) {
    error = "is a folder";
    return std::nullopt;
  }
  try {
    ntfs_data::DataReader r(*this);
    std::vector<std::uint8_t> record;
    if (!r.readRecord(entry.recordOffset, record)) {
      error = "the record cannot be read";
      return std::nullopt;
    }
    // A name kept in an extension record names its base record's file: the data and times
    // are the base record's.
    std::uint64_t number =
        ntfs_record::ownRecordNumber(record).value_or(static_cast<std::uint64_t>(index));
    std::uint64_t offset = entry.recordOffset;
    const std::uint64_t baseRef =
        le64(record, ntfs_record::kBaseRecordOffset) & ntfs_record::kReferenceMask;
    if (baseRef != 0) {
      const auto base = r.readNumbered(baseRef, 0, {number, offset}, record);
      if (!base) {
        error = format("the base record %llu of this extension record cannot be read",
                       static_cast<unsigned long long>(baseRef));
        return std::nullopt;
      }
      number = baseRef;
      offset = *base;
    }
    auto fd = describeRecordData(r, record, offset, number, error);
    if (fd) {
      const auto [access, modified] = accessAndModified(record, entry);
      fd->accessed = fileTimeFromFiletime(access);
      fd->modified = fileTimeFromFiletime(modified);
    }
    return fd;
  } catch (const std::bad_alloc &) {
    error = "not enough memory";
    return std::nullopt;
  }
}

bool ntfs::readVolume(std::uint64_t offset, std::span<std::uint8_t> out) {
  return reader_.readAt(offset, out);
}

SaveResult ntfs::saveEntryFile(std::int64_t index, const std::filesystem::path &folder,
                               std::string_view asName) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= entries.size()) {
    return saveFailure("no such entry");
  }
  const NtfsEntry &entry = entries[static_cast<std::size_t>(index)];
  if (entry.isFolder()) {
    return saveFailure("is a folder");
  }
  if (!entry.hasName || safeComponent(entry.name).empty()) {
    return saveFailure(entry.hasName ? "the name \"" + entry.name + "\" cannot be used for a file"
                                     : "the entry has no name");
  }
  std::string error;
  const auto fd = fileData(index, error);
  try {
    return saveFileData(fd, error, volumeReader(reader_), folder,
                        asName.empty() ? std::string_view(entry.name) : asName, control_);
  } catch (const std::bad_alloc &) {
    return saveFailure("not enough memory");
  }
}

} // namespace quillon
