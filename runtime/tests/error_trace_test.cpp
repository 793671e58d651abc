/*
 * Checks the error trace by making errors travel through small functions and reading back what is
 * written to an in-memory file. Writing clears the trace, so each test reads it once and compares
 * the text. The last test compares the error names with the enumerators.
 */
#include "runtime/error_trace.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using runtime::Error;
using runtime::Result;

// The trace as written to a file.
std::string written_trace() {
  int fd = ::memfd_create("trace", MFD_CLOEXEC);
  runtime::write_error_trace(fd);
  // The end offset is the size of what was written; pread then reads from 0 whatever the file
  // position is.
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return text;
}

// The origin of the chain: serve calls listen_on, which calls this, and each level adds one place,
// giving three lines.
Result<int> open_listener() { return runtime::fail(Error::ListenError); }

Result<int> listen_on() {
  auto fd = open_listener();
  if (!fd) return runtime::pass(fd.error());
  return fd;
}

Result<> serve() {
  // The value types differ, so the error is passed on by itself and not as the whole result.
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
    // 21 is the length of "error_trace_test.cpp:", so the number starts right behind the colon.
    EXPECT_GT(std::stoi(line.substr(place + 21)), 0) << line;
    EXPECT_TRUE(line.ends_with("::" + std::string(function))) << line;
  }
  EXPECT_TRUE(trace.ends_with("serve\n")) << trace;
  // The first write emptied the trace.
  EXPECT_EQ(written_trace(), "");
}

TEST(ErrorTrace, FailStartsAFreshTrace) {
  (void)serve();
  (void)open_listener();
  std::string trace = written_trace();
  // serve left three places behind; the fail in open_listener drops them, and its own is the one
  // line left.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
  EXPECT_NE(trace.find("open_listener"), std::string::npos) << trace;
}

TEST(ErrorTrace, KeepsTheInnermost32AndCountsTheRest) {
  // Must stay directly above the fail, because the check below expects its line number plus one.
  auto here = std::source_location::current();
  (void)runtime::fail(Error::SendFile);
  for (int i = 0; i < 40; ++i) (void)runtime::pass(Error::SendFile);
  std::string trace = written_trace();
  std::size_t lines = static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '\n'));
  // One fail and 40 passes make 41 places: 32 are kept and 9 counted, so there are 32 lines and
  // the closing one.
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
  // The other thread records two places and writes them out; neither may touch the single place
  // this thread recorded before.
  std::thread([&] {
    (void)runtime::fail(Error::EmptyPath);
    (void)runtime::pass(Error::EmptyPath);
    other = written_trace();
  }).join();
  EXPECT_EQ(std::count(other.begin(), other.end(), '\n'), 2) << other;
  std::string mine = written_trace();
  EXPECT_EQ(std::count(mine.begin(), mine.end(), '\n'), 1) << mine;
}

TEST(ErrorNames, AreTheEnumeratorNames) {
  // Written out by hand, so a new enumerator is tested only once it is added here.
  const std::pair<Error, std::string_view> names[] = {
      {Error::AlreadyExists, "AlreadyExists"},   {Error::EmptyPath, "EmptyPath"},
      {Error::OutOfMemory, "OutOfMemory"},       {Error::NoSpaceLeft, "NoSpaceLeft"},
      {Error::ListenError, "ListenError"},       {Error::HttpSendBody, "HttpSendBody"},
      {Error::HttpSetContentType, "HttpSetContentType"}, {Error::HttpSetHeader, "HttpSetHeader"},
      {Error::HttpParseBody, "HttpParseBody"},   {Error::HttpIterParams, "HttpIterParams"},
      {Error::SetCookie, "SetCookie"},           {Error::SendFile, "SendFile"},
  };
  for (auto [error, name] : names) EXPECT_EQ(runtime::error_name(error), name);
}

} // namespace
