/*
 * Turns a date term's value into the epoch milliseconds of a local midnight, or nothing.
 * parse_date_term folds and trims the value; eight digits are read as a year, month and day, and
 * anything else as a unit with an optional count through relative_date, counted from today's local
 * date. local_midnight then turns the chosen date into an instant in the process's time zone.
 */
#include <time.h>

#include <set>

#include "core/search/fold.h"
#include "core/search/query.h"
#include "core/util/civil_date.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

// Dates beyond these years give no bound.
constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

using Date = CivilDate;

const int64_t kMinDays = days_from_civil({kMinYear, 1, 1});
const int64_t kMaxDays = days_from_civil({kMaxYear, 12, 31});

bool in_range(int64_t days) { return days >= kMinDays && days <= kMaxDays; }

std::optional<Date> local_date(int64_t now_ms) {
  // Floors instead of truncating, so an instant before the epoch gets the right second: now_ms -1
  // gives 0, minus 1 for the negative remainder, so -1.
  const int64_t secs = now_ms / 1000 - (now_ms % 1000 < 0 ? 1 : 0);
  const time_t t = static_cast<time_t>(secs);
  struct tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return Date{static_cast<int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// The local midnight of a date in ms, when that local time exists exactly
// once. Every instant whose local time is that midnight lies within a day of
// the midnight read as UTC, so the offsets seen around it are the candidates.
std::optional<int64_t> local_midnight(const Date& d) {
  const int64_t wall = days_from_civil(d) * 86400;
  std::set<long> offsets;
  // Hourly samples over 27 hours either side of the UTC midnight collect every offset in force
  // near the date, including both sides of a clock change.
  for (int h = -27; h <= 27; ++h) {
    const time_t t = static_cast<time_t>(wall + int64_t{h} * 3600);
    struct tm tm{};
    if (localtime_r(&t, &tm) != nullptr) offsets.insert(tm.tm_gmtoff);
  }
  std::set<int64_t> found;
  for (long off : offsets) {
    // The instant whose local time would be the midnight if this offset were in force.
    const time_t t = static_cast<time_t>(wall - off);
    struct tm tm{};
    if (localtime_r(&t, &tm) == nullptr) continue;
    if (static_cast<int64_t>(tm.tm_year) + 1900 == d.year && tm.tm_mon + 1 == d.month &&
        tm.tm_mday == d.day && tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0) {
      found.insert(static_cast<int64_t>(t));
    }
  }
  // Only an instant that localtime_r confirms as that date at 00:00:00 counts. A midnight skipped
  // by a clock change finds none and a repeated one finds two, and both give nothing.
  if (found.size() != 1) return std::nullopt;
  return *found.begin() * 1000;
}

// An optional sign followed by decimal digits only.
std::optional<int64_t> parse_count(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    const int digit = c - '0';
    // A negative count is built downward, so the int64_t minimum is accepted: "-12" runs 0, -1,
    // -10, -12.
    if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Expects exactly eight digits, read as YYYYMMDD. A month outside 1..12 or a day past the month's
// length, such as a 30th of February, gives nothing.
std::optional<Date> date_from_digits(std::string_view digits) {
  const auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (digits[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return Date{year, month, day};
}

std::optional<Date> relative_date(std::string_view value, int64_t now_ms) {
  const std::optional<Date> today = local_date(now_ms);
  if (!today) return std::nullopt;

  std::string_view unit = value;
  int64_t count = 0;
  // The count follows the first dash: "week" alone means this week's Monday, "month-2" two months
  // back, and a negative count moves forward.
  if (const size_t dash = value.find('-'); dash != std::string_view::npos) {
    unit = value.substr(0, dash);
    const std::optional<int64_t> parsed = parse_count(value.substr(dash + 1));
    if (!parsed) return std::nullopt;
    count = *parsed;
  }

  const int64_t today_days = days_from_civil(*today);
  int64_t days = 0;
  if (unit == "day") {
    if (__builtin_sub_overflow(today_days, count, &days)) return std::nullopt;
  } else if (unit == "week") {
    // The formula counts day 0 as weekday 3. The +7 keeps a negative remainder in range: day -1
    // gives (-1+7+3)%7 = 2.
    const int64_t weekday = ((today_days % 7) + 7 + 3) % 7;  // 0 = Monday
    int64_t back = 0;
    if (__builtin_mul_overflow(count, 7, &back)) return std::nullopt;
    if (__builtin_sub_overflow(today_days - weekday, back, &days)) return std::nullopt;
  } else if (unit == "month") {
    int64_t month = 0;
    if (__builtin_sub_overflow(static_cast<int64_t>(today->month), count, &month)) {
      return std::nullopt;
    }
    if (month > 12) return std::nullopt;
    int64_t year = today->year;
    if (month < 1) {
      // Carries a month of zero or below into earlier years: 0 becomes December one year back, -12
      // December two years back.
      const int64_t years_back = -month / 12 + 1;
      month += years_back * 12;
      year -= years_back;
    }
    if (year < kMinYear || year > kMaxYear) return std::nullopt;
    days = days_from_civil({year, static_cast<int>(month), 1});
  } else if (unit == "year") {
    int64_t year = 0;
    if (__builtin_sub_overflow(today->year, count, &year)) return std::nullopt;
    if (year < kMinYear || year > kMaxYear) return std::nullopt;
    days = days_from_civil({year, 1, 1});
  } else {
    return std::nullopt;
  }
  if (!in_range(days)) return std::nullopt;
  return civil_from_days(days);
}

}  // namespace

std::optional<int64_t> parse_date_term(std::string_view value, int64_t now_ms) {
  const std::string v = search_detail::fold_keyword(trim_ws(value));
  // localtime_r need not read the time zone itself, so it is loaded before any conversion.
  tzset();
  std::string digits;
  for (char c : v) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::optional<Date> date;
  // Eight digits with any separators name a date, unless the value holds "day", whose eight-digit
  // count would otherwise be read as one.
  if (digits.size() == 8 && v.find("day") == std::string::npos) {
    date = date_from_digits(digits);
  } else {
    date = relative_date(v, now_ms);
  }
  if (!date) return std::nullopt;
  return local_midnight(*date);
}

}  // namespace pelvarix
