#include "date_text.hpp"

#include <ctime>

namespace engine {
namespace {

constexpr char weekdays[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
  std::int64_t year;
  unsigned month; // 1..12
  unsigned day;   // 1..31
};

// Days since 1970-01-01 to a calendar date, counting in 400-year eras from 1 March 0000,
// so that the leap day falls at the end of each counted year.
CivilDate civil_from_days(std::int64_t days) noexcept {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
}

void put2(char *at, unsigned value) noexcept {
  at[0] = static_cast<char>('0' + value / 10 % 10);
  at[1] = static_cast<char>('0' + value % 10);
}

} // namespace

DateText format_date_text(std::int64_t unix_seconds) noexcept {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t second_of_day = unix_seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  std::int64_t weekday = days % 7;
  if (weekday < 0) weekday += 7;

  DateText out;
  char *p = out.text.data();
  const char *wd = weekdays[weekday];
  p[0] = wd[0], p[1] = wd[1], p[2] = wd[2], p[3] = ',', p[4] = ' ';
  put2(p + 5, date.day);
  p[7] = ' ';
  const char *mo = months[date.month - 1];
  p[8] = mo[0], p[9] = mo[1], p[10] = mo[2], p[11] = ' ';
  std::int64_t year = date.year < 0 ? 0 : (date.year > 9999 ? 9999 : date.year);
  put2(p + 12, static_cast<unsigned>(year / 100));
  put2(p + 14, static_cast<unsigned>(year % 100));
  p[16] = ' ';
  put2(p + 17, static_cast<unsigned>(second_of_day / 3600));
  p[19] = ':';
  put2(p + 20, static_cast<unsigned>(second_of_day / 60 % 60));
  p[22] = ':';
  put2(p + 23, static_cast<unsigned>(second_of_day % 60));
  p[25] = ' ', p[26] = 'G', p[27] = 'M', p[28] = 'T';
  return out;
}

std::string_view current_date_text() noexcept {
  thread_local std::int64_t cached_second = -1;
  thread_local DateText cached;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cached_second) {
    cached_second = now.tv_sec;
    cached = format_date_text(now.tv_sec);
  }
  return cached.view();
}

} // namespace engine
