// In-memory replay of the VHDX log.
#include "disk/vhdx_log.h"

#include "core/crc32c.h"
#include "core/text_format.h"

#include <algorithm>
#include <cstring>

namespace quillon {

using namespace vhdx;

void VhdxOverlay::cut(std::uint64_t start, std::uint64_t end) {
  auto it = pieces_.lower_bound(start);
  if (it != pieces_.begin()) {
    --it;
  }
  while (it != pieces_.end() && it->first < end) {
    const std::uint64_t pStart = it->first;
    const std::uint64_t pEnd = pStart + it->second.length;
    if (pEnd <= start) {
      ++it;
      continue;
    }
    Stored old = it->second;
    it = pieces_.erase(it);
    if (pStart < start) {
      Stored head = old;
      head.length = start - pStart;
      pieces_.emplace(pStart, head);
    }
    if (pEnd > end) {
      Stored tail = old;
      tail.length = pEnd - end;
      tail.within = old.within + (end - pStart);
      it = pieces_.emplace(end, tail).first;
      ++it;
    }
  }
}

void VhdxOverlay::insert(std::uint64_t start, Stored stored) {
  cut(start, start + stored.length);
  pieces_.emplace(start, std::move(stored));
}

void VhdxOverlay::write(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  Stored s;
  s.length = bytes.size();
  s.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  insert(offset, std::move(s));
}

void VhdxOverlay::zero(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) {
    return;
  }
  insert(offset, Stored{length, nullptr, 0});
}

std::optional<VhdxOverlay::Piece> VhdxOverlay::pieceAt(std::uint64_t offset) const {
  auto it = pieces_.upper_bound(offset);
  if (it == pieces_.begin()) {
    return std::nullopt;
  }
  --it;
  if (offset - it->first >= it->second.length) {
    return std::nullopt;
  }
  Piece p;
  p.start = it->first;
  p.length = it->second.length;
  p.data = it->second.bytes ? it->second.bytes->data() + it->second.within : nullptr;
  return p;
}

std::optional<std::uint64_t> VhdxOverlay::nextStart(std::uint64_t offset) const {
  const auto it = pieces_.upper_bound(offset);
  return it == pieces_.end() ? std::nullopt : std::optional(it->first);
}

std::uint64_t VhdxOverlay::end() const {
  return pieces_.empty() ? 0 : pieces_.rbegin()->first + pieces_.rbegin()->second.length;
}

bool VhdxOverlay::read(const ImageFile &file, std::uint64_t offset,
                       std::span<std::uint8_t> out) const {
  bool ok = true;
  std::uint64_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    const std::uint64_t want = out.size() - done;
    if (const std::optional<Piece> p = pieceAt(at)) {
      const std::uint64_t n = std::min(want, p->start + p->length - at);
      if (p->data != nullptr) {
        std::memcpy(out.data() + done, p->data + (at - p->start), n);
      } else {
        std::memset(out.data() + done, 0, n);
      }
      done += n;
      continue;
    }
    std::uint64_t n = want;
    if (const std::optional<std::uint64_t> next = nextStart(at)) {
      n = std::min(n, *next - at);
    }
    ok = file.readAt(at, out.subspan(done, n)) && ok;
    done += n;
  }
  return ok;
}

namespace {

// One entry of the log as found at a position of the circular buffer.
struct LogEntry {
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::uint64_t tail = 0;
  std::uint64_t sequence = 0;
  std::uint64_t lastFileOffset = 0;
  std::vector<std::uint8_t> bytes; // the whole entry, unwrapped
};

// The entry at position of the log, when it is valid: its signature, lengths, log GUID,
// checksum and every descriptor and data sector agree.
std::optional<LogEntry> validEntry(const std::vector<std::uint8_t> &log, std::uint64_t position,
                                   const Guid &logGuid) {
  const Bytes all(log);
  const Bytes head = all.subspan(position, kLogHeaderBytes);
  if (!hasBytes(head, 0, kLogEntrySignature) || readGuid(head, kLogGuid) != logGuid) {
    return std::nullopt;
  }
  LogEntry e;
  e.position = position;
  e.length = le32(head, kLogEntryLength);
  e.tail = le32(head, kLogTail);
  e.sequence = le64(head, kLogSequence);
  e.lastFileOffset = le64(head, kLogLastFileOffset);
  const std::uint64_t descriptors = le32(head, kLogDescriptorCount);
  const std::uint64_t size = log.size();
  if (e.length == 0 || e.length % kLogSector != 0 || e.length > size || e.tail % kLogSector != 0 ||
      e.tail >= size || descriptors > e.length / kLogDescriptorBytes) {
    return std::nullopt;
  }
  const std::uint64_t descriptorSectors =
      (kLogHeaderBytes + descriptors * kLogDescriptorBytes + kLogSector - 1) / kLogSector;
  if (descriptorSectors * kLogSector > e.length) {
    return std::nullopt;
  }
  // The entry may wrap around the end of the circular log.
  e.bytes.resize(e.length);
  const std::uint64_t first = std::min(e.length, size - position);
  std::memcpy(e.bytes.data(), log.data() + position, first);
  std::memcpy(e.bytes.data() + first, log.data(), e.length - first);
  const std::uint32_t stored = le32(e.bytes, kLogChecksum);
  putLe(e.bytes, kLogChecksum, 0, 4);
  const std::uint32_t sum = crc32c(e.bytes);
  putLe(e.bytes, kLogChecksum, stored, 4);
  if (sum != stored) {
    return std::nullopt;
  }
  std::uint64_t dataSector = descriptorSectors;
  for (std::uint64_t i = 0; i < descriptors; ++i) {
    const Bytes d =
        Bytes(e.bytes).subspan(kLogHeaderBytes + i * kLogDescriptorBytes, kLogDescriptorBytes);
    const std::uint64_t fileOffset = le64(d, kDescFileOffset);
    if (le64(d, kDescSequence) != e.sequence || fileOffset % kLogSector != 0) {
      return std::nullopt;
    }
    if (hasBytes(d, 0, kZeroDescriptor)) {
      const std::uint64_t length = le64(d, kDescZeroLength);
      if (length % kLogSector != 0 || fileOffset + length < fileOffset) {
        return std::nullopt;
      }
      continue;
    }
    if (!hasBytes(d, 0, kDataDescriptor) || (dataSector + 1) * kLogSector > e.length) {
      return std::nullopt;
    }
    const Bytes s = Bytes(e.bytes).subspan(dataSector * kLogSector, kLogSector);
    const std::uint64_t seq =
        (std::uint64_t{le32(s, kDataSequenceHigh)} << 32) | le32(s, kDataSequenceLow);
    if (!hasBytes(s, 0, kDataSectorSignature) || seq != e.sequence) {
      return std::nullopt;
    }
    ++dataSector;
  }
  return e;
}

// Puts the writes of one valid entry into the overlay.
void applyEntry(const LogEntry &e, VhdxOverlay &overlay) {
  const Bytes bytes(e.bytes);
  const std::uint64_t descriptors = le32(bytes, kLogDescriptorCount);
  std::uint64_t dataSector =
      (kLogHeaderBytes + descriptors * kLogDescriptorBytes + kLogSector - 1) / kLogSector;
  for (std::uint64_t i = 0; i < descriptors; ++i) {
    const Bytes d = bytes.subspan(kLogHeaderBytes + i * kLogDescriptorBytes, kLogDescriptorBytes);
    const std::uint64_t fileOffset = le64(d, kDescFileOffset);
    if (hasBytes(d, 0, kZeroDescriptor)) {
      overlay.zero(fileOffset, le64(d, kDescZeroLength));
      continue;
    }
    // The sector's first 8 and last 4 bytes sit in the descriptor, where the data sector
    // keeps its signature and sequence number.
    std::vector<std::uint8_t> page(kLogSector);
    const Bytes s = bytes.subspan(dataSector * kLogSector, kLogSector);
    std::copy_n(d.begin() + kDescLeading, 8, page.begin());
    std::copy(s.begin() + kDataPayload, s.begin() + kDataSequenceLow, page.begin() + 8);
    std::copy_n(d.begin() + kDescTrailing, 4, page.begin() + kDataSequenceLow);
    overlay.write(fileOffset, std::move(page));
    ++dataSector;
  }
}

} // namespace

std::optional<VhdxLogReplay> replayVhdxLog(const ImageFile &file, std::uint64_t logOffset,
                                           std::uint64_t logLength, const Guid &logGuid,
                                           VhdxOverlay &overlay, std::string &error) {
  VhdxLogReplay result;
  if (isZero(logGuid)) {
    return result;
  }
  if (logLength == 0 || logLength % kMiB != 0 || logOffset % kMiB != 0 ||
      logOffset < kHeaderSectionBytes || logOffset > file.size() ||
      logLength > file.size() - logOffset) {
    error = "the log lies outside the file";
    return std::nullopt;
  }
  if (logLength > kMaxVhdxLogBytes) {
    error = format("the log is %llu MiB long, more than this program replays",
                   static_cast<unsigned long long>(logLength / kMiB));
    return std::nullopt;
  }
  std::vector<std::uint8_t> log(logLength);
  if (!file.readAt(logOffset, log)) {
    error = "cannot read the log: " + file.lastError();
    return std::nullopt;
  }

  std::map<std::uint64_t, LogEntry> valid; // by position
  for (std::uint64_t p = 0; p < logLength; p += kLogSector) {
    if (std::optional<LogEntry> e = validEntry(log, p, logGuid)) {
      valid.emplace(p, std::move(*e));
    }
  }
  // Each valid entry may be the newest of a sequence that starts at its tail. The sequence
  // holds when the entries from the tail on follow one another with consecutive numbers up to
  // that entry; the one with the highest number is the log's active sequence.
  std::vector<const LogEntry *> best;
  for (const auto &[position, head] : valid) {
    if (!best.empty() && head.sequence <= best.back()->sequence) {
      continue;
    }
    std::vector<const LogEntry *> chain;
    std::uint64_t at = head.tail;
    for (std::size_t step = 0; step <= valid.size(); ++step) {
      const auto it = valid.find(at);
      if (it == valid.end() ||
          (!chain.empty() && it->second.sequence != chain.back()->sequence + 1)) {
        break;
      }
      chain.push_back(&it->second);
      if (at == position) {
        break;
      }
      at = (at + it->second.length) % logLength;
    }
    if (!chain.empty() && chain.back() == &head) {
      best = std::move(chain);
    }
  }
  for (const LogEntry *e : best) {
    applyEntry(*e, overlay);
    ++result.entries;
    result.lastSequence = e->sequence;
    result.lastFileOffset = e->lastFileOffset;
  }
  return result;
}

} // namespace quillon
