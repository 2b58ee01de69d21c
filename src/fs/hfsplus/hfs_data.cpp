// HFSP: the list texts of a file (times from the 1904 epoch, the permission text, the size),
// hard links followed to their inode file, and the description of a file's data (its data fork,
// or its compressed data) with its times, saved through the shared writer.
#include "fs/hfsplus/hfs_layout.h"
#include "fs/hfsplus/hfsplus.h"

#include "core/file_data.h"
#include "core/text_format.h"
#include "disk/reader.h"

#include <algorithm>
#include <tuple>

namespace quillon {

using namespace hfs;

namespace {

// Why bytes of a data fork are zeros.
constexpr char kNowhereText[] =
    "lie in extents outside the disk (or at block 0) and were written as zeros";

std::optional<FileTime> fileTime(std::uint32_t hfsDate) {
  const auto seconds = dateToUnix(hfsDate);
  return seconds ? std::optional<FileTime>(FileTime{*seconds, 0}) : std::nullopt;
}

// Compression types whose data can be read: uncompressed or zlib, in the attribute or in the
// resource fork.
bool readableCompression(std::uint32_t type) { return type == 1 || type == 3 || type == 4; }

} // namespace

const HfsNode *HFSP::hardLinkTarget(const HfsNode &link) const {
  if (!link.isHardLink()) {
    return nullptr;
  }
  // The inode file is named for the link's inode number in the private folder.
  const auto it = inodeFiles_.find("iNode" + std::to_string(link.special));
  const HfsNode *target = it == inodeFiles_.end() ? nullptr : findNode(it->second);
  return target != nullptr && target->isFile() && !target->isHardLink() ? target : nullptr;
}

const HfsNode &HFSP::contentNode(const HfsNode &node) const {
  const HfsNode *target = hardLinkTarget(node);
  return target != nullptr ? *target : node;
}

std::string HFSP::permissionLetters(const HfsNode &node) const {
  const HfsNode &c = contentNode(node);
  std::string letters;
  static constexpr std::pair<std::uint16_t, const char *> kBits[] = {
      {0x040, "-Owner:X"}, {0x080, "-Owner:W"}, {0x100, "-Owner:R"}, {0x001, "-OX"}, {0x002, "-OW"},
      {0x004, "-OR"},      {0x008, "-GX"},      {0x010, "-GW"},      {0x020, "-GR"}};
  for (const auto &[bit, text] : kBits) {
    if ((c.fileMode & bit) != 0) {
      letters += text;
    }
  }
  return letters;
}

std::uint64_t HFSP::dataSize(const HfsNode &node) const {
  if (!node.isFile()) {
    return 0;
  }
  const HfsNode &c = contentNode(node);
  if (c.isCompressed()) {
    if (const auto it = compressedFiles.find(c.cnid); it != compressedFiles.end()) {
      return it->second.size;
    }
  }
  return c.data.logicalSize;
}

std::pair<std::optional<FileTime>, std::optional<FileTime>>
HFSP::hfsFileTimes(const HfsNode &node) const {
  const HfsNode &c = contentNode(node);
  // The modification time is the content's (what the system shows as the file's mtime).
  return {fileTime(c.accessDate), fileTime(c.contentModDate)};
}

std::optional<FileData> HFSP::fileData(const HfsNode &node, std::string &error) {
  if (!node.isFile()) {
    error = "not a file";
    return std::nullopt;
  }
  const HfsNode &c = contentNode(node);
  if (node.isHardLink() && &c == &node) {
    error = format("a hard link whose inode file iNode%u was not found",
                   static_cast<unsigned>(node.special));
    return std::nullopt;
  }
  FileData fd;
  std::tie(fd.accessed, fd.modified) = hfsFileTimes(node);
  // A compressed file's data fork is empty; its data is in its attribute or resource fork.
  if (c.isCompressed()) {
    const auto it = compressedFiles.find(c.cnid);
    if (it == compressedFiles.end() && c.data.logicalSize == 0) {
      error = "the file is compressed and its compression attribute was not found";
      return std::nullopt;
    }
    if (it != compressedFiles.end()) {
      if (!readableCompression(it->second.type)) {
        error = format("the file is compressed with method %u, which cannot be read",
                       static_cast<unsigned>(it->second.type));
        return std::nullopt;
      }
      if (!describeCompressed(c, fd, error)) {
        return std::nullopt;
      }
      return fd;
    }
  }
  // The data fork's runs, cut at its size; blocks a run lacks stay missing (the file is then
  // shorter than its size), and runs that lie nowhere are zeros.
  std::uint64_t remaining = c.data.logicalSize;
  for (const HfsRun &run : forkRuns(c.data, c.cnid, kHfsDataFork)) {
    if (remaining == 0) {
      break;
    }
    const std::uint64_t length = std::min(run.length, remaining);
    if (run.zeros) {
      fd.addZeros(length, kNowhereText);
    } else {
      fd.addVolume(run.volumeOffset, length);
    }
    remaining -= length;
  }
  if (remaining != 0) {
    fd.addWarning(format("its extents end after %llu of its %llu bytes",
                         static_cast<unsigned long long>(fd.size()),
                         static_cast<unsigned long long>(c.data.logicalSize)));
  }
  return fd;
}

bool HFSP::readVolume(std::uint64_t offset, std::span<std::uint8_t> out) {
  return reader_.readAt(offset, out);
}

SaveResult HFSP::saveHfsFile(const HfsNode &node, const std::filesystem::path &folder,
                             std::string_view asName) {
  std::string error;
  const auto fd = fileData(node, error);
  return saveFileData(fd, error, volumeReader(reader_), folder,
                      asName.empty() ? std::string_view(node.name) : asName, control_);
}

} // namespace quillon
