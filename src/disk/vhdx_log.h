// The VHDX log: after a host crash it may hold writes to the metadata and the block table that
// never reached their places. They are replayed in memory only, into an overlay of file
// offsets that every later read of the image consults, so the image file is never written.
#pragma once

#include "disk/image_file.h"
#include "disk/vhdx_format.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillon {

// File bytes that replaced what the image holds: 4 KiB pages of data and stretches of zeros,
// kept as non-overlapping pieces. Filled once at open; afterwards only read, from any thread.
class VhdxOverlay {
public:
  // What one piece says about [start, start + length): its bytes, or zeros when data is null.
  struct Piece {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    const std::uint8_t *data = nullptr;
  };

  // Later writes replace earlier ones where they overlap.
  void write(std::uint64_t offset, std::vector<std::uint8_t> bytes);
  void zero(std::uint64_t offset, std::uint64_t length);
  void clear() { pieces_.clear(); }

  [[nodiscard]] bool empty() const { return pieces_.empty(); }
  [[nodiscard]] std::size_t pieceCount() const { return pieces_.size(); }
  // The piece covering offset, else nullopt.
  [[nodiscard]] std::optional<Piece> pieceAt(std::uint64_t offset) const;
  // Where the first piece after offset starts, else nullopt.
  [[nodiscard]] std::optional<std::uint64_t> nextStart(std::uint64_t offset) const;
  // One past the last byte any piece covers (0 when empty).
  [[nodiscard]] std::uint64_t end() const;

  // Reads the file's bytes at offset as the replayed log leaves them.
  bool read(const ImageFile &file, std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
  struct Stored {
    std::uint64_t length = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes; // null: zeros
    std::uint64_t within = 0;                               // where the piece starts in bytes
  };
  void cut(std::uint64_t start, std::uint64_t end);
  void insert(std::uint64_t start, Stored stored);

  std::map<std::uint64_t, Stored> pieces_;
};

struct VhdxLogReplay {
  std::size_t entries = 0;          // log entries replayed
  std::uint64_t lastSequence = 0;   // the sequence number of the last one
  std::uint64_t lastFileOffset = 0; // the file size the last entry asks for
};

// Replays the active sequence of the log at [logOffset, logOffset + logLength) into overlay:
// the run of valid entries with consecutive sequence numbers, from the tail its newest entry
// names up to that entry, with the highest sequence number found. An entry with a bad
// checksum, a foreign log GUID or a damaged descriptor is not valid, so a sequence ends at the
// last good entry before it. nullopt with error when the log cannot be read at all; a log
// without a valid sequence replays nothing.
[[nodiscard]] std::optional<VhdxLogReplay>
replayVhdxLog(const ImageFile &file, std::uint64_t logOffset, std::uint64_t logLength,
              const vhdx::Guid &logGuid, VhdxOverlay &overlay, std::string &error);

// The largest log replayed: Hyper-V writes 1 MiB logs; a larger one is refused.
inline constexpr std::uint64_t kMaxVhdxLogBytes = 256 * vhdx::kMiB;

} // namespace quillon
