// EntryMetadata: what a list row shows beside an entry's name, as values (times, the file
// system's attribute letters, the size), and the one formatter that turns it into the row's
// texts, so every file system's list reads the same.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace quillon {

// The detail columns of a list row, in list order after the name.
struct ListTexts {
  std::string created;
  std::string accessed;
  std::string modified;
  std::string size;
  std::string attributes;
};

// Times as Unix seconds (UTC); absent when the volume holds none.
struct EntryTimes {
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> accessed;
};

// One time column. A volume that keeps UTC gives Unix seconds, shown in local time; a volume
// that keeps the wall clock of the machine that wrote it (FAT, exFAT) gives its calendar fields,
// shown as they are recorded (even when they name no real day). Neither: the column is empty.
struct ListTime {
  std::optional<std::int64_t> unixSeconds;
  std::optional<std::tm> recorded;
  bool dateOnly = false; // the volume keeps a day without a time ("MM/DD/YYYY ")
};

struct EntryMetadata {
  ListTime created;
  ListTime accessed;
  ListTime modified;
  std::string attributes;            // the file system's own letters, e.g. "-R-H"
  std::optional<std::uint64_t> size; // absent: no size is shown (folders where none is kept)
};

// Times that are Unix seconds (or absent), shown in local time.
[[nodiscard]] EntryMetadata metadataFromTimes(const EntryTimes &times);

// The list texts of one entry: "MM/DD/YYYY  hh:mm AM|PM" times, "MM/DD/YYYY " dates and the
// shared size text.
[[nodiscard]] ListTexts listTextsOf(const EntryMetadata &metadata);

} // namespace quillon
