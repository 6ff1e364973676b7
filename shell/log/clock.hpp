// The clock every timestamp of the program comes from, and calendar helpers.
#pragma once

#include <cstdint>
#include <string>

namespace tolvik {

// Whole seconds since 1970-01-01 00:00:00 UTC from the precise real-time clock; 0 for a clock
// set before 1970.
std::uint64_t now_unix_secs();

// "YYYY-MM-DD hh:mm:ssZ" (UTC, proleptic Gregorian; a year after 9999 has more digits).
std::string format_utc_time(std::uint64_t secs);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool operator==(const CivilDate&) const = default;
};

// Day count since 1970-01-01 <-> civil date (proleptic Gregorian), valid for any day count.
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(const CivilDate& date);

// "YYYY-MM-DD" (year at least four digits).
std::string format_date(const CivilDate& date);

// The local calendar date (the system's time zone) of the moment, and of now.
CivilDate local_date(std::uint64_t secs);
CivilDate local_today();
// format_date(local_today()).
std::string local_date_text();

}  // namespace tolvik
