/*
 * Converts between Unix seconds and date text by integer arithmetic alone. Formatting splits the
 * time into a day number and a second of the day, turns the day number into year, month and day,
 * and writes each field at its fixed offset. Parsing goes the other way: separators first, then
 * fields, then ranges, and last the weekday, worked out anew from the day number. The two calendar
 * functions are inverses and both count years from March, which puts the leap day at the year's
 * end.
 */
#include "imf_date.hpp"

#include <algorithm>

namespace engine {
namespace {

// Sunday is 0, the numbering weekday_from_days returns, so the order must not change.
constexpr std::string_view weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t seconds_per_day = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t earliest = -62167219200;
constexpr std::int64_t latest = 253402300799;

struct CivilDate {
  std::int64_t year;
  unsigned month; // 1..12
  unsigned day;   // 1..31
};

// Days since 1970-01-01 to the proleptic Gregorian date, by 400-year eras (exact for all days).
CivilDate civil_from_days(std::int64_t days) noexcept {
  // Moves day 0 to 0000-03-01. For 1970-01-01 the sum is 719468: era 4, day_of_era 135080,
  // year_of_era 369, day_of_year 306, shifted_month 10, which gives day 1, month 1 and year 369 +
  // 1600 + 1.
  days += 719468;
  // Division truncates toward zero, so negative days are first lowered by 146096 to round down;
  // day_of_era then stays within 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March hold 153 days (31, 30, 31, 30, 31) and the pattern repeats, so one
  // division finds the month.
  const unsigned shifted_month = (5 * day_of_year + 2) / 153; // March is 0
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
  return {year, month, day};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // January and February belong to the year that began the March before.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_leap_year(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
  constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// 1970-01-01 was a Thursday.
unsigned weekday_from_days(std::int64_t days) noexcept {
  // days % 7 may be -6..6; adding 11 (4 for Thursday, plus 7) keeps the sum positive. Day -1 gives
  // 10 % 7 = 3, a Wednesday.
  return static_cast<unsigned>((days % 7 + 11) % 7);
}

void put_digits(char *at, unsigned value, int count) noexcept {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// at + count must lie within the text, which the length check in parse_imf_fixdate ensures.
std::optional<unsigned> read_digits(std::string_view text, std::size_t at, std::size_t count) noexcept {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

template <std::size_t N>
std::optional<unsigned> find_name(const std::string_view (&names)[N], std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<unsigned>(i);
  return std::nullopt;
}

} // namespace

ImfFixdate format_imf_fixdate(std::int64_t unix_seconds) noexcept {
  // Clamping also keeps the year to the four digits written below.
  unix_seconds = std::clamp(unix_seconds, earliest, latest);
  std::int64_t days = unix_seconds / seconds_per_day;
  std::int64_t second_of_day = unix_seconds % seconds_per_day;
  // Before 1970 the remainder can be negative: time -1 becomes second 86399 of day -1, 1969-12-31
  // 23:59:59.
  if (second_of_day < 0) {
    second_of_day += seconds_per_day;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const auto seconds = static_cast<unsigned>(second_of_day);

  ImfFixdate out;
  char *at = out.text.data();
  weekday_names[weekday_from_days(days)].copy(at, 3);
  at[3] = ',';
  at[4] = ' ';
  put_digits(at + 5, date.day, 2);
  at[7] = ' ';
  month_names[date.month - 1].copy(at + 8, 3);
  at[11] = ' ';
  put_digits(at + 12, static_cast<unsigned>(date.year), 4);
  at[16] = ' ';
  put_digits(at + 17, seconds / 3600, 2);
  at[19] = ':';
  put_digits(at + 20, seconds / 60 % 60, 2);
  at[22] = ':';
  put_digits(at + 23, seconds % 60, 2);
  std::string_view(" GMT").copy(at + 25, 4);
  return out;
}

std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) noexcept {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  //  0    5  8   12   17 20 23 25
  if (text.size() != imf_fixdate_length) return std::nullopt;
  if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  const auto weekday = find_name(weekday_names, text.substr(0, 3));
  const auto month = find_name(month_names, text.substr(8, 3));
  const auto day = read_digits(text, 5, 2);
  const auto year = read_digits(text, 12, 4);
  const auto hour = read_digits(text, 17, 2);
  const auto minute = read_digits(text, 20, 2);
  const auto second = read_digits(text, 23, 2);
  if (!weekday || !month || !day || !year || !hour || !minute || !second) return std::nullopt;
  // A leap second (60) is allowed by the grammar; it reads as the next second's start.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // The month has to be known by now, as days_in_month indexes its table with it.
  if (*day < 1 || *day > days_in_month(*year, *month + 1)) return std::nullopt;

  const std::int64_t days = days_from_civil(*year, *month + 1, *day);
  if (weekday_from_days(days) != *weekday) return std::nullopt;
  // For the example above: 9075 days * 86400 + 31777 = 784111777.
  return days * seconds_per_day + *hour * 3600 + *minute * 60 + *second;
}

} // namespace engine
