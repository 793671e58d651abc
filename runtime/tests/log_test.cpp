/*
 * Checks that log lines reach standard error complete, in the right form and unmixed. Some checks
 * run at compile time on the prepared lines, others on captured output, and the last one has eight
 * threads write into a pipe that is read slowly. Tests that replace descriptor 2 put the saved one
 * back before they check the results.
 */
#include "runtime/log.hpp"

#include "stderr_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using runtime::log::FixedString;
using runtime::log::Level;

static_assert(runtime::log::line_text<Level::warn, "home">.view() == "warning: home\n");
// An empty message still keeps the space after the colon.
static_assert(runtime::log::line_text<Level::debug, "">.view() == "debug: \n");

// A message longer than a pipe writes at once, so a line only stays whole if its writes are kept together.
constexpr auto long_message = [] {
  FixedString<20001> text;
  // Letters only: a newline in the message would break the splitting into lines further down.
  for (std::size_t i = 0; i < 20000; ++i) text.text[i] = static_cast<char>('a' + i % 26);
  return text;
}();

TEST(Log, WritesWholeLines) {
  runtime_test::StderrCapture capture;
  runtime::log::warning<"home">();
  runtime::log::error("bind failed");
  runtime::write_stderr("plain text");
  EXPECT_EQ(capture.text(), "warning: home\nerror: bind failed\nplain text");
}

TEST(Log, CutsAnAbsurdlyLongErrorButKeepsTheLineEnd) {
  runtime_test::StderrCapture capture;
  runtime::log::error(std::string(100000, 'x'));
  std::string text = capture.text();
  // The exact limit is left open; what counts is that the text was cut and still ends its line.
  EXPECT_LT(text.size(), 100000u);
  EXPECT_TRUE(text.starts_with("error: xxx"));
  EXPECT_TRUE(text.ends_with("x\n"));
}

TEST(Log, ClosedStandardErrorDropsTheTextAndReleasesTheLock) {
  // With descriptor 2 closed the writes fail, and the saved copy brings it back for the test
  // output.
  int saved = ::dup(2);
  ::close(2);
  runtime::write_stderr("lost");
  runtime::log::warning<"lost too">();
  ::dup2(saved, 2);
  ::close(saved);
  // Would fail if a writer had returned from the failed write with the lock still held.
  EXPECT_TRUE(runtime::stderr_lock().try_lock());
  runtime::stderr_lock().unlock();
}

TEST(Log, LinesOfManyThreadsStayWhole) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  int saved = ::dup(2);
  ::dup2(pipe_ends[1], 2);
  ::close(pipe_ends[1]);

  constexpr int writers = 8, lines_each = 40;
  std::string received;
  // Has to run alongside the writers: the long lines come to 160 times 20010 bytes, far more than
  // a pipe holds by default, so without a reader they would block for good.
  std::thread reader([&] {
    char chunk[1000]; // small reads keep the pipe full, so long writes come back partial
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
      received.append(chunk, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < lines_each; ++i) {
        if (t % 2 == 0) runtime::log::warning<long_message>();
        else runtime::log::error("short line from thread " + std::to_string(t));
      }
    });
  }
  // The writers must be done before descriptor 2 is restored, which then gives the reader its end
  // of file.
  for (auto &thread : threads) thread.join();
  ::dup2(saved, 2); // closes the pipe's last write end
  ::close(saved);
  reader.join();
  ::close(pipe_ends[0]);

  const std::string long_line = "warning: " + std::string(long_message.view()) + "\n";
  int long_lines = 0, short_lines = 0;
  for (std::size_t at = 0; at < received.size();) {
    std::size_t end = received.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = received.substr(at, end + 1 - at);
    // A whole short line is 32 bytes, so the limit of 40 rejects one with foreign text in it.
    if (line == long_line) ++long_lines;
    else if (line.starts_with("error: short line from thread ") && line.size() < 40) ++short_lines;
    else FAIL() << "mixed line of " << line.size() << " bytes: " << line.substr(0, 60);
    at = end + 1;
  }
  // The even threads write long lines and the odd ones short lines: 4 threads times 40 make 160 of
  // each.
  EXPECT_EQ(long_lines, writers / 2 * lines_each);
  EXPECT_EQ(short_lines, writers / 2 * lines_each);
}

} // namespace
