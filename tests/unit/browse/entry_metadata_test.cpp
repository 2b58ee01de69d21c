// The one list formatter: each kind of time column, dates only, and the size column.
#include "browse/entry_metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace quillon {
namespace {

std::tm fields(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(ListTextsOf, TimeColumns) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    ListTime time;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{1600000000, std::nullopt, false}, "09/13/2020  12:26 AM"}, // noon stays AM
      {{1600002000, std::nullopt, false}, "09/13/2020  01:00 PM"},
      {{1600002000, std::nullopt, true}, "09/13/2020 "},
      {{std::nullopt, fields(2021, 3, 4, 13, 5), false}, "03/04/2021  01:05 PM"},
      {{std::nullopt, fields(2021, 3, 4, 13, 5), true}, "03/04/2021 "},
      // A recorded day of 0 (an unset DOS date) is shown as recorded, not normalised.
      {{std::nullopt, fields(1980, 0, 0, 0, 0), false}, "00/00/1980  00:00 AM"},
      {{std::nullopt, fields(1980, 0, 0, 0, 0), true}, "00/00/1980 "},
  };
  for (const Case &c : cases) {
    EntryMetadata m;
    m.created = c.time;
    m.accessed = c.time;
    m.modified = c.time;
    const ListTexts t = listTextsOf(m);
    EXPECT_EQ(t.created, c.text);
    EXPECT_EQ(t.accessed, c.text);
    EXPECT_EQ(t.modified, c.text);
  }
}

TEST(ListTextsOf, SizeAndAttributes) {
  EntryMetadata m;
  m.attributes = "-R-H";
  EXPECT_EQ(listTextsOf(m).size, "") << "no size shown";
  EXPECT_EQ(listTextsOf(m).attributes, "-R-H");
  m.size = 0;
  EXPECT_EQ(listTextsOf(m).size, "0 Bytes");
  m.size = 1536;
  EXPECT_EQ(listTextsOf(m).size, "1.50 KB");
}

} // namespace
} // namespace quillon
