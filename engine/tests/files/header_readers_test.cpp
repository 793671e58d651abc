// The pure readers and writers behind the file answer's headers, at their edges.
#include "accept_encoding.hpp"
#include "entity_tag.hpp"
#include "imf_date.hpp"
#include "range_header.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

namespace {

using namespace engine;

TEST(ImfFixdate, FormatsKnownInstants) {
  // Negative seconds count back from 1970, so -1 is the last second of 1969. 1709251199 is
  // 1709164800 + 86399, the last second of a leap day. The text has room for four year digits, so
  // the two extremes are clamped: the largest input gives the end of year 9999 and the smallest
  // the start of year 0000.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1797858309, "Mon, 21 Dec 2026 13:05:09 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {-2208988800, "Mon, 01 Jan 1900 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<std::int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<std::int64_t>::min(), "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto &[seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(format_imf_fixdate(seconds).view(), text);
  }
}

// Every day of three centuries (leap rules of 1900, 2000 and 2100 included) against the C library.
TEST(ImfFixdate, AgreesWithTheCLibraryAndReadsBackEveryDay) {
  // Runs from 1 January 1900 up to 1 January 2200. The step is a day plus 1 h 1 min 1 s, so hour,
  // minute and second change along with the date.
  for (std::int64_t seconds = -2208988800; seconds < 7258118400; seconds += 86400 + 3661) {
    const time_t t = static_cast<time_t>(seconds);
    tm broken{};
    ASSERT_NE(::gmtime_r(&t, &broken), nullptr);
    // The text takes 29 characters and its terminator.
    char expected[40];
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &broken);
    const auto text = format_imf_fixdate(seconds);
    // ASSERT stops at the first mismatch; a wrong leap rule would otherwise report tens of
    // thousands of days.
    ASSERT_EQ(text.view(), expected);
    ASSERT_EQ(parse_imf_fixdate(text.view()), seconds) << expected;
  }
}

TEST(ImfFixdate, ReadsOnlyWellFormedDates) {
  EXPECT_EQ(parse_imf_fixdate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_imf_fixdate("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
  // The weekday check alone is not enough: 31 April 2025 would roll over to 1 May, which is a
  // Thursday, and 29 February 2100 to 1 March, a Monday. Both strings carry that weekday, so only
  // a check of the month's length refuses them.
  for (std::string_view bad : {
           "Mon, 06 Nov 1994 08:49:37 GMT",   // wrong weekday
           "Thu, 31 Apr 2025 00:00:00 GMT",   // no such day
           "Sun, 29 Feb 2023 00:00:00 GMT",   // not a leap year
           "Mon, 29 Feb 2100 00:00:00 GMT",   // nor is 2100
           "Sun, 00 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:37 GMT",
           "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 gmt",
           "Sun, 06 Nov 1994 08:49:37 UTC",
           "Sun, 6 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT ",
           "Sun,  06 Nov 1994 08:49:37 GMT",
           "Sun, 06 Nov 94 08:49:37 GMT",
           "Sun, 0x Nov 1994 08:49:37 GMT",
           "Sunday, 06-Nov-94 08:49:37 GMT", // the obsolete forms
           "Sun Nov  6 08:49:37 1994",
           "",
       }) {
    EXPECT_FALSE(parse_imf_fixdate(bad)) << bad;
  }
}

TEST(EntityTag, IsQuotedHexOfSizeAndTime) {
  EXPECT_EQ(EntityTag(0, 0, 0).view(), "\"0-0.0\"");
  // Lower-case hex without leading zeros: 11 is b and 1700000000 is 6553f100. The quotes are part
  // of the view.
  EXPECT_EQ(EntityTag(11, 1700000000, 5).view(), "\"b-6553f100.5\"");
  // The longest tag: 16, 16 and 8 hex digits with two quotes, a dash and a dot make 44 characters,
  // none of which may be cut off.
  EXPECT_EQ(EntityTag(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                      999999999)
                .view(),
            "\"ffffffffffffffff-7fffffffffffffff.3b9ac9ff\"");
}

TEST(EntityTag, IfNoneMatchListsAreReadWhole) {
  // An unreadable element stops the list: nothing after it counts.
  EXPECT_FALSE(if_none_match_matches("\"x\" junk, \"t\"", "\"t\""));
  EXPECT_FALSE(if_none_match_matches("junk, \"t\"", "\"t\""));
  EXPECT_FALSE(if_none_match_matches("\"t\"\"t\"", "\"u\""));
  // Tabs count as blanks around the comma, and the match may be a later element.
  EXPECT_TRUE(if_none_match_matches("\"t\"\t,\t\"u\"", "\"u\""));
  EXPECT_FALSE(if_none_match_matches("*, \"t\"", "\"u\"")); // "*" only alone
  // Weak comparison on both sides.
  EXPECT_TRUE(if_none_match_matches("\"t\"", "W/\"t\""));
  // Strong comparison refuses weak tags on either side.
  EXPECT_TRUE(strong_tag_matches("\"t\"", "\"t\""));
  EXPECT_FALSE(strong_tag_matches("W/\"t\"", "\"t\""));
  EXPECT_FALSE(strong_tag_matches("\"t\"", "W/\"t\""));
  // A tag without its closing quote is not a tag, even though its text begins like the other one.
  EXPECT_FALSE(strong_tag_matches("\"t", "\"t\""));
}

TEST(EntityTag, IfMatchComparesStrongly) {
  // Blanks around the lone star are skipped.
  EXPECT_TRUE(if_match_matches(" * ", "\"t\""));
  EXPECT_TRUE(if_match_matches("\"u\" ,\"t\"", "\"t\""));
  EXPECT_FALSE(if_match_matches("W/\"t\"", "\"t\""));
  EXPECT_FALSE(if_match_matches("\"t\"", "W/\"t\""));
  EXPECT_TRUE(if_match_matches("*", "W/\"t\"")); // any current representation
  EXPECT_FALSE(if_match_matches("junk, \"t\"", "\"t\""));
  EXPECT_FALSE(if_match_matches("", "\"t\""));
}

TEST(AcceptEncoding, WeightsOfZero) {
  // Whatever is not a readable weight counts as zero, so a malformed one refuses the coding: four
  // decimals, a second leading digit, letters, nothing at all, or a value above 1.
  for (std::string_view zero : {"0", "0.", "0.0", "0.000", "", "0.0000", "x", "0.a", "00", "2"})
    EXPECT_TRUE(weight_is_zero(zero)) << zero;
  // One nonzero decimal is enough, wherever it stands, as in 0.010.
  for (std::string_view positive : {"1", "1.0", "0.5", "0.001", "0.010", "1.000"})
    EXPECT_FALSE(weight_is_zero(positive)) << positive;
}

TEST(AcceptEncoding, GzipMustBeNamed) {
  EXPECT_TRUE(accepts_gzip("gzip"));
  EXPECT_TRUE(accepts_gzip("deflate;q=0.5,gzip"));
  // A parameter other than q leaves the weight alone.
  EXPECT_TRUE(accepts_gzip("gzip;level=9"));
  EXPECT_TRUE(accepts_gzip(" gzip ;q= 1 "));
  EXPECT_FALSE(accepts_gzip("gzip;q=0.0"));
  // The empty weight reads as zero, see WeightsOfZero.
  EXPECT_FALSE(accepts_gzip("gzip;q="));
  EXPECT_FALSE(accepts_gzip("gzipped"));
  EXPECT_FALSE(accepts_gzip("deflate, br"));
  // A star does not stand in for the name, whatever its weight.
  EXPECT_FALSE(accepts_gzip("*;q=1"));
  EXPECT_FALSE(accepts_gzip(","));
}

// What the file answer does not show: the saturating reader and the three forms.
TEST(RangeHeader, ReadsTheFirstRange) {
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  using Form = ByteRangeSpec::Form;
  // This is 2^64, one more than the type holds. It must stay at the largest value; wrapped to 0 it
  // would ask for the whole file.
  const auto spec = parse_range_header("bytes=18446744073709551616-");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->form, Form::from_first);
  EXPECT_EQ(spec->first, largest);

  const auto suffix = parse_range_header("bytes=-7");
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->form, Form::suffix);
  // In the suffix form, first holds how many bytes to take from the end, not a position.
  EXPECT_EQ(suffix->first, 7u);

  const auto both = parse_range_header("bytes=3-18446744073709551615");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->form, Form::first_to_last);
  EXPECT_EQ(both->last, largest);
  // With a size of largest, the last valid position is largest - 1, so the end is pulled back by
  // one. Length counts both ends: (largest - 1) - 3 + 1 = largest - 3.
  const auto fitted = fit_range(*both, largest);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->first, 3u);
  EXPECT_EQ(fitted->last, largest - 1);
  EXPECT_EQ(fitted->length(), largest - 3);

  // A number is digits only; a sign must not be read as part of it.
  EXPECT_FALSE(parse_range_header("bytes=--1"));
  EXPECT_FALSE(parse_range_header("bytes=+1-2"));
  EXPECT_FALSE(parse_range_header("byte=1-2"));
}

} // namespace
