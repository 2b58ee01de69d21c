// FindBytes: a find's bytes read a block at a time, bounded by its limit and the run's budget.
#include "carving/format_ends.h"

#include <algorithm>
#include <cstring>

namespace quillon {

FindBytes::FindBytes(Reader read, std::uint64_t start, std::uint64_t limit, std::uint64_t *budget,
                     std::vector<std::uint8_t> *buffer)
    : read_(std::move(read)), start_(start), limit_(limit), budget_(budget),
      block_(buffer != nullptr ? *buffer : own_) {}

bool FindBytes::load(std::uint64_t offset, std::size_t need) {
  if (offset >= limit_) {
    return false;
  }
  const auto length = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max(need, nextBlock_), limit_ - offset));
  nextBlock_ = std::min(2 * nextBlock_, kBlockBytes);
  if (budget_ != nullptr) {
    if (*budget_ < length) {
      spent_ = true;
      return false;
    }
    *budget_ -= length;
  }
  if (block_.size() < kBlockBytes) {
    block_.resize(kBlockBytes);
  }
  // A failed read leaves zeros where the bytes could not be read; the walk then fails on them
  // or not, as it would on the volume.
  (void)read_(start_ + offset, std::span(block_.data(), length));
  blockStart_ = offset;
  blockLength_ = length;
  return true;
}

Bytes FindBytes::some(std::uint64_t offset, std::size_t atLeast) {
  if (offset >= limit_) {
    return {};
  }
  const std::uint64_t wanted =
      std::min<std::uint64_t>({std::max<std::size_t>(atLeast, 1), kBlockBytes, limit_ - offset});
  const bool cached = blockLength_ != 0 && offset >= blockStart_ &&
                      offset - blockStart_ < blockLength_ &&
                      blockLength_ - (offset - blockStart_) >= wanted;
  if (!cached && !load(offset, static_cast<std::size_t>(wanted))) {
    return {};
  }
  const std::size_t within = offset - blockStart_;
  return Bytes(block_.data() + within, blockLength_ - within);
}

Bytes FindBytes::exactly(std::uint64_t offset, std::size_t n) {
  if (n > kBlockBytes || offset > limit_ || limit_ - offset < n) {
    return {};
  }
  if (n == 0) {
    return Bytes(block_.data(), 0);
  }
  const Bytes s = some(offset, n);
  return s.size() < n ? Bytes{} : s.first(n);
}

std::optional<std::uint8_t> FindBytes::byte(std::uint64_t offset) {
  const Bytes b = exactly(offset, 1);
  return b.empty() ? std::nullopt : std::optional<std::uint8_t>(b[0]);
}

bool FindBytes::has(std::uint64_t offset, std::string_view text) {
  const Bytes b = exactly(offset, text.size());
  return b.size() == text.size() && std::memcmp(b.data(), text.data(), text.size()) == 0;
}

std::optional<std::uint64_t> FindBytes::find(std::uint64_t from, std::string_view text,
                                             std::uint64_t end) {
  if (text.empty() || text.size() > kBlockBytes) {
    return std::nullopt;
  }
  end = std::min(end, limit_);
  std::uint64_t pos = from;
  while (pos < end && end - pos >= text.size()) {
    Bytes s = some(pos, text.size());
    if (s.size() < text.size()) {
      return std::nullopt;
    }
    s = s.first(static_cast<std::size_t>(std::min<std::uint64_t>(s.size(), end - pos)));
    const auto *first = reinterpret_cast<const char *>(s.data());
    const std::string_view view(first, s.size());
    const std::size_t at = view.find(text);
    if (at != std::string_view::npos) {
      return pos + at;
    }
    // The next look starts where a match could still begin.
    pos += s.size() - text.size() + 1;
  }
  return std::nullopt;
}

} // namespace quillon
