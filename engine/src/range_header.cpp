/*
 * Reads the first range of a Range header and, as a separate step, turns it into byte positions
 * within a file of known size. A malformed header gives no value, while a well-formed range
 * outside the file gives an error, so the caller can tell the two apart.
 */
#include "range_header.hpp"

#include "header_text.hpp"

#include <limits>

namespace engine {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads 1*DIGIT from the front of `text`, saturating at the largest value.
std::optional<std::uint64_t> read_number(std::string_view &text) noexcept {
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  std::uint64_t value = 0;
  while (!text.empty() && is_digit(text.front())) {
    const auto digit = static_cast<std::uint64_t>(text.front() - '0');
    // The test comes before the multiplication, which could otherwise wrap a huge number into a
    // small valid one; once at the largest value it stays there.
    value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
    text.remove_prefix(1);
  }
  return value;
}

} // namespace

std::optional<ByteRangeSpec> parse_range_header(std::string_view header_value) noexcept {
  constexpr std::string_view unit = "bytes=";
  if (!starts_with_ignoring_case(header_value, unit)) return std::nullopt;
  std::string_view text = header_value.substr(unit.size());
  // The list may begin with empty elements.
  while (!text.empty() && (text.front() == ',' || is_optional_whitespace(text.front())))
    text.remove_prefix(1);

  ByteRangeSpec spec;
  if (!text.empty() && text.front() == '-') {
    text.remove_prefix(1);
    const auto length = read_number(text);
    if (!length) return std::nullopt;
    spec.form = ByteRangeSpec::Form::suffix;
    spec.first = *length;
  } else {
    const auto first = read_number(text);
    if (!first || text.empty() || text.front() != '-') return std::nullopt;
    text.remove_prefix(1);
    spec.first = *first;
    // "bytes=5-" has no digit here and runs to the end of the file; "bytes=5-9" reads 9;
    // "bytes=9-5" is refused.
    if (!text.empty() && is_digit(text.front())) {
      spec.form = ByteRangeSpec::Form::first_to_last;
      spec.last = *read_number(text);
      if (spec.last < spec.first) return std::nullopt;
    } else {
      spec.form = ByteRangeSpec::Form::from_first;
    }
  }
  // What follows the first range must end it: the end, or the next element of the list.
  while (!text.empty() && is_optional_whitespace(text.front())) text.remove_prefix(1);
  if (!text.empty() && text.front() != ',') return std::nullopt;
  return spec;
}

std::expected<ByteSpan, RangeError> fit_range(const ByteRangeSpec &spec, std::uint64_t size) noexcept {
  // An empty file is refused first, since size - 1 below would wrap.
  if (size == 0) return std::unexpected(RangeError::unsatisfiable);
  switch (spec.form) {
  case ByteRangeSpec::Form::suffix:
    if (spec.first == 0) return std::unexpected(RangeError::unsatisfiable);
    // With 1000 bytes, a suffix of 200 gives 800 to 999, and one of 5000 gives 0 to 999.
    return ByteSpan{spec.first >= size ? 0 : size - spec.first, size - 1};
  case ByteRangeSpec::Form::from_first:
    if (spec.first >= size) return std::unexpected(RangeError::unsatisfiable);
    return ByteSpan{spec.first, size - 1};
  case ByteRangeSpec::Form::first_to_last:
    if (spec.first >= size) return std::unexpected(RangeError::unsatisfiable);
    // For 1000 bytes, 900-2000 becomes 900 to 999.
    return ByteSpan{spec.first, spec.last < size ? spec.last : size - 1};
  }
  return std::unexpected(RangeError::unsatisfiable);
}

} // namespace engine
