// Reading a Range header for a single byte range of a file.
//
// Only the first range of a list is served; a client that asks for several gets that one
// as a plain 206. Reading (`parse_range_header`) is apart from fitting the range to a file
// (`fit_range`), so both can be tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace engine {

/// One byte-range-spec as written: "S-E", "S-" or "-N".
struct ByteRangeSpec {
  enum class Form { first_to_last, from_first, suffix };
  Form form = Form::first_to_last;
  /// first_to_last: first and last position; from_first: first; suffix: the length in `first`.
  /// Numbers too large for 64 bits read as the largest value.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

/// The first range of a "bytes=" value (unit without case). No value when the header is
/// not a byte range set or its first range is malformed (last before first included):
/// the header is then ignored and the whole file goes out.
std::optional<ByteRangeSpec> parse_range_header(std::string_view header_value) noexcept;

/// A satisfiable range: positions `first` to `last`, both included.
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const noexcept { return last - first + 1; }
};

/// Why a range cannot be served from the file.
enum class RangeError { unsatisfiable };

/// Fits a range to a file of `size` bytes: the end is clamped to the file, a suffix longer
/// than the file is the whole file. Unsatisfiable: a first position at or past the end,
/// a suffix of zero, or an empty file.
std::expected<ByteSpan, RangeError> fit_range(const ByteRangeSpec &spec, std::uint64_t size) noexcept;

} // namespace engine
