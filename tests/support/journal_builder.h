// JournalBuilder: JBD2 journals in memory for the journal tests. A superblock (v1, or v2 with
// the 64-bit and checksum v2/v3 features), and transactions written one after another from the
// log's first block, wrapping round at its end: descriptor blocks with their tags (checksums
// where the features ask for them, a UUID after the first tag of each descriptor), the data
// blocks (escaped where one starts with the magic), revoke blocks and the commit block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillon::test {

struct JournalOptions {
  std::uint32_t blockSize = 1024;
  std::uint32_t blocks = 64; // s_maxlen: the superblock and the log
  std::uint32_t first = 1;   // s_first
  std::uint32_t sequence = 1;
  int version = 2;
  bool bit64 = false;
  int checksum = 0; // 0, 2 or 3
  std::array<std::uint8_t, 16> uuid{0x51, 0x75, 0x69, 0x6C, 0x6C, 0x6F, 0x6E, 0x21,
                                    0x6A, 0x6F, 0x75, 0x72, 0x6E, 0x61, 0x6C, 0x2E};
};

struct JournalTransaction {
  std::uint32_t sequence = 1;
  // (volume block, its bytes): each copy, in order.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> copies{};
  std::vector<std::uint64_t> revokes{}; // written before the descriptors
  bool commit = true;
  std::size_t tagsPerDescriptor = 0; // 0: as many as fit
};

class JournalBuilder {
public:
  explicit JournalBuilder(JournalOptions options = {});

  // Writes the transaction at the head (or from position at) and moves the head after it.
  // Returns the position of its first block.
  std::uint64_t add(const JournalTransaction &t, std::optional<std::uint64_t> at = {});
  // The bytes of one journal block (for the tests that damage one).
  std::vector<std::uint8_t> &block(std::uint64_t position);
  [[nodiscard]] std::uint64_t head() const { return head_; }
  [[nodiscard]] const JournalOptions &options() const { return options_; }
  // The journal file: options().blocks blocks.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const;
  // A block of the given size whose every byte is fill.
  [[nodiscard]] std::vector<std::uint8_t> filled(std::uint8_t fill) const {
    return std::vector<std::uint8_t>(options_.blockSize, fill);
  }

private:
  [[nodiscard]] std::uint64_t next(std::uint64_t position) const;
  void header(std::vector<std::uint8_t> &b, std::uint32_t type, std::uint32_t sequence) const;
  [[nodiscard]] std::size_t tagBytes() const;

  JournalOptions options_;
  std::vector<std::vector<std::uint8_t>> blocks_;
  std::uint64_t head_;
};

} // namespace quillon::test
