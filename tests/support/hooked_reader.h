// HookedReader: a disk held in memory whose reads fail over a chosen range (those bytes read as
// zeros and the read reports the failure, as an unreadable image file would), and which tells a
// callback about every stretch it maps, so a test can ask for a stop partway through a save.
#pragma once

#include "disk/reader.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace quillon::test {

class HookedReader final : public readWriteInterface {
public:
  explicit HookedReader(std::vector<std::uint8_t> disk) : disk_(std::move(disk)) {
    imageSize = disk_.size();
  }

  bool open(const std::filesystem::path &) override { return true; }
  [[nodiscard]] std::uint64_t sectorCount() const override { return disk_.size() / kSectorSize; }
  [[nodiscard]] std::string kindText() const override { return "memory with failures"; }

  // Reads of the disk bytes [from, to) fail from now on.
  void failBytes(std::uint64_t from, std::uint64_t to) {
    failFrom_ = from;
    failTo_ = to;
  }

  // Told the absolute offset and length of every stretch mapped.
  std::function<void(std::uint64_t offset, std::uint64_t length)> onMap;

protected:
  Run mapRun(std::uint64_t abs, std::uint64_t maxLength) const override {
    if (onMap) {
      onMap(abs, maxLength);
    }
    Run r;
    if (abs >= failFrom_ && abs < failTo_) {
      r.kind = Run::Kind::Error;
      r.length = std::min(maxLength, failTo_ - abs);
      return r;
    }
    r.kind = Run::Kind::Memory;
    r.memory = disk_.data() + abs;
    r.length = std::min<std::uint64_t>(maxLength, disk_.size() - abs);
    if (abs < failFrom_) {
      r.length = std::min(r.length, failFrom_ - abs);
    }
    return r;
  }

private:
  std::vector<std::uint8_t> disk_;
  std::uint64_t failFrom_ = 0;
  std::uint64_t failTo_ = 0;
};

} // namespace quillon::test
