// Proleptic Gregorian calendar arithmetic on day counts since 1970-01-01.
#pragma once

#include <cstdint>

namespace pelvarix {

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(int64_t days);
bool is_leap_year(int64_t year);
// Days of a month (1..12) in that year.
int days_in_month(int64_t year, int month);

}  // namespace pelvarix
