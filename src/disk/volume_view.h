// VolumeView: one volume of a disk as a parser reads it: a reader seen from the volume's first
// byte for the volume's length. A view is a small value; it reads through the reader's const,
// positional readAt, so any number of views (and threads) may read one reader at once, and no
// reader state such as baseOffset is changed.
#pragma once

#include "disk/reader.h"

#include <cstdint>
#include <span>

namespace quillon {

class VolumeView {
public:
  // A view without a reader: size 0, every read gives zeros.
  VolumeView() = default;
  // The volume whose first byte is disk byte start, length bytes long. The reader must outlive
  // the view. A length reaching past the largest disk offset is cut there.
  VolumeView(const readWriteInterface &reader, std::uint64_t start, std::uint64_t length);

  // Fills out with the volume's bytes from offset, relative to the volume's start. Bytes at or
  // past size() read as zeros, like the disk's holes and whatever lies past the disk's end;
  // they are not an error. Returns false only when an image file could not be read (those
  // bytes are zeros). Thread-safe.
  [[nodiscard]] bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // The volume's length in bytes.
  [[nodiscard]] std::uint64_t size() const { return length_; }
  // The disk byte where the volume starts.
  [[nodiscard]] std::uint64_t start() const { return start_; }

private:
  const readWriteInterface *reader_ = nullptr;
  std::uint64_t start_ = 0;
  std::uint64_t length_ = 0;
};

// A read function over the view, for the writers that take one (the view must outlive it).
[[nodiscard]] inline auto volumeReader(const VolumeView &view) {
  return [&view](std::uint64_t offset, std::span<std::uint8_t> out) {
    return view.readAt(offset, out);
  };
}

// Bytes of the disk from startSector to its end: the view a parser gets of its volume, so that
// it reads what the disk holds past the volume's recorded size as it always has, and bounds its
// walks by the size itself.
[[nodiscard]] std::uint64_t restOfDisk(const readWriteInterface &reader, std::uint64_t startSector);

} // namespace quillon
