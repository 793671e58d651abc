// The date text of answers and log lines: IMF-fixdate ("Mon, 21 Dec 2026 13:05:09 GMT").
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace engine {

inline constexpr std::size_t date_text_length = 29;

/// A formatted IMF-fixdate held in place.
struct DateText {
  std::array<char, date_text_length> text{};
  std::string_view view() const noexcept { return {text.data(), text.size()}; }
};

/// Formats seconds since the Unix epoch (UTC) with the proleptic Gregorian calendar.
DateText format_date_text(std::int64_t unix_seconds) noexcept;

/// The current date text, formatted at most once a second per thread.
std::string_view current_date_text() noexcept;

} // namespace engine
