/*
 * Tests parse_date_term, which turns a search date term and a current time in milliseconds into
 * the local midnight that begins the named day, week, month or year, or into no value. Each test
 * sets a time zone with ScopedTz for its own scope, so every expected value depends on that zone.
 * Most tests list cases of input and expected result in a table that check walks against one fixed
 * current time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/search/query.h"
#include "tests/search/scoped_tz.h"

namespace pelvarix {
namespace {

using testing::ScopedTz;
using Ms = std::optional<int64_t>;

// Local midnights in Europe/Berlin.
constexpr int64_t k2022_01_01 = 1640991600000;
constexpr int64_t k2022_12_01 = 1669849200000;
constexpr int64_t k2023_01_01 = 1672527600000;
constexpr int64_t k2023_12_01 = 1701385200000;
constexpr int64_t k2024_01_01 = 1704063600000;
constexpr int64_t k2024_01_15 = 1705273200000;
constexpr int64_t k2024_02_29 = 1709161200000;
constexpr int64_t k2024_03_01 = 1709247600000;
constexpr int64_t k2024_03_04 = 1709506800000;
constexpr int64_t k2024_03_11 = 1710111600000;
constexpr int64_t k2024_03_12 = 1710198000000;
constexpr int64_t k2024_03_13 = 1710284400000;
constexpr int64_t k2024_03_14 = 1710370800000;
constexpr int64_t k2024_03_30 = 1711753200000;
constexpr int64_t k2024_03_31 = 1711839600000;
constexpr int64_t k2024_10_27 = 1729980000000;
constexpr int64_t k2024_12_01 = 1733007600000;
constexpr int64_t k2025_01_01 = 1735686000000;

// Wednesday 2024-03-13 15:30 in Berlin.
constexpr int64_t kWednesday = 1710340200000;

struct Case {
  std::string value;
  Ms out;
};

// Walks the half-open range [begin, end) and labels each failure with the input in quotes, so
// leading or trailing whitespace shows in the message.
void check(const Case* begin, const Case* end, int64_t now) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(parse_date_term(c->value, now), c->out) << "'" << c->value << "'";
  }
}

// Eight digits in a row of digits, with any other characters between or around them, are read as
// year, month and day. The date must exist on the calendar: 2023 has no February 29 and April has
// no 31st. Exactly eight digits are needed, so seven or nine give no value.
TEST(SearchDateTerm, EightDigits) {
  ScopedTz tz("Europe/Berlin");
  const Case cases[] = {
      {"2024-01-15", k2024_01_15},
      {"2024/01/15", k2024_01_15},
      {"20240115", k2024_01_15},
      {"  2024.01.15\t", k2024_01_15},
      {"\u00A02024-01-15\u3000", k2024_01_15},
      {"x2024y01z15", k2024_01_15},
      {"week-20240115", k2024_01_15},  // eight digits without "day" are a date
      {"2024-02-29", k2024_02_29},
      {"2024-03-31", k2024_03_31},  // the change to summer time is at 02:00
      {"2024-10-27", k2024_10_27},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-1-15", std::nullopt},  // seven digits are no date
      {"2024-01-150", std::nullopt},
  };
  check(std::begin(cases), std::end(cases), kWednesday);
}

// A unit alone gives the start of the current period, "-N" counts N periods back and "--N" counts
// forward. From Wednesday 2024-03-13, "day-13" crosses February's 29 days of a leap year to
// 2024-02-29. Likewise "month-14" goes back one year and two months to 2023-01-01.
TEST(SearchDateTerm, RelativeUnits) {
  ScopedTz tz("Europe/Berlin");
  const Case cases[] = {
      {"day", k2024_03_13},
      {"DAY", k2024_03_13},
      {" Day ", k2024_03_13},
      {"day-0", k2024_03_13},
      {"day-1", k2024_03_12},
      {"day-+1", k2024_03_12},
      {"day--1", k2024_03_14},
      {"day-13", k2024_02_29},
      {"week", k2024_03_11},
      {"week-1", k2024_03_04},
      {"WEE\u212A", k2024_03_11},  // KELVIN SIGN lower-cases to k
      {"month", k2024_03_01},
      {"month-2", k2024_01_01},
      {"month-3", k2023_12_01},
      {"month-14", k2023_01_01},
      {"month-15", k2022_12_01},
      {"month-26", k2022_01_01},
      {"month--9", k2024_12_01},
      {"month--10", std::nullopt},  // would carry past December
      {"year", k2024_01_01},
      {"year-1", k2023_01_01},
      {"year--1", k2025_01_01},
      {"year-2", k2022_01_01},
  };
  check(std::begin(cases), std::end(cases), kWednesday);
}

// The unit must match exactly, and one hyphen must be followed directly by a signed whole number;
// a space, a trailing character, a second count or a bare sign gives no value.
TEST(SearchDateTerm, InvalidValues) {
  ScopedTz tz("Europe/Berlin");
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"banana", std::nullopt},
      {"days", std::nullopt},
      {"weeks-1", std::nullopt},
      {"-1", std::nullopt},
      {"day-", std::nullopt},
      {"day-x", std::nullopt},
      {"day-1x", std::nullopt},
      {"day- 1", std::nullopt},
      {"day-1-2", std::nullopt},
      {"day-+", std::nullopt},
      {"day-99999999999999999999", std::nullopt},
  };
  check(std::begin(cases), std::end(cases), kWednesday);
}

// With the "day-" prefix, eight digits are read as a count of days to go back, not as a date.
TEST(SearchDateTerm, DayWithEightDigitsIsACount) {
  ScopedTz tz("Europe/Berlin");
  const Ms counted = parse_date_term("day-20240115", kWednesday);
  ASSERT_TRUE(counted.has_value());
  EXPECT_NE(*counted, k2024_01_15);
  EXPECT_LT(*counted, -1'000'000'000'000'000);  // some 55,000 years back
}

// Counts whose arithmetic would leave the range of int64 or of the calendar give no value instead
// of wrapping around to a wrong time.
TEST(SearchDateTerm, OutOfRangeCountsGiveNoBound) {
  ScopedTz tz("Europe/Berlin");
  const Case cases[] = {
      {"day-9223372036854775807", std::nullopt},
      {"day--9223372036854775808", std::nullopt},
      {"day-99999999999", std::nullopt},
      {"week-9223372036854775807", std::nullopt},
      {"week--9223372036854775808", std::nullopt},
      {"week-1317624576693539401", std::nullopt},
      {"month-9223372036854775807", std::nullopt},
      {"month--9223372036854775808", std::nullopt},
      {"year-9223372036854775807", std::nullopt},
      {"year--9223372036854775808", std::nullopt},
      {"year-300000", std::nullopt},
      {"year--300000", std::nullopt},
  };
  check(std::begin(cases), std::end(cases), kWednesday);
  // These two just-accepted counts bound the range from below, since 300000 years in either
  // direction are rejected.
  EXPECT_TRUE(parse_date_term("year-200000", kWednesday).has_value());
  EXPECT_TRUE(parse_date_term("day-36500000", kWednesday).has_value());
}

// Each case moves the current time, so the result shows which Monday "week" picks at each edge of
// a week.
TEST(SearchDateTerm, WeekBeginsOnMonday) {
  ScopedTz tz("Europe/Berlin");
  struct NowCase {
    int64_t now;
    Ms week;
  } cases[] = {
      {1710147600000, k2024_03_11},  // Monday 10:00
      {k2024_03_11, k2024_03_11},    // Monday 00:00
      {1710714600000, k2024_03_11},  // Sunday 23:30: six days back
      {k2024_03_11 - 1, k2024_03_04},  // Sunday 23:59:59.999 of the week before
  };
  // The current time goes into the message to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(parse_date_term("week", c.now), c.week) << c.now;
}

// The current day is taken from the local calendar, not from UTC.
TEST(SearchDateTerm, TodayIsTheLocalDate) {
  // 2024-03-12 23:30 UTC is already the 13th in Berlin.
  ScopedTz tz("Europe/Berlin");
  EXPECT_EQ(parse_date_term("day", 1710286200000), k2024_03_13);
  // Across the change to summer time: 2024-04-02 12:00 minus three days.
  EXPECT_EQ(parse_date_term("day-3", 1712052000000), k2024_03_30);
  // Going back two days lands on 2024-03-31, the day summer time begins, and still gives its
  // midnight.
  EXPECT_EQ(parse_date_term("day-2", 1712052000000), k2024_03_31);
}

// When a local midnight never happened or happened twice, the result is no value rather than a
// guess between times, while the days next to it stay valid.
TEST(SearchDateTerm, MissingOrTwofoldMidnight) {
  {
    // Summer time began at 00:00 on 2018-11-04: that midnight never happened.
    ScopedTz tz("America/Sao_Paulo");
    EXPECT_EQ(parse_date_term("2018-11-04", 0), std::nullopt);
    EXPECT_EQ(parse_date_term("2018-11-03", 0), Ms(1541214000000));
    EXPECT_EQ(parse_date_term("2018-11-05", 0), Ms(1541383200000));
    const int64_t noon = 1541340000000;  // 2018-11-04 12:00 local
    // A relative term that falls on the day with no midnight gives no value too, and the day
    // before it is still found.
    EXPECT_EQ(parse_date_term("day", noon), std::nullopt);
    EXPECT_EQ(parse_date_term("day-1", noon), Ms(1541214000000));
  }
  {
    // In Beirut, too, 2024-03-31 has no single midnight, while the day before it does.
    ScopedTz tz("Asia/Beirut");
    EXPECT_EQ(parse_date_term("2024-03-31", 0), std::nullopt);
    EXPECT_TRUE(parse_date_term("2024-03-30", 0).has_value());
  }
  {
    // Clocks went back from 01:00 to 00:00 on 2023-11-05: midnight twice.
    ScopedTz tz("America/Havana");
    EXPECT_EQ(parse_date_term("2023-11-05", 0), std::nullopt);
    EXPECT_EQ(parse_date_term("2023-11-04", 0), Ms(1699070400000));
    EXPECT_EQ(parse_date_term("2023-11-06", 0), Ms(1699246800000));
  }
}

}  // namespace
}  // namespace pelvarix
