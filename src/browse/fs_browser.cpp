// The file-system-independent part of FsBrowser: reading a file's data through its description.
#include "browse/fs_browser.h"

namespace quillon {

std::optional<std::size_t> FsBrowser::read(const ItemData &data, std::uint64_t offset,
                                           std::span<std::uint8_t> out) {
  std::string error;
  const auto fd = fileData(data, error);
  if (!fd) {
    return std::nullopt;
  }
  return readFileData(
      *fd,
      [this](std::uint64_t at, std::span<std::uint8_t> bytes) { return readVolume(at, bytes); },
      offset, out);
}

std::optional<std::vector<std::uint8_t>> FsBrowser::readSmallFile(const ItemData &data,
                                                                  std::size_t limit) {
  std::string error;
  const auto fd = fileData(data, error);
  if (!fd || fd->size() > limit) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(fd->size()));
  const auto got = readFileData(
      *fd, [this](std::uint64_t at, std::span<std::uint8_t> out) { return readVolume(at, out); }, 0,
      bytes);
  if (!got) {
    return std::nullopt;
  }
  bytes.resize(*got);
  return bytes;
}

} // namespace quillon
