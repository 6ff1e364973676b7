/*
 * Reads the real-time clock and turns second counts into dates and text. UTC text splits the count
 * into days and a rest; local dates ask the system's time zone and fall back to the UTC day. The
 * functions share no state of their own.
 */
#include "shell/log/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tolvik {

std::uint64_t now_unix_secs() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

// Days since 1970-01-01 to a civil date and back, after Howard Hinnant's algorithms; 64-bit
// throughout so that every u64 second count has a date.
CivilDate civil_from_days(std::int64_t z) {
  // Counts from 0000-03-01, which puts the leap day at the end of a year. Day 0 becomes 719468:
  // era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1 January 1970.
  z += 719468;
  // Division truncates towards zero; the offset rounds negative days down, so -1 falls in era -1
  // and doe stays within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t days_from_civil(const CivilDate& date) {
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // March is month 0 and February month 11, matching the year shift above.
  const std::int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_utc_time(std::uint64_t secs) {
  const auto days = static_cast<std::int64_t>(secs / 86400);
  const auto rest = secs % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::string format_date(const CivilDate& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

CivilDate local_date(std::uint64_t secs) {
  const auto t = static_cast<std::time_t>(secs);
  std::tm local{};
  // A count that time_t cannot hold, or whose year overflows tm_year, takes the UTC fallback
  // below.
  if (static_cast<std::uint64_t>(t) == secs && t >= 0 && localtime_r(&t, &local) != nullptr) {
    return {static_cast<std::int64_t>(local.tm_year) + 1900, static_cast<unsigned>(local.tm_mon + 1),
            static_cast<unsigned>(local.tm_mday)};
  }
  return civil_from_days(static_cast<std::int64_t>(secs / 86400));
}

CivilDate local_today() { return local_date(now_unix_secs()); }

std::string local_date_text() { return format_date(local_today()); }

}  // namespace tolvik
