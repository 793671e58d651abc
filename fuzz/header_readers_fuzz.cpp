// The pure header readers of the file answer: Range, If-None-Match and If-Range entity tags,
// Accept-Encoding and IMF-fixdate. Every input goes through all of them.
//
// Input: bytes 0-7 are a number (a file size, a time, a tag's fields); the rest is a header value.
#include "accept_encoding.hpp"
#include "entity_tag.hpp"
#include "imf_date.hpp"
#include "range_header.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Aborts so that the fuzzer sees a crash and keeps the input. Unlike assert, it still works when
// NDEBUG is defined.
void require(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "header reader invariant broken: %s\n", what);
  std::abort();
}

void check_range(std::string_view value, std::uint64_t number) {
  const auto spec = engine::parse_range_header(value);
  if (!spec) return;
  if (spec->form == engine::ByteRangeSpec::Form::first_to_last) require(spec->first <= spec->last, "last before first");
  // Sizes 0 and 1 and the largest 64-bit value try the edges of the arithmetic, and `number` lets
  // the fuzzer pick a size to suit the range.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, number, ~std::uint64_t{0}}) {
    const auto span = engine::fit_range(*spec, size);
    if (!span) continue;
    require(span->first <= span->last, "fitted range reversed");
    // No position is below size 0, so an empty file must give no span at all.
    require(span->last < size, "fitted range past the end");
    // Both ends are inclusive: bytes 0 to 9 of a 10-byte file give length 10, the most allowed.
    require(span->length() >= 1 && span->length() <= size, "fitted length");
    // Only a suffix takes its start from the size: the last 3 of 10 bytes start at 7. For the
    // other forms, fitting may change `last` but not `first`.
    if (spec->form != engine::ByteRangeSpec::Form::suffix) require(span->first == spec->first, "first moved");
  }
}

void check_entity_tags(std::string_view value, std::uint64_t number) {
  // The shift keeps the second field non-negative and the remainder is at most 999999999, so
  // neither cast changes a value.
  const engine::EntityTag tag(number, static_cast<std::int64_t>(number >> 3),
                              static_cast<std::uint32_t>(number % 1000000000));
  const std::string_view own = tag.view();
  require(own.size() >= 2 && own.front() == '"' && own.back() == '"', "tag not quoted");
  require(engine::if_none_match_matches(own, own), "own tag does not match");
  // If-None-Match compares weakly, so the W/ prefix must not prevent a match.
  require(engine::if_none_match_matches("W/" + std::string(own), own), "weak own tag does not match");
  require(engine::strong_tag_matches(own, own), "own tag does not match strongly");
  require(engine::looks_like_entity_tag(own), "own tag not a tag");

  const bool weak = engine::if_none_match_matches(value, own);
  const bool strong = engine::strong_tag_matches(value, own);
  require(!strong || weak, "strong match without weak match");
  // If-Range carries either a tag or a date, and a date must never pass as a strong match.
  require(!strong || engine::looks_like_entity_tag(value), "strong match of a date");
  // A `*` matches without naming a tag, so values containing one are left out. Otherwise the text
  // between the quotes must occur in the value.
  if (weak && value.find('*') == std::string_view::npos)
    require(value.find(own.substr(1, own.size() - 2)) != std::string_view::npos, "match without the tag");
}

void check_accept_encoding(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const bool accepted = engine::accepts_gzip(value);
  require(accepted == engine::accepts_gzip(lower), "case changes the answer");
  // Searching the lowered copy also finds "GZIP". A bare `*` must not count as accepting gzip.
  if (accepted) require(lower.find("gzip") != std::string::npos, "gzip accepted unnamed");
  (void)engine::weight_is_zero(value);
}

void check_imf_date(std::string_view value, std::uint64_t number) {
  // A leap second (":60") reads as the next minute's first second, so it cannot write back.
  if (const auto seconds = engine::parse_imf_fixdate(value); seconds && value.substr(23, 2) != "60")
    require(engine::format_imf_fixdate(*seconds).view() == value, "read date does not write back");
  // Numbers from 2^63 up turn negative, so times before 1970 are tried too.
  const auto time = static_cast<std::int64_t>(number);
  const auto text = engine::format_imf_fixdate(time);
  const auto read = engine::parse_imf_fixdate(text.view());
  require(read.has_value(), "written date does not read back");
  // Texts are compared, not `*read` with `time`: a four-digit year cannot express every 64-bit
  // count of seconds.
  require(engine::format_imf_fixdate(*read).view() == text.view(), "date round trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::uint64_t number = 0;
  // A 3-byte input fills three bytes of `number`, leaves the other five zero and gives an empty
  // header value.
  const std::size_t number_size = std::min<std::size_t>(size, sizeof number);
  std::memcpy(&number, data, number_size);
  const std::string_view value(reinterpret_cast<const char *>(data + number_size), size - number_size);
  check_range(value, number);
  check_entity_tags(value, number);
  check_accept_encoding(value);
  check_imf_date(value, number);
  return 0;
}
