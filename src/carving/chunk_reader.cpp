// Windowed volume reads with one read-ahead for the carving scan.
#include "carving/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace quillon {

ChunkReader::ChunkReader(VolumeBytes &volume, std::uint64_t volumeSize, std::uint64_t chunkSize,
                         std::uint64_t windowBytes, bool readAhead)
    : volume_(volume), volumeSize_(volumeSize), chunkSize_(std::max<std::uint64_t>(chunkSize, 512)),
      readAhead_(readAhead) {
  windowBytes_ =
      std::max<std::uint64_t>(1, (windowBytes + chunkSize_ - 1) / chunkSize_) * chunkSize_;
  // A volume smaller than a window is read whole, into a buffer of its own size.
  const std::uint64_t needed = (volumeSize_ + 511) / 512 * 512;
  const std::uint64_t size = std::max<std::uint64_t>(512, std::min(windowBytes_, needed));
  current_.bytes.resize(size);
  if (readAhead_ && needed > size) {
    next_.bytes.resize(size);
  } else {
    readAhead_ = false;
  }
  windowBytes_ = size;
}

ChunkReader::~ChunkReader() { finish(); }

void ChunkReader::finish() {
  // A read-ahead nobody used: its failure does not count.
  settleReadAhead();
}

void ChunkReader::settleReadAhead() {
  if (pending_.valid()) {
    nextRead_ = pending_.get();
    nextReady_ = true;
  }
}

bool ChunkReader::fill(Window &window, std::uint64_t start) {
  window.start = start;
  window.length = std::min(windowBytes_, volumeSize_ - start);
  return volume_.read(start, std::span(window.bytes.data(), window.length));
}

void ChunkReader::startReadAhead() {
  const std::uint64_t following = current_.start + current_.length;
  if (!readAhead_ || following >= volumeSize_) {
    return;
  }
  next_.length = 0;
  nextReady_ = false;
  try {
    pending_ = std::async(std::launch::async, [this, following] { return fill(next_, following); });
  } catch (const std::system_error &) {
    readAhead_ = false; // no thread to be had: read in line from now on
  }
}

void ChunkReader::load(std::uint64_t offset) {
  const std::uint64_t start = offset / chunkSize_ * chunkSize_;
  settleReadAhead();
  if (nextReady_ && next_.start == start && next_.length != 0) {
    if (!nextRead_) {
      ++failedReads_;
    }
    std::swap(current_, next_);
    nextReady_ = false;
    startReadAhead();
    return;
  }
  nextReady_ = false;
  if (!fill(current_, start)) {
    ++failedReads_;
  }
  startReadAhead();
}

const ChunkReader::Window *ChunkReader::windowHolding(std::uint64_t offset) const {
  for (const Window *w : {&current_, &next_}) {
    if (w == &next_ && !nextReady_) {
      continue;
    }
    if (w->length != 0 && offset >= w->start && offset - w->start < w->length) {
      return w;
    }
  }
  return nullptr;
}

bool ChunkReader::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  bool read = true;
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    if (at >= volumeSize_) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), std::uint8_t{0});
      break;
    }
    if (!windowHolding(at)) {
      settleReadAhead(); // the read-ahead may hold it, and must not read beside this read
    }
    if (const Window *w = windowHolding(at)) {
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(out.size() - done, w->start + w->length - at));
      std::memcpy(out.data() + done, w->bytes.data() + (at - w->start), n);
      done += n;
      continue;
    }
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, volumeSize_ - at));
    if (!volume_.read(at, out.subspan(done, n))) {
      ++failedReads_;
      read = false;
    }
    done += n;
  }
  return read;
}

std::span<const std::uint8_t> ChunkReader::sector(std::uint64_t offset) {
  if (current_.length == 0 || offset < current_.start ||
      offset >= current_.start + current_.length) {
    load(offset);
  }
  const std::uint64_t within = offset - current_.start;
  if (current_.length - within >= 512) {
    return {current_.bytes.data() + within, 512};
  }
  // The last, partial sector of a volume whose size is not a whole number of sectors.
  std::fill(tail_.begin(), tail_.end(), std::uint8_t{0});
  std::memcpy(tail_.data(), current_.bytes.data() + within, current_.length - within);
  return tail_;
}

} // namespace quillon
