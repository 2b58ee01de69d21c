// ext2Class: the list texts of a node (times, permission text, size) and the description of its
// data with its times, saved through the shared writer. Holes and uninitialised extents become
// zeros (holes in the saved file), so every byte lands at its offset. A deleted file's blocks
// that the block bitmap gives to another file now are zeros rather than that file's data.
#include "fs/ext/ext2.h"

#include "core/file_data.h"
#include "core/text_format.h"
#include "disk/reader.h"
#include "fs/ext/ext_layout.h"

#include <algorithm>
#include <tuple>

namespace quillon {

using namespace ext;

namespace {

// Why a deleted file's bytes are zeros.
constexpr char kTakenText[] = "lie in blocks another file uses now and were written as zeros";
// Why bytes of a file brought back from the journal are zeros where its block map names none.
constexpr char kUnmappedText[] =
    "are not named by the block map the journal kept and were written as zeros";
// Block bitmaps kept at once.
constexpr std::size_t kMaxCachedBitmaps = 256;

FileTime fileTime(const ExtTime &t) { return FileTime{t.seconds, t.nanoseconds}; }

} // namespace

std::string ext2Class::permissionText(const ExtNode &node) {
  static constexpr std::pair<std::uint16_t, const char *> kBits[] = {
      {0x001, "-OE"}, {0x002, "-OW"}, {0x004, "-OR"}, {0x008, "-GE"}, {0x010, "-GW"},
      {0x020, "-GR"}, {0x040, "-UE"}, {0x080, "-UW"}, {0x100, "-UR"}};
  std::string text;
  for (const auto &[bit, piece] : kBits) {
    if ((node.inodeMode & bit) != 0) {
      text += piece;
    }
  }
  return text;
}

std::pair<std::optional<FileTime>, std::optional<FileTime>>
ext2Class::nodeFileTimes(const ExtNode &node) const {
  if (node.inode == 0) {
    return {std::nullopt, std::nullopt};
  }
  return {fileTime(node.accessed), fileTime(node.modified)};
}

std::uint64_t ext2Class::dataSize(const ExtNode &node) const {
  return node.isFile() && node.inode != 0 ? node.size : 0;
}

bool ext2Class::blockInUse(std::uint64_t block) {
  const ExtGeometry &g = geometry;
  if (block < g.firstDataBlock || g.blocksPerGroup == 0) {
    return false;
  }
  const std::uint64_t group = (block - g.firstDataBlock) / g.blocksPerGroup;
  if (group >= groups.size()) {
    return false;
  }
  const ExtGroup &d = groups[group];
  if ((g.hasGroupChecksums() && (d.flags & kBgBlockUninit) != 0) || !g.validBlock(d.blockBitmap)) {
    return false; // a bitmap never written (or not readable) marks nothing
  }
  const std::lock_guard lock(cacheMutex_);
  auto found = bitmaps_.find(static_cast<std::uint32_t>(group));
  if (found == bitmaps_.end()) {
    if (bitmaps_.size() >= kMaxCachedBitmaps) {
      bitmaps_.clear();
    }
    std::vector<std::uint8_t> bitmap(g.blockSize, 0);
    (void)reader_.readAt(d.blockBitmap * g.blockSize, bitmap);
    found = bitmaps_.emplace(static_cast<std::uint32_t>(group), std::move(bitmap)).first;
  }
  const std::uint64_t bit = ((block - g.firstDataBlock) % g.blocksPerGroup) / g.clusterRatio;
  return bit / 8 < found->second.size() && ((found->second[bit / 8] >> (bit % 8)) & 1) != 0;
}

std::optional<FileData> ext2Class::fileData(const ExtNode &node, std::string &error) {
  if (!node.isFile()) {
    error = "not a file";
    return std::nullopt;
  }
  DataMap map;
  std::uint64_t size = 0;
  // What the block map of a journal's inode copy does not name is unknown, not a hole.
  std::string holes;
  if (const RecoveredInode *copy = recoveredInode(node)) {
    size = dataSize(node);
    map = mapData(copy->bytes, copy->order);
    holes = kUnmappedText;
  } else if (node.inode != 0) {
    const std::vector<std::uint8_t> inode = readInode(node.inode);
    if (inode.empty()) {
      error = "its inode cannot be read";
      return std::nullopt;
    }
    size = dataSize(node);
    map = mapData(inode);
  }
  FileData fd;
  std::tie(fd.accessed, fd.modified) = nodeFileTimes(node);
  const std::uint64_t bs = geometry.blockSize;
  if (map.inlineData) {
    fd.addBytes(Bytes(map.inlineBytes)
                    .first(static_cast<std::size_t>(
                        std::min<std::uint64_t>(map.inlineBytes.size(), size))));
  }
  static const std::vector<Extent> kNoExtents;
  for (const Extent &e : map.inlineData ? kNoExtents : map.extents) {
    const std::uint64_t start = e.logical * bs;
    if (start >= size) {
      break;
    }
    if (start > fd.size()) {
      fd.addZeros(start - fd.size(), holes); // a hole
    }
    const std::uint64_t length = std::min(e.count * bs, size - start);
    if (e.zeros) {
      fd.addZeros(length);
    } else if (!node.deleted) {
      fd.addVolume(e.physical * bs, length);
    } else {
      // A deleted file's block that another file owns now is not this file's data.
      for (std::uint64_t done = 0; done < length; done += bs) {
        const std::uint64_t n = std::min(bs, length - done);
        if (blockInUse(e.physical + done / bs)) {
          fd.addZeros(n, kTakenText);
        } else {
          fd.addVolume(e.physical * bs + done, n);
        }
      }
    }
  }
  if (fd.size() < size) {
    fd.addZeros(size - fd.size(), holes); // holes at the end
  }
  return fd;
}

bool ext2Class::readVolume(std::uint64_t offset, std::span<std::uint8_t> out) {
  return reader_.readAt(offset, out);
}

SaveResult ext2Class::saveNodeFile(const ExtNode &node, const std::filesystem::path &folder,
                                   std::string_view asName) {
  std::string error;
  const auto fd = fileData(node, error);
  return saveFileData(fd, error, volumeReader(reader_), folder,
                      asName.empty() ? std::string_view(node.name) : asName, control_);
}

} // namespace quillon
