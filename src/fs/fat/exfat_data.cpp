// Fat64Class: the list texts of an entry and the description of its data (through the
// allocation-table chain, or contiguous) with its times, saved through the shared writer.
#include "fs/fat/exfat.h"

#include "core/file_data.h"
#include "core/text_format.h"
#include "disk/reader.h"

#include <algorithm>
#include <unordered_set>

namespace quillon {
namespace {

std::optional<FileTime> stampTime(std::uint32_t stamp, std::uint8_t tenMs, std::uint8_t offset) {
  const std::optional<ExFatTime> t = exFatStampToUnix(stamp, tenMs, offset);
  if (!t) {
    return std::nullopt;
  }
  return FileTime{t->seconds, t->nanoseconds};
}

} // namespace

std::string Fat64Class::attributeLetters(const ExFatEntry &entry) {
  std::string attributes;
  const std::uint8_t low = entry.attributes & 0xFF;
  if ((low & 0x01) != 0) {
    attributes += "-R";
  }
  if ((low & 0x02) != 0) {
    attributes += "-H";
  }
  if ((low & 0x04) != 0) {
    attributes += "-S";
  }
  if ((low & 0x20) != 0) {
    attributes += "-A";
  }
  return attributes;
}

std::optional<FileData> Fat64Class::fileData(const ExFatEntry &entry, std::string &error) {
  if (clusterSize == 0) {
    error = "the volume's geometry is not known";
    return std::nullopt;
  }
  FileData fd;
  fd.accessed = stampTime(entry.accessStamp, 0, entry.accessUtcOffset);
  fd.modified = stampTime(entry.modifyStamp, entry.modify10ms, entry.modifyUtcOffset);
  // No file is longer than the heap; a larger length is damage, not data.
  const std::uint64_t heapBytes = clusterCount * clusterSize;
  const std::uint64_t dataLength = std::min(entry.dataLength, heapBytes);
  const std::uint64_t valid = std::min(entry.validDataLength, dataLength);
  if (entry.dataLength > heapBytes) {
    fd.addWarning("data length is larger than the volume");
  }
  std::uint32_t cluster = entry.firstCluster;
  if (valid > 0 && !clusterValid(cluster)) {
    fd.addWarning("first cluster is outside the volume");
  } else if (valid > 0 && (entry.contiguous() || driveFormatted)) {
    // The clusters follow one another.
    const std::uint64_t available = (clusterCount - (cluster - 2ULL)) * clusterSize;
    fd.addVolume(clusterOffset(cluster), std::min(valid, available));
    if (available < valid) {
      fd.addWarning("data runs past the end of the volume");
    }
  } else if (valid > 0) {
    const std::uint64_t maxClusters = (valid - 1) / clusterSize + 1;
    lookupCount = 0;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint64_t n = 0; n < maxClusters; ++n) {
      if (!seen.insert(cluster).second) {
        fd.addWarning("cluster chain loops");
        break;
      }
      fd.addVolume(clusterOffset(cluster), std::min<std::uint64_t>(clusterSize, valid - fd.size()));
      if (fd.size() == valid) {
        break;
      }
      std::uint32_t next = nextCluster(cluster);
      // A deleted file's table entries are often freed: go on with the next cluster.
      if (next == 0 && entry.deleted()) {
        next = cluster + 1;
      }
      if (chainEnds(next)) {
        fd.addWarning("cluster chain ends before the data does");
        break;
      }
      cluster = next;
    }
  }
  // Past the valid data the file reads as zeros, up to its length; a file whose valid data
  // could not all be found ends where its data does.
  if (fd.size() == valid) {
    fd.addZeros(dataLength - valid);
  }
  return fd;
}

bool Fat64Class::readVolume(std::uint64_t offset, std::span<std::uint8_t> out) {
  return reader_.readAt(offset, out);
}

SaveResult Fat64Class::saveEntryFile(const ExFatEntry &entry, const std::filesystem::path &folder,
                                     std::string_view asName) {
  std::string error;
  const auto fd = fileData(entry, error);
  return saveFileData(fd, error, volumeReader(reader_), folder,
                      asName.empty() ? std::string_view(entry.name) : asName, control_);
}

} // namespace quillon
