// Shared date, time and size texts.
#include "core/text_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <vector>

namespace quillon {
namespace {

TEST(SizeText, PicksTheLargestUnitOfAtLeastOne) {
  const struct {
    std::uint64_t bytes;
    const char *text;
  } cases[] = {
      {0, "0 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1.00 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1610612736, "1.50 GB"},
      {5368709120ULL * 1024, "5120.00 GB"},
  };
  for (const auto &c : cases) {
    // Streaming the byte count names the failing case in the failure message.
    EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
  }
}

// The expected texts show that hours 0 and 12 keep their numbers with AM ("00:05 AM", "12:30 AM").
// Only hours 13 to 23 turn into PM, with 12 taken off, so 23 shows as 11.
TEST(DateTimeText, TwelveHourClockWithTheOldNoonRule) {
  const struct {
    int hour;
    int minute;
    const char *text;
  } cases[] = {
      {0, 5, "03/07/2021  00:05 AM"},   {12, 30, "03/07/2021  12:30 AM"},
      {12, 59, "03/07/2021  12:59 AM"}, {13, 0, "03/07/2021  01:00 PM"},
      {23, 59, "03/07/2021  11:59 PM"},
  };
  for (const auto &c : cases) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 give March 2021, printed as
    // 03/07/2021.
    t.tm_year = 121;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    EXPECT_EQ(dateTimeText(t), c.text);
  }
  // The date alone ends in one space, where the date-time text has two spaces before the clock.
  EXPECT_EQ(dateOnlyText(1, 2, 1999), "01/02/1999 ");
}

TEST(FiletimeToUnix, ConvertsAndRefusesNonsense) {
  // 2020-09-13T12:26:40Z is 1600000000 seconds after 1970.
  const std::uint64_t ft = (1600000000ULL + 11644473600ULL) * 10000000ULL;
  ASSERT_TRUE(filetimeToUnix(ft).has_value());
  EXPECT_EQ(*filetimeToUnix(ft), 1600000000);
  EXPECT_EQ(isoUtcText(*filetimeToUnix(ft)), "2020-09-13T12:26:40Z");
  // Zero and all-ones give no value instead of a far-past or far-future time.
  EXPECT_FALSE(filetimeToUnix(0).has_value());
  EXPECT_FALSE(filetimeToUnix(~0ULL).has_value());
}

// The calendar arithmetic must agree with the C library's over the whole range file systems
// store: before 1970, across leap days and century rules, and up to year 9999.
TEST(IsoUtcText, AgreesWithTheCalendarOfTheCLibrary) {
  // The fixed instants include both sides of the epoch, the FILETIME epoch used above, and the
  // last second of year 9999 that bounds the loop below.
  const std::int64_t fixed[] = {0,           -1,           951782400,    951868799,  4107542399,
                                -2208988800, -11644473600, 253402300799, 1600000000, 68169600};
  std::vector<std::int64_t> times(std::begin(fixed), std::end(fixed));
  // The step is 37 days plus 3607 seconds, so successive samples drift through different days,
  // hours and minutes. The samples run from before 1601 up to the end of 9999.
  for (std::int64_t t = -12000000000; t < 253402300799; t += 86400 * 37 + 3607) {
    times.push_back(t);
  }
  for (const std::int64_t t : times) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm f{};
    // The reference comes from POSIX gmtime_r, and ASSERT stops at the first instant where the two
    // disagree.
    ASSERT_NE(gmtime_r(&tt, &f), nullptr);
    char expected[64];
    // struct tm keeps the year less 1900 and the month from 0, so both are shifted back to
    // calendar numbers here.
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.tm_year + 1900,
                  f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
    ASSERT_EQ(isoUtcText(t), expected) << t;
  }
}

} // namespace
} // namespace quillon
