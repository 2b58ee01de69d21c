// The one formatter of list rows.
#include "browse/entry_metadata.h"

#include "core/text_format.h"

namespace quillon {
namespace {

std::string timeText(const ListTime &t) {
  std::optional<std::tm> fields = t.recorded;
  if (t.unixSeconds) {
    if (!t.dateOnly) {
      return localDateTimeText(*t.unixSeconds);
    }
    const std::time_t seconds = static_cast<std::time_t>(*t.unixSeconds);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
      return {};
    }
    fields = local;
  }
  if (!fields) {
    return {};
  }
  if (t.dateOnly) {
    return dateOnlyText(fields->tm_mon + 1, fields->tm_mday, fields->tm_year + 1900);
  }
  return dateTimeText(*fields);
}

ListTime unixTime(const std::optional<std::int64_t> &seconds) {
  ListTime t;
  t.unixSeconds = seconds;
  return t;
}

} // namespace

EntryMetadata metadataFromTimes(const EntryTimes &times) {
  EntryMetadata m;
  m.created = unixTime(times.created);
  m.accessed = unixTime(times.accessed);
  m.modified = unixTime(times.modified);
  return m;
}

ListTexts listTextsOf(const EntryMetadata &metadata) {
  ListTexts texts;
  texts.created = timeText(metadata.created);
  texts.accessed = timeText(metadata.accessed);
  texts.modified = timeText(metadata.modified);
  if (metadata.size) {
    texts.size = sizeText(*metadata.size);
  }
  texts.attributes = metadata.attributes;
  return texts;
}

} // namespace quillon
