// HFSP: files the system stored compressed. Their data fork is empty; a com.apple.decmpfs
// attribute (little-endian header: "fpmc", method, uncompressed size) holds the data itself
// (method 1 uncompressed, method 3 zlib) or says that it lies in the resource fork (method 4:
// a resource whose table lists zlib chunks of 64 KiB each). A chunk or an attribute whose first
// byte has the low nibble 0xF holds its bytes uncompressed after that byte. Every offset and
// size read is bounded by the attribute or the fork, and no chunk yields more than 64 KiB. The
// file's description holds the data as one decoded piece, read when the file is written.
#include "fs/hfsplus/hfs_layout.h"
#include "fs/hfsplus/hfsplus.h"

#include "core/file_data.h"
#include "core/text_format.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace quillon {

using namespace hfs;

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::uint64_t kChunkSize = 65536;
// A chunk never takes more room than its data stored plainly plus its marker byte, and zlib's
// worst case is a little above that.
constexpr std::uint32_t kMaxStoredChunk = 2 * kChunkSize;

bool storedPlainly(Bytes data) { return !data.empty() && (data[0] & 0x0F) == 0x0F; }

// Inflates a zlib stream, handing the output to sink in pieces and stopping after limit bytes.
// Returns the bytes handed out, or nullopt when the stream is damaged or the sink refused.
std::optional<std::uint64_t> inflateTo(Bytes in, std::uint64_t limit,
                                       const std::function<bool(Bytes)> &sink) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    return std::nullopt;
  }
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::vector<std::uint8_t> buffer(kChunkSize);
  std::uint64_t produced = 0;
  std::optional<std::uint64_t> result;
  while (true) {
    const std::uint64_t room = std::min<std::uint64_t>(buffer.size(), limit - produced);
    if (room == 0) {
      result = produced;
      break;
    }
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::uint64_t got = room - z.avail_out;
    if (got != 0 && !sink(Bytes(buffer).first(got))) {
      break;
    }
    produced += got;
    if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && z.avail_in == 0)) {
      result = produced; // the end of the stream, or of the bytes there are
      break;
    }
    if (rc != Z_OK) {
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

// Gives up to limit bytes of data (stored plainly after a marker byte, or zlib) to sink; returns
// the bytes given, nullopt when the data is damaged or the sink refused.
std::optional<std::uint64_t> decodeTo(Bytes data, std::uint64_t limit, const ByteSink &sink) {
  if (storedPlainly(data)) {
    const Bytes plain = data.subspan(1, std::min<std::uint64_t>(data.size() - 1, limit));
    return sink(plain) ? std::optional<std::uint64_t>(plain.size()) : std::nullopt;
  }
  return inflateTo(data, limit, sink);
}

std::string endsEarlyText(std::uint64_t written, std::uint64_t size) {
  return format("its compressed data ends after %llu of %llu bytes",
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(size));
}

// Reads out.size() bytes of a fork from offset through read; bytes no run covers are zeros.
void readRuns(const std::vector<HfsRun> &runs, std::uint64_t offset, std::span<std::uint8_t> out,
              const VolumeReader &read) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const std::uint64_t end = offset + out.size();
  // The first run that ends after offset.
  auto it = std::upper_bound(
      runs.begin(), runs.end(), offset,
      [](std::uint64_t value, const HfsRun &run) { return value < run.forkOffset + run.length; });
  for (; it != runs.end() && it->forkOffset < end; ++it) {
    const std::uint64_t from = std::max(offset, it->forkOffset);
    const std::uint64_t to = std::min(end, it->forkOffset + it->length);
    if (from < to && !it->zeros) {
      (void)read(it->volumeOffset + (from - it->forkOffset), out.subspan(from - offset, to - from));
    }
  }
}

// A resource fork that holds zlib chunks of 64 KiB: a header (offset of the resource data), the
// data's length, then the chunk table (count, then offset and size of each chunk from the
// count's position).
struct ResourceChunks {
  std::vector<HfsRun> runs;
  std::uint64_t forkLength = 0;
  std::uint64_t size = 0; // uncompressed

  bool decode(const VolumeReader &read, const ByteSink &sink, std::string &note) const {
    std::array<std::uint8_t, 16> head{};
    readRuns(runs, 0, head, read);
    const std::uint64_t table = std::uint64_t{be32(head, 0)} + 4;
    std::array<std::uint8_t, 4> countBytes{};
    readRuns(runs, table, countBytes, read);
    const std::uint64_t needed = (size + kChunkSize - 1) / kChunkSize;
    const std::uint64_t count = std::min<std::uint64_t>(le32(countBytes, 0), needed);
    if (table + 4 + 8 * count > forkLength) {
      note = "its compressed data is damaged (the chunk table runs past the resource fork)";
      return false;
    }
    std::vector<std::uint8_t> entries(8 * count);
    readRuns(runs, table + 4, entries, read);
    std::vector<std::uint8_t> chunk;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t offset = table + le32(entries, 8 * i);
      const std::uint32_t stored = le32(entries, 8 * i + 4);
      const std::string damaged =
          format("its compressed data is damaged (chunk %llu)", static_cast<unsigned long long>(i));
      if (stored == 0 || stored > kMaxStoredChunk || offset > forkLength ||
          forkLength - offset < stored) {
        note = damaged;
        return false;
      }
      chunk.assign(stored, 0);
      readRuns(runs, offset, chunk, read);
      const std::uint64_t expected = std::min(kChunkSize, size - written);
      const auto got = decodeTo(chunk, expected, sink);
      if (!got || *got != expected) {
        note = damaged;
        return false;
      }
      written += *got;
    }
    if (written != size) {
      note = endsEarlyText(written, size);
      return false;
    }
    return true;
  }
};

} // namespace

bool HFSP::describeCompressed(const HfsNode &node, FileData &fd, std::string &error) {
  const HfsCompression &c = compressedFiles.at(node.cnid);
  std::vector<std::uint8_t> attrNode(attributes.nodeSize, 0);
  (void)readFork(attributes.runs, c.nodeNumber * attributes.nodeSize, attrNode);
  const std::size_t from = std::min<std::size_t>(c.dataOffset, attrNode.size());
  const Bytes attribute =
      Bytes(attrNode).subspan(from, std::min<std::size_t>(c.dataLength, attrNode.size() - from));
  if (attribute.size() < kHeaderSize || !hasBytes(attribute, 0, "fpmc")) {
    error = "its compression attribute cannot be read";
    return false;
  }
  const Bytes payload = attribute.subspan(kHeaderSize);
  if (c.type == 1) {
    const Bytes plain = payload.first(std::min<std::uint64_t>(payload.size(), c.size));
    if (plain.size() != c.size) {
      error = endsEarlyText(plain.size(), c.size);
      return false;
    }
    fd.addBytes(plain);
  } else if (c.type == 3) {
    auto data = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    const std::uint64_t size = c.size;
    fd.addDecoded(size,
                  [data, size](const VolumeReader &, const ByteSink &sink, std::string &note) {
                    const auto got = decodeTo(*data, size, sink);
                    if (!got || *got != size) {
                      note = got ? endsEarlyText(*got, size) : "its compressed data is damaged";
                      return false;
                    }
                    return true;
                  });
  } else {
    auto chunks = std::make_shared<ResourceChunks>();
    chunks->runs = forkRuns(node.resource, node.cnid, kHfsResourceFork);
    chunks->forkLength = std::min(
        node.resource.logicalSize,
        chunks->runs.empty() ? 0 : chunks->runs.back().forkOffset + chunks->runs.back().length);
    chunks->size = c.size;
    fd.addDecoded(c.size, [chunks](const VolumeReader &read, const ByteSink &sink,
                                   std::string &note) { return chunks->decode(read, sink, note); });
  }
  return true;
}

} // namespace quillon
