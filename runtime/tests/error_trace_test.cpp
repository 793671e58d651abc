/*
 * Drives failures through small call chains and compares the error trace each one leaves with the
 * expected text. A chain starts with `fail` at the innermost function, and each caller adds its
 * own entry with `pass` as the error travels outward. The entries belong to the thread rather than
 * to the returned result, so a test can discard the result and still read the trace. Reading it
 * through `written_trace` also empties it, so each test keeps the text in a string before making
 * several checks.
 */
#include "runtime/error_trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

// A module's own error set, as a module outside the runtime declares one.
namespace parsing {
enum class Error : unsigned char { Truncated, BadDigit };
// Indexed by enumerator value, so the order must match `Error`: BadDigit is 1 and finds the second
// name. A value of 2 is past the end and reads as "UnknownError".
inline constexpr std::string_view error_names_in_order[] = {"Truncated", "BadDigit"};
// The argument's value is unused; its type alone selects this set's names.
constexpr std::span<const std::string_view> error_names(Error) noexcept { return error_names_in_order; }
} // namespace parsing

namespace {

using runtime::Error;
using runtime::Result;

// The trace as written to a file.
std::string written_trace() {
  // An in-memory file takes the output. The end offset gives its size, and `pread` reads from
  // offset 0 although the file position is left at the end.
  int fd = ::memfd_create("trace", MFD_CLOEXEC);
  runtime::write_error_trace(fd);
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return text;
}

Result<int> open_listener() { return runtime::fail(Error::ListenError); }

Result<int> listen_on() {
  auto fd = open_listener();
  if (!fd) return runtime::pass(fd.error());
  return fd;
}

Result<> serve() {
  if (auto fd = listen_on(); !fd) return runtime::pass(fd.error());
  return {};
}

TEST(ErrorTrace, ListsThePathInnermostFirstThenClears) {
  Result<> result = serve();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ListenError);
  std::string trace = written_trace();
  std::istringstream lines(trace);
  for (std::string_view function : {"open_listener", "listen_on", "serve"}) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << trace;
    // "  at {file}:{line} in {function}", the function without its return type or parameters.
    EXPECT_TRUE(line.starts_with("  at ")) << line;
    auto place = line.find("error_trace_test.cpp:");
    ASSERT_NE(place, std::string::npos) << line;
    // 21 is the length of "error_trace_test.cpp:", so the substring starts at the line number, and
    // `stoi` stops at the space after it.
    EXPECT_GT(std::stoi(line.substr(place + 21)), 0) << line;
    EXPECT_TRUE(line.ends_with("::" + std::string(function))) << line;
  }
  EXPECT_TRUE(trace.ends_with("serve\n")) << trace;
  EXPECT_EQ(written_trace(), "");
}

TEST(ErrorTrace, FailStartsAFreshTrace) {
  (void)serve();
  (void)open_listener();
  std::string trace = written_trace();
  // `serve` left three entries; the `fail` inside the second call drops them, leaving one.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
  EXPECT_NE(trace.find("open_listener"), std::string::npos) << trace;
}

TEST(ErrorTrace, KeepsTheInnermost32AndCountsTheRest) {
  // Must stay directly above the `fail`, because the expected line number is computed as this one
  // plus 1.
  auto here = std::source_location::current();
  (void)runtime::fail(Error::NoSpaceLeft);
  // One `fail` and 40 passes make 41 entries: 32 are kept and 9 only counted, which gives 32 lines
  // plus the "(9 more)" line.
  for (int i = 0; i < 40; ++i) (void)runtime::pass(Error::NoSpaceLeft);
  std::string trace = written_trace();
  std::size_t lines = static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '\n'));
  ASSERT_EQ(lines, 33u) << trace;
  // The first entry is the fail, one line below `here`; the last line counts the dropped passes.
  EXPECT_TRUE(trace.starts_with("  at " + std::string(here.file_name()) + ":" +
                                std::to_string(here.line() + 1) + " in "))
      << trace;
  EXPECT_TRUE(trace.ends_with("  (9 more)\n")) << trace;
}

TEST(ErrorTrace, EachThreadHasItsOwn) {
  (void)open_listener();
  std::string other;
  std::thread([&] {
    (void)runtime::fail(Error::EmptyPath);
    (void)runtime::pass(Error::EmptyPath);
    // Has to run inside the thread, as it writes the calling thread's entries; the main thread's
    // single entry must survive this.
    other = written_trace();
  }).join();
  EXPECT_EQ(std::count(other.begin(), other.end(), '\n'), 2) << other;
  std::string mine = written_trace();
  EXPECT_EQ(std::count(mine.begin(), mine.end(), '\n'), 1) << mine;
}

Result<int, parsing::Error> read_digit(char c) {
  if (c < '0' || c > '9') return runtime::fail(parsing::Error::BadDigit);
  return c - '0';
}

Result<int, parsing::Error> read_number(std::string_view text) {
  if (text.empty()) return runtime::fail(parsing::Error::Truncated);
  auto digit = read_digit(text[0]);
  if (!digit) return runtime::pass(digit.error());
  return digit;
}

// The trace is the thread's, whatever set the error is of: a start-up error that follows a
// module's error starts it afresh.
TEST(ErrorTrace, TakesErrorsOfEverySet) {
  auto number = read_number("x");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), parsing::Error::BadDigit);
  EXPECT_EQ(runtime::error_name(number.error()), "BadDigit");
  std::string trace = written_trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 2) << trace;
  EXPECT_NE(trace.find("::read_digit\n"), std::string::npos) << trace;
  EXPECT_TRUE(trace.ends_with("::read_number\n")) << trace;

  (void)read_number("");
  (void)serve();
  // The empty text left one entry for Truncated, which the `fail` under `serve` discards, so only
  // the three start-up entries remain.
  trace = written_trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3) << trace;
  EXPECT_EQ(trace.find("read_number"), std::string::npos) << trace;
}

TEST(ErrorNames, AreTheEnumeratorNamesInOrder) {
  const std::string_view start_up[] = {"AlreadyExists", "EmptyPath", "OutOfMemory", "NoSpaceLeft", "ListenError"};
  ASSERT_EQ(runtime::error_names(Error{}).size(), std::size(start_up));
  for (std::size_t i = 0; i < std::size(start_up); ++i)
    EXPECT_EQ(runtime::error_name(static_cast<Error>(i)), start_up[i]);
  static_assert(runtime::error_name(Error::ListenError) == "ListenError");

  EXPECT_EQ(runtime::error_name(parsing::Error::Truncated), "Truncated");
  // The array size, 5, is one past ListenError, the first value without a name.
  EXPECT_EQ(runtime::error_name(static_cast<Error>(std::size(start_up))), "UnknownError");
  EXPECT_EQ(runtime::error_name(static_cast<parsing::Error>(2)), "UnknownError");
}

} // namespace
