// NTFS file data, the records side: finds a record's unnamed $DATA (in the record itself or,
// through its $ATTRIBUTE_LIST, in extension records) and lays its runs out by VCN; also the size
// of an entry's data as the list shows it. ntfs_data_pieces.cpp turns the layout into the
// description that files are saved and read from.
#include "fs/ntfs/ntfs_data.h"

#include "core/text_format.h"
#include "disk/reader.h"
#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <array>
#include <map>
#include <new>

namespace quillon {

namespace {

using ntfs_data::DataLayout;
using ntfs_record::Attribute;

constexpr std::uint64_t kMaxAttributeList = 16ULL << 20; // a list beyond this is damage
constexpr std::size_t kMaxExtensionRecords = 65536;
constexpr std::uint64_t kDefaultClusterSize = 4096;

std::vector<std::uint8_t> copyOf(Bytes bytes, std::size_t offset, std::size_t length) {
  const Bytes part = bytes.subspan(offset, length);
  return {part.begin(), part.end()};
}

// The record's own number, when its header carries one.
std::optional<std::uint64_t> ownNumber(Bytes record) {
  return ntfs_record::ownRecordNumber(record);
}

} // namespace

namespace ntfs_data {

DataReader::DataReader(ntfs &volume)
    : v_(volume), clusterSize_(volume.clusterSize != 0 ? volume.clusterSize : kDefaultClusterSize) {
  volumeClusters_ = volume.volumeSize != 0 ? volume.volumeSize / clusterSize_ : UINT64_MAX;
}

bool DataReader::readRecord(std::uint64_t offset, std::vector<std::uint8_t> &out) {
  return v_.readRecord(offset, out);
}

bool DataReader::readClusters(std::uint64_t lcn, std::uint64_t count, std::span<std::uint8_t> out) {
  std::uint64_t readable = lcn < volumeClusters_ ? std::min(count, volumeClusters_ - lcn) : 0;
  if (readable != 0 && lcn > UINT64_MAX / clusterSize_ - readable) {
    readable = 0;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(readable * clusterSize_), out.end(), 0);
  bool ok = readable == count;
  if (readable != 0 &&
      !v_.reader().readAt(lcn * clusterSize_, out.first(readable * clusterSize_))) {
    ok = false;
  }
  return ok;
}

// Where record number may live, most trusted first: through the MFT's runs when they are known;
// at the table position of that number (standard mode reads the MFT in record order); at its
// distance from a known record (deep mode, where the MFT is usually contiguous).
std::vector<std::uint64_t>
DataReader::recordOffsetsOf(std::uint64_t number,
                            std::pair<std::uint64_t, std::uint64_t> known) const {
  std::vector<std::uint64_t> out;
  const std::uint64_t rs = v_.recordSize;
  if (!v_.mftRuns.empty() && number <= UINT64_MAX / rs) {
    const std::uint64_t byte = number * rs;
    const std::uint64_t cluster = byte / clusterSize_;
    std::uint64_t vcn = 0;
    for (const auto &run : v_.mftRuns) {
      if (cluster - vcn < run.count) {
        const auto lcn = static_cast<std::uint64_t>(run.lcn) + (cluster - vcn);
        if (!run.sparse && lcn <= UINT64_MAX / clusterSize_ - 1) {
          out.push_back(lcn * clusterSize_ + byte % clusterSize_);
        }
        break;
      }
      vcn += run.count;
    }
  }
  if (number < v_.entries.size() && v_.entries[number].isRecord()) {
    out.push_back(v_.entries[number].recordOffset);
  }
  const auto [knownNumber, knownOffset] = known;
  const std::uint64_t distance = number > knownNumber ? number - knownNumber : knownNumber - number;
  if (distance != 0 && distance <= UINT64_MAX / rs) {
    if (number > knownNumber && distance * rs <= UINT64_MAX - knownOffset) {
      out.push_back(knownOffset + distance * rs);
    } else if (number < knownNumber && distance * rs <= knownOffset) {
      out.push_back(knownOffset - distance * rs);
    }
  }
  return out;
}

std::optional<std::uint64_t> DataReader::readNumbered(std::uint64_t number,
                                                      std::uint64_t baseNumber,
                                                      std::pair<std::uint64_t, std::uint64_t> known,
                                                      std::vector<std::uint8_t> &out) {
  for (const std::uint64_t offset : recordOffsetsOf(number, known)) {
    if (!readRecord(offset, out)) {
      continue;
    }
    const auto own = ownNumber(out);
    const std::uint64_t base =
        le64(out, ntfs_record::kBaseRecordOffset) & ntfs_record::kReferenceMask;
    if (base == baseNumber && (own ? *own == (number & 0xFFFFFFFF)
                                   // without a number only the MFT's own layout is trusted
                                   : !v_.mftRuns.empty() || number < v_.entries.size())) {
      return offset;
    }
  }
  return std::nullopt;
}

std::vector<std::uint8_t> DataReader::readNonResident(Bytes record, const Attribute &a,
                                                      std::uint64_t cap) {
  const auto runs = ntfs_record::decodeRunList(record.subspan(a.runListOffset, a.runListLength),
                                               ntfs_record::vcnClusters(a));
  std::vector<std::uint8_t> out;
  const std::uint64_t size = std::min(a.realSize, cap);
  out.reserve(static_cast<std::size_t>(size));
  std::vector<std::uint8_t> cluster(clusterSize_);
  for (const auto &run : runs) {
    for (std::uint64_t i = 0; i < run.count && out.size() < size; ++i) {
      if (run.sparse) {
        std::fill(cluster.begin(), cluster.end(), 0);
      } else {
        readClusters(static_cast<std::uint64_t>(run.lcn) + i, 1, cluster);
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(clusterSize_, size - out.size()));
      out.insert(out.end(), cluster.begin(), cluster.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return out;
}

// Adds the record's unnamed $DATA attributes that the list names (by attribute ID, or by
// starting VCN when the IDs do not match) to extents.
void DataReader::addExtents(Bytes record, std::span<const ListEntry> wanted,
                            std::vector<std::pair<Attribute, std::vector<std::uint8_t>>> &extents) {
  const auto attrs = ntfs_record::attributes(record);
  for (const auto &w : wanted) {
    const Attribute *match = nullptr;
    for (const auto &a : attrs) {
      if (a.type == ntfs_record::kData && !a.named() && a.attributeId == w.attributeId) {
        match = &a;
        break;
      }
    }
    for (const auto &a : attrs) {
      if (match == nullptr && a.type == ntfs_record::kData && !a.named() &&
          (a.nonResident ? a.firstVcn : 0) == w.startVcn) {
        match = &a;
      }
    }
    if (match == nullptr) {
      continue;
    }
    auto bytes = match->nonResident ? copyOf(record, match->runListOffset, match->runListLength)
                                    : copyOf(record, match->valueOffset, match->valueLength);
    extents.emplace_back(*match, std::move(bytes));
  }
}

DataLayout DataReader::describe(const std::vector<std::uint8_t> &base, std::uint64_t baseOffset,
                                std::uint64_t number) {
  DataLayout layout;
  const auto attrs = ntfs_record::attributes(base);
  // Each extent: its attribute (offsets refer to its own record) and the bytes it needs from
  // there (run list, or the resident value).
  std::vector<std::pair<Attribute, std::vector<std::uint8_t>>> extents;

  const auto list = std::find_if(attrs.begin(), attrs.end(), [](const Attribute &a) {
    return a.type == ntfs_record::kAttributeList;
  });
  if (list != attrs.end()) {
    const std::vector<std::uint8_t> value =
        list->nonResident ? readNonResident(base, *list, kMaxAttributeList)
                          : copyOf(base, list->valueOffset, list->valueLength);
    const auto wanted = unnamedDataEntries(value);
    // One read per record, whatever the number of its entries.
    std::map<std::uint64_t, std::vector<ListEntry>> byRecord;
    for (const auto &w : wanted) {
      if (byRecord.size() < kMaxExtensionRecords || byRecord.count(w.recordNumber) != 0) {
        byRecord[w.recordNumber].push_back(w);
      }
    }
    const std::uint64_t baseNumber = ownNumber(base).value_or(number);
    std::vector<std::uint8_t> record;
    for (const auto &[listed, entries] : byRecord) {
      if (listed == baseNumber) {
        addExtents(base, entries, extents);
      } else if (readNumbered(listed, baseNumber, {baseNumber, baseOffset}, record)) {
        addExtents(record, entries, extents);
      } else {
        layout.problem = format("extension record %llu could not be read",
                                static_cast<unsigned long long>(listed));
      }
    }
  }
  if (extents.empty()) {
    if (const Attribute *data = unnamedData(attrs)) {
      addExtents(base,
                 std::array{ListEntry{ntfs_record::kData, data->nonResident ? data->firstVcn : 0, 0,
                                      data->attributeId, false}},
                 extents);
    }
  }
  if (extents.empty()) {
    return layout;
  }
  std::stable_sort(extents.begin(), extents.end(), [](const auto &a, const auto &b) {
    return (a.first.nonResident ? a.first.firstVcn : 0) <
           (b.first.nonResident ? b.first.firstVcn : 0);
  });
  layout.found = true;
  layout.info = dataAttributeInfo(extents.front().first);
  if (!extents.front().first.nonResident) {
    layout.residentValue = std::move(extents.front().second);
    return layout;
  }
  if (layout.info.firstVcn != 0) {
    layout.problem = "the start of the data is missing";
  }
  std::uint64_t vcn = 0;
  for (const auto &[a, runList] : extents) {
    if (!a.nonResident || a.firstVcn < vcn) {
      continue; // a second description of clusters already laid out
    }
    if (a.firstVcn > vcn) {
      layout.pieces.push_back({vcn, a.firstVcn - vcn, 0, false, true});
      if (layout.problem.empty()) {
        layout.problem = "part of the data is not described by any record";
      }
      vcn = a.firstVcn;
    }
    for (const auto &run : ntfs_record::decodeRunList(runList, ntfs_record::vcnClusters(a))) {
      layout.pieces.push_back(
          {vcn, run.count, static_cast<std::uint64_t>(run.lcn), !run.sparse, false});
      vcn += run.count;
    }
  }
  return layout;
}

} // namespace ntfs_data

std::uint64_t ntfs::dataSize(std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= entries.size()) {
    return 0;
  }
  const NtfsEntry &entry = entries[static_cast<std::size_t>(index)];
  // The scan already took the size from the record or, for data kept in extension records,
  // from the extent that starts the data; only an entry it could not settle is read here.
  if (!entry.hasAttributeList || entry.hasData) {
    return entry.dataSize;
  }
  try {
    // The size is kept by the extent that starts the data, which may live in an extension
    // record.
    ntfs_data::DataReader r(*this);
    std::vector<std::uint8_t> record;
    if (!r.readRecord(entry.recordOffset, record)) {
      return entry.dataSize;
    }
    const DataLayout layout = r.describe(
        record, entry.recordOffset, ownNumber(record).value_or(static_cast<std::uint64_t>(index)));
    return layout.found && layout.info.firstVcn == 0 ? layout.info.realSize : entry.dataSize;
  } catch (const std::bad_alloc &) {
    return entry.dataSize;
  }
}

} // namespace quillon
