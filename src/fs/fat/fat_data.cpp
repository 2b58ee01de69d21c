// FAT16/FAT32 file data: the clusters of a file (its chain, or consecutive clusters for a
// deleted file or a formatted volume), cut at its size, with its DOS times; saved through the
// shared writer.
#include "fs/fat/fat_common.h"

#include "core/file_data.h"
#include "core/text_format.h"
#include "disk/reader.h"

#include <algorithm>

namespace quillon::fat {

namespace {

std::optional<FileTime> fileTime(std::optional<std::int64_t> unix) {
  if (!unix) {
    return std::nullopt;
  }
  return FileTime{*unix, 0};
}

} // namespace

FileData FatVolume::fileData(const FatEntry &entry) {
  FileData fd;
  fd.accessed = fileTime(dosToUnix(entry.accessDate, 0));
  fd.modified = fileTime(dosToUnix(entry.writeDate, entry.writeTime));
  const std::uint64_t cs = geometry.clusterSize;
  const std::uint64_t size = entry.fileSize;
  const std::uint64_t needed = cs == 0 ? 0 : (size + cs - 1) / cs;
  const std::uint32_t first = entry.firstCluster();
  if (needed == 0) {
    return fd;
  }
  if (!geometry.validCluster(first)) {
    fd.addWarning("the first cluster is not on the volume; nothing of the data was found");
    return fd;
  }
  // A deleted file's chain was freed, and a formatted volume's table is not trusted: their
  // clusters are taken to follow one another.
  const bool consecutive = entry.deleted != 0 || driveFormatted;
  std::uint64_t described = 0;
  const auto add = [&](std::uint32_t c) {
    const std::uint64_t n = std::min<std::uint64_t>(cs, size - described);
    fd.addVolume(geometry.clusterOffset(c), n);
    described += n;
  };
  if (consecutive) {
    const std::uint64_t last = std::min<std::uint64_t>(first + needed - 1, geometry.maxCluster);
    for (std::uint64_t c = first; c <= last; ++c) {
      add(static_cast<std::uint32_t>(c));
    }
  } else {
    for (const std::uint32_t c : chain(first, static_cast<std::size_t>(needed))) {
      add(c);
    }
  }
  if (described < size) {
    // The file is shorter than its size: nothing says what its missing bytes were.
    fd.addWarning(format(consecutive ? "the volume ends after %llu of its %llu bytes"
                                     : "its cluster chain ends after %llu of its %llu bytes",
                         static_cast<unsigned long long>(described),
                         static_cast<unsigned long long>(size)));
  }
  return fd;
}

bool FatVolume::readVolume(std::uint64_t offset, std::span<std::uint8_t> out) {
  return reader_.readAt(offset, out);
}

SaveResult FatVolume::saveEntryFile(const FatEntry &entry, const std::filesystem::path &folder,
                                    std::string_view asName) {
  return saveFileData(fileData(entry), volumeReader(reader_), folder,
                      asName.empty() ? std::string_view(entry.name) : asName, control_);
}

} // namespace quillon::fat
