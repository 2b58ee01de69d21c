// JournalBuilder: JBD2 journals in memory for the journal tests.
#include "support/journal_builder.h"

#include "core/byte_order.h"
#include "core/crc32c.h"

#include <algorithm>

namespace quillon::test {

namespace {

constexpr std::uint32_t kMagic = 0xC03B3998;
constexpr std::uint32_t kEscaped = 1;
constexpr std::uint32_t kSameUuid = 2;
constexpr std::uint32_t kLastTag = 8;

} // namespace

JournalBuilder::JournalBuilder(JournalOptions options)
    : options_(options), blocks_(options.blocks, std::vector<std::uint8_t>(options.blockSize, 0)),
      head_(options.first) {
  auto &sb = blocks_[0];
  header(sb, options_.version == 1 ? 3 : 4, 0);
  putBe(sb, 0x0C, options_.blockSize, 4);
  putBe(sb, 0x10, options_.blocks, 4);
  putBe(sb, 0x14, options_.first, 4);
  putBe(sb, 0x18, options_.sequence, 4);
  if (options_.version == 2) {
    std::uint32_t incompat = 0x1; // revoke records
    incompat |= options_.bit64 ? 0x2U : 0U;
    incompat |= options_.checksum == 2 ? 0x8U : options_.checksum == 3 ? 0x10U : 0U;
    putBe(sb, 0x28, incompat, 4);
    std::copy(options_.uuid.begin(), options_.uuid.end(), sb.begin() + 0x30);
  }
}

std::uint64_t JournalBuilder::next(std::uint64_t position) const {
  return position + 1 >= options_.blocks ? options_.first : position + 1;
}

void JournalBuilder::header(std::vector<std::uint8_t> &b, std::uint32_t type,
                            std::uint32_t sequence) const {
  std::fill(b.begin(), b.end(), 0);
  putBe(b, 0, kMagic, 4);
  putBe(b, 4, type, 4);
  putBe(b, 8, sequence, 4);
}

std::size_t JournalBuilder::tagBytes() const {
  if (options_.checksum == 3) {
    return 16;
  }
  return (options_.bit64 ? 12 : 8) + (options_.checksum == 2 ? 2 : 0);
}

std::vector<std::uint8_t> &JournalBuilder::block(std::uint64_t position) {
  return blocks_.at(position);
}

std::uint64_t JournalBuilder::add(const JournalTransaction &t, std::optional<std::uint64_t> at) {
  std::uint64_t pos = at.value_or(head_);
  const std::uint64_t start = pos;
  const std::size_t tail = options_.checksum >= 2 ? 4 : 0;
  const std::uint32_t bs = options_.blockSize;
  if (!t.revokes.empty()) {
    auto &r = blocks_[pos];
    header(r, 5, t.sequence);
    const std::size_t size = options_.bit64 ? 8 : 4;
    std::size_t used = 16;
    for (const std::uint64_t block : t.revokes) {
      putBe(r, used, block, size);
      used += size;
    }
    putBe(r, 12, used, 4);
    pos = next(pos);
  }
  std::uint8_t seq[4];
  putBe(seq, 0, t.sequence, 4);
  const std::uint32_t seed = crc32c(seq, crc32c(options_.uuid));
  for (std::size_t done = 0; done < t.copies.size();) {
    const std::uint64_t descriptor = pos;
    auto &d = blocks_[descriptor];
    header(d, 1, t.sequence);
    pos = next(pos);
    std::size_t at = 12;
    std::size_t lastTag = 0;
    std::size_t inThis = 0;
    while (done < t.copies.size() && (t.tagsPerDescriptor == 0 || inThis < t.tagsPerDescriptor) &&
           at + tagBytes() + (inThis == 0 ? 16 : 0) <= bs - tail) {
      const auto &[volumeBlock, bytes] = t.copies[done];
      std::vector<std::uint8_t> data(bs, 0);
      std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), bs), data.begin());
      std::uint32_t flags = inThis == 0 ? 0 : kSameUuid;
      if (be32(data, 0) == kMagic) {
        putBe(data, 0, 0, 4);
        flags |= kEscaped;
      }
      const std::uint32_t sum = ~crc32c(data, seed);
      putBe(d, at, volumeBlock & 0xFFFFFFFFU, 4);
      if (options_.checksum == 3) {
        putBe(d, at + 4, flags, 4);
        putBe(d, at + 8, volumeBlock >> 32, 4);
        putBe(d, at + 12, sum, 4);
      } else {
        putBe(d, at + 4, options_.checksum == 2 ? sum & 0xFFFFU : 0U, 2);
        putBe(d, at + 6, flags, 2);
        if (options_.bit64) {
          putBe(d, at + 8, volumeBlock >> 32, 4);
        }
      }
      lastTag = at;
      at += tagBytes();
      if ((flags & kSameUuid) == 0) {
        std::copy(options_.uuid.begin(), options_.uuid.end(), d.begin() + at);
        at += 16;
      }
      blocks_[pos] = std::move(data);
      pos = next(pos);
      ++done;
      ++inThis;
    }
    // The last tag says so.
    if (options_.checksum == 3) {
      putBe(d, lastTag + 4, be32(d, lastTag + 4) | kLastTag, 4);
    } else {
      putBe(d, lastTag + 6, be16(d, lastTag + 6) | kLastTag, 2);
    }
  }
  if (t.commit) {
    header(blocks_[pos], 2, t.sequence);
    pos = next(pos);
  }
  head_ = pos;
  return start;
}

std::vector<std::uint8_t> JournalBuilder::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(blocks_.size() * options_.blockSize);
  for (const auto &b : blocks_) {
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

} // namespace quillon::test
