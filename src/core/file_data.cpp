// The description of a file's data, the writer that saves it and the positional reader.
#include "core/file_data.h"

#include "core/text_format.h"
#include "core/worker_control.h"

#include <algorithm>

namespace quillon {

namespace {

constexpr std::uint64_t kChunkBytes = 1 << 20;
// A failed read is read again in pieces of this size, to name the bytes that are missing.
constexpr std::uint64_t kSectorBytes = 512;
// Ranges a warning names one by one; the rest are counted.
constexpr std::size_t kNamedRanges = 4;
constexpr char kDecodedFromUnreadable[] = "were decoded from data that could not all be read";
constexpr char kDecodedShort[] = "were missing from the decoded data and were written as zeros";

bool allZero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Stretches of a file that are not what the volume held, each with why; neighbours with the
// same reason are joined.
class LostRanges {
public:
  void add(std::uint64_t offset, std::uint64_t length, const std::string &why) {
    if (length == 0) {
      return;
    }
    if (!ranges_.empty() && ranges_.back().why == why &&
        ranges_.back().range.offset + ranges_.back().range.length == offset) {
      ranges_.back().range.length += length;
      return;
    }
    ranges_.push_back({{offset, length}, why});
  }

  [[nodiscard]] bool has(std::string_view why) const {
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [why](const auto &r) { return r.why == why; });
  }

  [[nodiscard]] std::vector<ByteRange> ranges() const {
    std::vector<ByteRange> out;
    for (const auto &r : ranges_) {
      out.push_back(r.range);
    }
    return out;
  }

  // "bytes 4096-8191, 12288-12799 could not be read and were written as zeros; ...", reasons in
  // the order they first appear.
  [[nodiscard]] std::string text() const {
    std::vector<std::string> reasons;
    for (const auto &r : ranges_) {
      if (std::find(reasons.begin(), reasons.end(), r.why) == reasons.end()) {
        reasons.push_back(r.why);
      }
    }
    std::string out;
    for (const std::string &why : reasons) {
      std::string named;
      std::size_t count = 0;
      for (const auto &r : ranges_) {
        if (r.why != why) {
          continue;
        }
        if (count++ < kNamedRanges) {
          named += (named.empty() ? "" : ", ") +
                   format("%llu-%llu", static_cast<unsigned long long>(r.range.offset),
                          static_cast<unsigned long long>(r.range.offset + r.range.length - 1));
        }
      }
      if (count > kNamedRanges) {
        named += format(" and %zu more ranges", count - kNamedRanges);
      }
      out += (out.empty() ? "bytes " : "; bytes ") + named + " " + why;
    }
    return out;
  }

private:
  struct Lost {
    ByteRange range;
    std::string why;
  };
  std::vector<Lost> ranges_;
};

// Reads out from the volume; when that fails, reads it again sector by sector so that only the
// sectors that cannot be read become zeros, and notes them (at file offset fileOffset on).
void readNoting(const VolumeReader &read, std::uint64_t volumeOffset, std::span<std::uint8_t> out,
                std::uint64_t fileOffset, LostRanges &lost) {
  if (read(volumeOffset, out)) {
    return;
  }
  for (std::size_t done = 0; done < out.size();) {
    const std::uint64_t at = volumeOffset + done;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(out.size() - done, kSectorBytes - at % kSectorBytes));
    const std::span<std::uint8_t> part = out.subspan(done, n);
    std::fill(part.begin(), part.end(), std::uint8_t{0});
    if (!read(at, part)) {
      std::fill(part.begin(), part.end(), std::uint8_t{0});
      lost.add(fileOffset + done, n, kUnreadableText);
    }
    done += n;
  }
}

// Writes the pieces of one description into one file.
class Writer {
public:
  Writer(const VolumeReader &read, OutputFile &out, WorkerControl &control)
      : read_(read), out_(out), control_(control) {}

  // False when the file cannot be finished: stopped, a write failed or a piece failed to decode.
  bool put(const FilePiece &p) {
    if (!control_.checkpoint()) {
      stopped_ = true;
      return false;
    }
    switch (p.kind) {
    case FilePiece::Kind::Zeros:
      lost_.add(p.fileOffset, p.lost.empty() ? 0 : p.length, p.lost);
      return out_.skipZeros(p.length);
    case FilePiece::Kind::Bytes:
      return out_.write(p.bytes);
    case FilePiece::Kind::Volume:
      return putVolume(p);
    case FilePiece::Kind::Decoded:
      return putDecoded(p);
    }
    return false;
  }

  SaveResult finish(const FileData &data) {
    SaveResult result;
    if (stopped_ || !out_.error().empty() || !decodeError_.empty()) {
      result.status = stopped_ ? SaveStatus::Stopped : SaveStatus::Failed;
      result.error = stopped_                ? std::string(kStoppedBeforeWholeText)
                     : !out_.error().empty() ? out_.error()
                                             : decodeError_;
      out_.discard(); // no part of a file that is not whole stays
      return result;
    }
    out_.setTimes(data.accessed, data.modified);
    std::string warning = data.warning();
    const auto addWarning = [&](const std::string &text) {
      if (!text.empty()) {
        warning += (warning.empty() ? "" : "; ") + text;
      }
    };
    addWarning(lost_.text());
    if (!out_.close()) {
      if (!out_.kept()) {
        return saveFailure(out_.error());
      }
      addWarning(out_.error()); // whole, but without its times
    }
    result.path = out_.path();
    result.bytes = out_.size();
    result.zeroRanges = lost_.ranges();
    result.unreadable = lost_.has(kUnreadableText) || lost_.has(kDecodedFromUnreadable);
    result.warning = std::move(warning);
    result.status = result.warning.empty() ? SaveStatus::Complete : SaveStatus::Partial;
    return result;
  }

private:
  bool putBytes(Bytes bytes) {
    return allZero(bytes) ? out_.skipZeros(bytes.size()) : out_.write(bytes);
  }

  bool putVolume(const FilePiece &p) {
    buffer_.resize(static_cast<std::size_t>(std::min(kChunkBytes, p.length)));
    for (std::uint64_t done = 0; done < p.length; done += buffer_.size()) {
      if (done != 0 && !control_.checkpoint()) {
        stopped_ = true;
        return false;
      }
      const auto chunk = std::span(buffer_).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), p.length - done)));
      readNoting(read_, p.volumeOffset + done, chunk, p.fileOffset + done, lost_);
      if (!putBytes(chunk)) {
        return false;
      }
    }
    return true;
  }

  bool putDecoded(const FilePiece &p) {
    std::uint64_t produced = 0;
    bool writeFailed = false;
    const ByteSink sink = [&](Bytes bytes) {
      const Bytes wanted = bytes.first(
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), p.length - produced)));
      if (!putBytes(wanted)) {
        writeFailed = true;
        return false;
      }
      produced += wanted.size();
      if (produced < p.length && !control_.checkpoint()) {
        stopped_ = true;
        return false;
      }
      return true;
    };
    bool readFailed = false;
    const VolumeReader reading = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
      const bool ok = read_(offset, out);
      readFailed = readFailed || !ok;
      return ok;
    };
    std::string note;
    const bool decoded = p.decode ? p.decode(reading, sink, note) : false;
    if (stopped_ || writeFailed) {
      return false;
    }
    if (!decoded) {
      decodeError_ = note.empty() ? "its data cannot be decoded" : note;
      return false;
    }
    if (!note.empty() || readFailed) {
      lost_.add(p.fileOffset, p.length, note.empty() ? kDecodedFromUnreadable : note);
    }
    if (produced < p.length) {
      lost_.add(p.fileOffset + produced, p.length - produced, kDecodedShort);
      return out_.skipZeros(p.length - produced);
    }
    return true;
  }

  const VolumeReader &read_;
  OutputFile &out_;
  WorkerControl &control_;
  std::vector<std::uint8_t> buffer_;
  LostRanges lost_;
  bool stopped_ = false;
  std::string decodeError_;
};

} // namespace

FilePiece &FileData::append(FilePiece::Kind kind, std::uint64_t length) {
  // A description never claims more than a 64-bit size; what lies beyond is cut.
  length = std::min(length, UINT64_MAX - size_);
  FilePiece &p = pieces_.emplace_back();
  p.kind = kind;
  p.fileOffset = size_;
  p.length = length;
  size_ += length;
  return p;
}

void FileData::addVolume(std::uint64_t volumeOffset, std::uint64_t length) {
  if (length == 0) {
    return;
  }
  if (!pieces_.empty()) {
    FilePiece &last = pieces_.back();
    if (last.kind == FilePiece::Kind::Volume && volumeOffset >= last.volumeOffset &&
        volumeOffset - last.volumeOffset == last.length) {
      length = std::min(length, UINT64_MAX - size_);
      last.length += length;
      size_ += length;
      return;
    }
  }
  append(FilePiece::Kind::Volume, length).volumeOffset = volumeOffset;
}

void FileData::addZeros(std::uint64_t length, std::string lost) {
  if (length == 0) {
    return;
  }
  if (!pieces_.empty() && pieces_.back().kind == FilePiece::Kind::Zeros &&
      pieces_.back().lost == lost) {
    length = std::min(length, UINT64_MAX - size_);
    pieces_.back().length += length;
    size_ += length;
    return;
  }
  append(FilePiece::Kind::Zeros, length).lost = std::move(lost);
}

void FileData::addBytes(Bytes bytes) {
  if (!bytes.empty()) {
    append(FilePiece::Kind::Bytes, bytes.size()).bytes.assign(bytes.begin(), bytes.end());
  }
}

void FileData::addDecoded(std::uint64_t length, PieceDecoder decode) {
  if (length != 0) {
    append(FilePiece::Kind::Decoded, length).decode = std::move(decode);
  }
}

void FileData::addWarning(std::string_view text) {
  if (!text.empty()) {
    warning_ += warning_.empty() ? "" : "; ";
    warning_ += text;
  }
}

SaveResult saveFailure(std::string why) {
  SaveResult result;
  result.status = SaveStatus::Failed;
  result.error = std::move(why);
  return result;
}

SaveResult writeFileData(const FileData &data, const VolumeReader &read, OutputFile &out,
                         WorkerControl &control) {
  Writer writer(read, out, control);
  for (const FilePiece &p : data.pieces()) {
    if (!writer.put(p)) {
      break;
    }
  }
  return writer.finish(data);
}

SaveResult saveFileData(const FileData &data, const VolumeReader &read,
                        const std::filesystem::path &folder, std::string_view name,
                        WorkerControl &control) {
  OutputFile out;
  if (!out.open(folder, name)) {
    return saveFailure(out.error());
  }
  return writeFileData(data, read, out, control);
}

SaveResult saveFileData(const std::optional<FileData> &data, const std::string &why,
                        const VolumeReader &read, const std::filesystem::path &folder,
                        std::string_view name, WorkerControl &control) {
  return data ? saveFileData(*data, read, folder, name, control) : saveFailure(why);
}

namespace {

// Copies the part [from, from + out.size()) of a decoded piece into out; false when the decoder
// failed before giving that part.
bool readDecoded(const FilePiece &p, const VolumeReader &read, std::uint64_t from,
                 std::span<std::uint8_t> out, LostRanges &lost) {
  std::uint64_t position = 0; // within the piece
  std::size_t filled = 0;
  const ByteSink sink = [&](Bytes bytes) {
    const std::uint64_t end = position + bytes.size();
    if (end > from && filled < out.size()) {
      const std::uint64_t skip = from > position ? from - position : 0;
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(bytes.size() - skip, out.size() - filled));
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(skip), n, out.begin() + filled);
      filled += n;
    }
    position = end;
    return filled < out.size(); // enough decoded: the rest is not needed
  };
  bool readFailed = false;
  const VolumeReader reading = [&](std::uint64_t offset, std::span<std::uint8_t> bytes) {
    const bool ok = read(offset, bytes);
    readFailed = readFailed || !ok;
    return ok;
  };
  std::string note;
  const bool decoded = p.decode && p.decode(reading, sink, note);
  if (!decoded && filled < out.size()) {
    return false;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled), out.end(), std::uint8_t{0});
  if (readFailed || !note.empty()) {
    lost.add(p.fileOffset + from, out.size(), note.empty() ? kDecodedFromUnreadable : note);
  }
  return true;
}

} // namespace

std::optional<std::size_t> readFileData(const FileData &data, const VolumeReader &read,
                                        std::uint64_t offset, std::span<std::uint8_t> out,
                                        std::vector<ByteRange> *unreadable) {
  if (offset >= data.size()) {
    return 0;
  }
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), data.size() - offset));
  const std::uint64_t end = offset + n;
  const auto &pieces = data.pieces();
  auto it = std::upper_bound(
      pieces.begin(), pieces.end(), offset,
      [](std::uint64_t value, const FilePiece &p) { return value < p.fileOffset + p.length; });
  LostRanges lost;
  for (; it != pieces.end() && it->fileOffset < end; ++it) {
    const FilePiece &p = *it;
    const std::uint64_t from = std::max(offset, p.fileOffset);
    const std::uint64_t to = std::min(end, p.fileOffset + p.length);
    const auto part =
        out.subspan(static_cast<std::size_t>(from - offset), static_cast<std::size_t>(to - from));
    const std::uint64_t within = from - p.fileOffset;
    switch (p.kind) {
    case FilePiece::Kind::Zeros:
      std::fill(part.begin(), part.end(), std::uint8_t{0});
      lost.add(from, p.lost.empty() ? 0 : part.size(), p.lost);
      break;
    case FilePiece::Kind::Bytes:
      std::copy_n(p.bytes.begin() + static_cast<std::ptrdiff_t>(within), part.size(), part.begin());
      break;
    case FilePiece::Kind::Volume:
      readNoting(read, p.volumeOffset + within, part, from, lost);
      break;
    case FilePiece::Kind::Decoded:
      if (!readDecoded(p, read, within, part, lost)) {
        return std::nullopt;
      }
      break;
    }
  }
  if (unreadable != nullptr) {
    const auto ranges = lost.ranges();
    unreadable->insert(unreadable->end(), ranges.begin(), ranges.end());
  }
  return n;
}

} // namespace quillon
