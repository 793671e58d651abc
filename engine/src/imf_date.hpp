// IMF-fixdate, the one date format HTTP senders use: "Sun, 06 Nov 1994 08:49:37 GMT".
//
// Both directions are pure functions on fixed-size text, with no time-zone database and no
// allocation, so they are safe on the answer path and can be driven by a fuzzer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace engine {

/// The length of every IMF-fixdate.
inline constexpr std::size_t imf_fixdate_length = 29;

/// An IMF-fixdate held in place.
struct ImfFixdate {
  std::array<char, imf_fixdate_length> text{};
  std::string_view view() const noexcept { return {text.data(), text.size()}; }
};

/// Formats seconds since the Unix epoch (UTC), for any day from year 0 to year 9999.
/// Times outside that span are clamped to its ends.
ImfFixdate format_imf_fixdate(std::int64_t unix_seconds) noexcept;

/// Reads an IMF-fixdate exactly as senders must write it (names case-sensitive, two-digit
/// fields, "GMT"). No value for anything else, including impossible dates such as
/// "31 Apr", a weekday that does not belong to the date, or the obsolete formats.
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) noexcept;

} // namespace engine
