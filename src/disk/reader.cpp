// The shared read loop of every reader and the process-wide reader state.
#include "disk/reader.h"

#include "core/progress.h"
#include "core/text_format.h"
#include "disk/image_file.h"

#include <algorithm>
#include <cstring>

namespace quillon {

void readWriteInterface::report(std::string text) {
  if (progress_ != nullptr) {
    progress_->inform(text);
  }
  lastError_ = std::move(text);
}

void readWriteInterface::warn(const std::string &text) const {
  if (progress_ != nullptr) {
    progress_->inform("warning: " + text);
  }
}

std::vector<std::string> allocationFaults(const LayerAllocation &a) {
  std::vector<std::string> lines;
  if (a.pastEnd != 0 && !a.directoryLost) {
    lines.push_back(
        format("image is truncated: %llu of %llu allocated %s lie past the end of the file",
               static_cast<unsigned long long>(a.pastEnd), static_cast<unsigned long long>(a.units),
               a.unit.c_str()));
  }
  if (a.directoryLost) {
    lines.push_back(format("image is truncated: its grain directory was lost with the end of the "
                           "file; %llu grains were found by walking the file",
                           static_cast<unsigned long long>(a.units)));
  }
  if (a.tablesOutside != 0) {
    lines.push_back(format("image is damaged: %llu of %llu %s lie outside the file",
                           static_cast<unsigned long long>(a.tablesOutside),
                           static_cast<unsigned long long>(a.tables), a.tableUnit.c_str()));
  }
  return lines;
}

bool readWriteInterface::seek(std::uint64_t offset, int origin) {
  if (origin != 0) {
    return false;
  }
  position_ = offset;
  const std::uint64_t abs = baseOffset + offset;
  const std::uint64_t diskBytes = sectorCount() * kSectorSize;
  if (abs < baseOffset || abs >= diskBytes) {
    mapped = false;
    return true;
  }
  const Run run = mapRun(abs, kSectorSize - abs % kSectorSize);
  mapped = run.kind == Run::Kind::File || run.kind == Run::Kind::Memory;
  return run.kind != Run::Kind::Error;
}

bool readWriteInterface::readRuns(std::uint64_t abs, std::span<std::uint8_t> out,
                                  bool *lastStored) const {
  bool ok = true;
  const std::uint64_t diskBytes = sectorCount() * kSectorSize;
  std::uint64_t done = 0;
  while (done < out.size()) {
    const std::uint64_t want = out.size() - done;
    if (abs >= diskBytes) {
      std::memset(out.data() + done, 0, want);
      break;
    }
    const Run run = mapRun(abs, std::min(want, diskBytes - abs));
    const std::uint64_t n = std::clamp<std::uint64_t>(run.length, 1, want);
    if (lastStored != nullptr) {
      *lastStored = run.kind == Run::Kind::File || run.kind == Run::Kind::Memory;
    }
    switch (run.kind) {
    case Run::Kind::File:
      // Data that the tables place past the end of the file were cut off with it: they read as
      // zeros, and the read says it failed.
      if (!run.file->readAt(run.fileOffset, out.subspan(done, n)) ||
          run.fileOffset + n > run.file->size()) {
        ok = false;
      }
      break;
    case Run::Kind::Memory:
      std::memcpy(out.data() + done, run.memory, n);
      break;
    case Run::Kind::Parent:
      if (parent_ != nullptr) {
        // Through the parent's const read, which any thread may use.
        const readWriteInterface &below = *parent_;
        if (!below.readAt(abs, out.subspan(done, n))) {
          ok = false;
        }
        break;
      }
      std::memset(out.data() + done, 0, n);
      break;
    case Run::Kind::Error:
      ok = false;
      [[fallthrough]];
    case Run::Kind::Zero:
      std::memset(out.data() + done, 0, n);
      break;
    }
    done += n;
    abs += n;
  }
  return ok;
}

readWriteInterface::Stretch readWriteInterface::stretchAt(std::uint64_t offset,
                                                          std::uint64_t maxLength) const {
  const std::uint64_t diskBytes = sectorCount() * kSectorSize;
  if (offset >= diskBytes) {
    return {true, maxLength}; // past the end of the disk: zeros
  }
  maxLength = std::min(maxLength, diskBytes - offset);
  Stretch out;
  while (out.length < maxLength) {
    const std::uint64_t at = offset + out.length;
    const std::uint64_t left = maxLength - out.length;
    const Run run = mapRun(at, left);
    std::uint64_t n = std::clamp<std::uint64_t>(run.length, 1, left);
    bool hole = run.kind == Run::Kind::Zero;
    if (run.kind == Run::Kind::Parent) {
      if (parent_ == nullptr) {
        hole = true;
      } else {
        const Stretch below = parent_->stretchAt(at, n);
        hole = below.hole;
        n = std::clamp<std::uint64_t>(below.length, 1, n);
      }
    }
    if (out.length != 0 && hole != out.hole) {
      break;
    }
    out.hole = hole;
    out.length += n;
  }
  return out;
}

bool readWriteInterface::readAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return readRuns(offset, out, nullptr);
}

bool readWriteInterface::read(void *buffer, std::uint64_t count) {
  const std::span<std::uint8_t> out(static_cast<std::uint8_t *>(buffer), count);
  const std::uint64_t abs = baseOffset + position_;
  bool ok = true;
  if (abs < baseOffset) { // wrapped past the largest offset: no disk there
    std::fill(out.begin(), out.end(), std::uint8_t{0});
  } else {
    ok = readRuns(abs, out, &mapped);
  }
  position_ += count;
  return ok;
}

} // namespace quillon
