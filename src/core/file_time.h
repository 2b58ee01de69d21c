// FileTime: a point in time as the volumes record it, in Unix seconds with nanoseconds, and the
// one conversion from a Windows FILETIME (100 ns ticks since 1601, as NTFS and the Recycle Bin
// keep them) that both the list texts and the saved files' times use.
#pragma once

#include <cstdint>
#include <optional>

namespace quillon {

struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// FILETIME to a Unix time, rounded down to the 100 ns tick; nullopt for 0 and for values past
// the year 30827 (not valid FILETIMEs, and beyond what the sums hold).
[[nodiscard]] constexpr std::optional<FileTime> fileTimeFromFiletime(std::uint64_t filetime) {
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
  if (filetime == 0 || filetime >= 0x7FFFFFFFFFFFFFFFULL) {
    return std::nullopt;
  }
  const std::int64_t ticks = static_cast<std::int64_t>(filetime) - kTicksFrom1601To1970;
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) { // before 1970: round the seconds down so the nanoseconds stay positive
    rest += kTicksPerSecond;
    --seconds;
  }
  return FileTime{seconds, static_cast<std::uint32_t>(rest * 100)};
}

} // namespace quillon
