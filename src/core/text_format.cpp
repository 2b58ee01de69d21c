// Shared date, time and size texts.
#include "core/text_format.h"

#include "core/file_time.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

namespace quillon {

std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, args);
    out.assign(buf.data(), static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}

std::string sizeText(std::uint64_t bytes) {
  const double s = static_cast<double>(bytes);
  if (s / 1073741824.0 >= 1.0) {
    return format("%.2f GB", s / 1073741824.0);
  }
  if (s / 1048576.0 >= 1.0) {
    return format("%.2f MB", s / 1048576.0);
  }
  if (s / 1024.0 >= 1.0) {
    return format("%.2f KB", s / 1024.0);
  }
  return format("%lld Bytes", static_cast<long long>(bytes));
}

std::string dateTimeText(const std::tm &t) {
  const int year = t.tm_year + 1900;
  const int month = t.tm_mon + 1;
  if (t.tm_hour >= 13) {
    return format("%02d/%02d/%d  %02d:%02d PM", month, t.tm_mday, year, t.tm_hour - 12, t.tm_min);
  }
  return format("%02d/%02d/%d  %02d:%02d AM", month, t.tm_mday, year, t.tm_hour, t.tm_min);
}

std::string dateOnlyText(int month, int day, int year) {
  return format("%02d/%02d/%d ", month, day, year);
}

std::string localDateTimeText(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm fields{};
  if (localtime_r(&t, &fields) == nullptr) {
    return {};
  }
  return dateTimeText(fields);
}

std::optional<std::int64_t> filetimeToUnix(std::uint64_t filetime) {
  const std::optional<FileTime> t = fileTimeFromFiletime(filetime);
  return t ? std::optional<std::int64_t>(t->seconds) : std::nullopt;
}

namespace {

// "YYYY-MM-DD" of a day counted from 1970-01-01, by the proleptic Gregorian rules that gmtime
// follows, without its locks and time-zone state; nullopt past year 9999 or before year 0.
std::optional<std::array<char, 10>> isoDate(std::int64_t days, std::int64_t &yearOut, int &monthOut,
                                            int &dayOut) {
  // Days from 0000-03-01, counted in eras of 400 years (146097 days).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153; // 0 is March
  dayOut = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  monthOut = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  yearOut = yearOfEra + era * 400 + (monthOut <= 2 ? 1 : 0);
  if (yearOut < 0 || yearOut > 9999) {
    return std::nullopt;
  }
  std::array<char, 10> text{'0', '0', '0', '0', '-', '0', '0', '-', '0', '0'};
  auto year = static_cast<int>(yearOut);
  for (int i = 3; i >= 0; --i, year /= 10) {
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + year % 10);
  }
  text[5] = static_cast<char>('0' + monthOut / 10);
  text[6] = static_cast<char>('0' + monthOut % 10);
  text[8] = static_cast<char>('0' + dayOut / 10);
  text[9] = static_cast<char>('0' + dayOut % 10);
  return text;
}

} // namespace

void appendIsoUtcText(std::string &out, std::int64_t unixSeconds) {
  constexpr std::int64_t kDaySeconds = 86400;
  std::int64_t days = unixSeconds / kDaySeconds;
  std::int64_t secondOfDay = unixSeconds % kDaySeconds;
  if (secondOfDay < 0) {
    secondOfDay += kDaySeconds;
    --days;
  }
  const auto hour = static_cast<int>(secondOfDay / 3600);
  const auto minute = static_cast<int>(secondOfDay / 60 % 60);
  const auto second = static_cast<int>(secondOfDay % 60);
  // Listings print three times per entry, mostly of few days: the last day's text is kept.
  thread_local std::int64_t lastDay = std::numeric_limits<std::int64_t>::min();
  thread_local std::array<char, 10> lastDate{};
  if (days != lastDay) {
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    const std::optional<std::array<char, 10>> date = isoDate(days, year, month, day);
    if (!date) {
      out += format("%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(year), month, day,
                    hour, minute, second);
      return;
    }
    lastDay = days;
    lastDate = *date;
  }
  const char clock[] = {
      'T', static_cast<char>('0' + hour / 10),   static_cast<char>('0' + hour % 10),
      ':', static_cast<char>('0' + minute / 10), static_cast<char>('0' + minute % 10),
      ':', static_cast<char>('0' + second / 10), static_cast<char>('0' + second % 10),
      'Z'};
  out.append(lastDate.data(), lastDate.size());
  out.append(clock, sizeof clock);
}

std::string isoUtcText(std::int64_t unixSeconds) {
  std::string out;
  appendIsoUtcText(out, unixSeconds);
  return out;
}

void settleLocalTimeZone() {
  if (std::getenv("TZ") == nullptr) {
    ::setenv("TZ", ":/etc/localtime", 0);
  }
  ::tzset();
}

} // namespace quillon
