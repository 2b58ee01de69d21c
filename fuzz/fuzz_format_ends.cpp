// Fuzz target for the exact ends of finds: the input's first byte picks the format, the rest is
// the find's bytes. The walk runs over them whole and cut to half their length, reading through
// a small budget the second time; an end past the limit is a fault.
#include "carving/format_ends.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  constexpr int kFormats = static_cast<int>(quillon::FileFormat::Asf);
  const auto format = static_cast<quillon::FileFormat>(data[0] % kFormats + 1);
  const std::uint8_t *bytes = data + 1;
  const std::size_t length = size - 1;
  const auto read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::memset(out.data(), 0, out.size());
    if (offset < length) {
      std::memcpy(out.data(), bytes + offset, std::min<std::uint64_t>(out.size(), length - offset));
    }
    return true;
  };
  std::uint64_t budget = 2 * quillon::FindBytes::kBlockBytes;
  for (const std::uint64_t limit : {std::uint64_t{length}, std::uint64_t{length / 2}}) {
    quillon::FindBytes in(read, 0, limit, limit == length ? nullptr : &budget);
    const std::optional<std::uint64_t> end = quillon::formatEnd(format, in);
    if (end && *end > limit) {
      std::abort();
    }
  }
  return 0;
}
