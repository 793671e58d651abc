// The fatal-error report, seen from outside: each case runs the helper program as a child.
#include "testkit/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What a finished helper leaves behind: the raw wait status, to be read with the W macros of
// sys/wait.h, and the text of its two output streams.
struct Ending {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the helper to its end. One still running after ten seconds fails the test without stopping
// it, since ASSERT cannot be used in a function that returns a value; the status then falls back
// to 0, which killed_by_sigabrt rejects as well.
Ending run_helper(std::vector<std::string> args, bool close_stderr = false) {
  testkit::ChildProcess child({.program = testkit::build_path("runtime/tests/panic_helper"),
                               .args = std::move(args),
                               .close_stderr = close_stderr});
  auto status = child.wait(10s);
  EXPECT_TRUE(status.has_value()) << "the helper did not end";
  return {status.value_or(0), child.stdout_text(), child.stderr_text()};
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// WTERMSIG means something only when WIFSIGNALED holds, so that check comes first.
bool killed_by_sigabrt(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

// A line of the stack trace always carries the frame's address.
bool is_frame_line(const std::string &line) {
  return line.find("[0x") != std::string::npos && line.ends_with("]");
}

TEST(Panic, ReportsThreadAndMessageThenTraceFromTheCallerThenAborts) {
  Ending end = run_helper({"panic", "reached unreachable code"});
  // The main thread: its kernel id is the process id.
  EXPECT_TRUE(killed_by_sigabrt(end.status)) << end.status;
  auto lines = lines_of(end.err);
  // The head line, raise_panic and at least one frame further out. It has to be an ASSERT because
  // the lines below index into the vector.
  ASSERT_GE(lines.size(), 3u) << end.err;
  EXPECT_EQ(lines[0].substr(0, 7), "thread ");
  EXPECT_TRUE(lines[0].ends_with(" panic: reached unreachable code")) << lines[0];
  EXPECT_NE(lines[1].find("raise_panic"), std::string::npos) << "trace must start at panic's caller:\n" << end.err;
  EXPECT_NE(end.err.find("main"), std::string::npos) << end.err;
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(is_frame_line(lines[i])) << lines[i];
}

// Ending carries no pid, so this test handles the child itself and compares the printed thread id
// with child.pid().
TEST(Panic, NamesTheKernelThreadId) {
  testkit::ChildProcess child({.program = testkit::build_path("runtime/tests/panic_helper"),
                               .args = {"panic", "integer overflow"}});
  ASSERT_TRUE(child.wait(10s).has_value());
  EXPECT_TRUE(child.stderr_text().starts_with("thread " + std::to_string(child.pid()) +
                                              " panic: integer overflow\n"))
      << child.stderr_text();
}

// The first panic writes its report and raises SIGABRT; the helper's handler for that signal
// panics again. The second panic may add only its fixed last line, and because the handler was
// installed with SA_RESETHAND, the next SIGABRT kills the process.
TEST(Panic, PanicWhileReportingAbortsAtOnce) {
  Ending end = run_helper({"nested"});
  EXPECT_TRUE(killed_by_sigabrt(end.status)) << end.status;
  auto lines = lines_of(end.err);
  ASSERT_GE(lines.size(), 3u) << end.err;
  EXPECT_TRUE(lines[0].ends_with(" panic: first")) << end.err;
  EXPECT_EQ(lines.back(), "Panicked during a panic. Aborting.") << end.err;
  EXPECT_EQ(end.err.find("again"), std::string::npos) << "the second message is not reported:\n" << end.err;
}

TEST(Panic, ConcurrentPanicsGiveOneWholeReport) {
  Ending end = run_helper({"threads", "8"});
  EXPECT_TRUE(killed_by_sigabrt(end.status)) << end.status;
  // A set folds duplicates, so a size of 8 proves that eight different threads reached the barrier
  // and printed their ids.
  std::set<std::string> tids;
  for (auto &tid : lines_of(end.out)) tids.insert(tid);
  ASSERT_EQ(tids.size(), 8u) << end.out;

  auto lines = lines_of(end.err);
  ASSERT_GE(lines.size(), 2u) << end.err;
  // The first line is one thread's whole report line: "thread T panic: from thread K aaaa...".
  const std::string &head = lines[0];
  // The search starts at 7 to skip "thread ". In "thread 4711 panic: ..." it finds the space at
  // 11, and the id is the 4 characters from 7.
  auto tid_end = head.find(' ', 7);
  ASSERT_NE(tid_end, std::string::npos) << head;
  EXPECT_TRUE(tids.contains(head.substr(7, tid_end - 7))) << head;
  auto message_at = head.find(" panic: from thread ");
  ASSERT_NE(message_at, std::string::npos) << head;
  // 8 is the length of " panic: ", and 12 on the next line that of "from thread "; stoi then stops
  // at the space after the number.
  std::string message = head.substr(message_at + 8);
  int k = std::stoi(message.substr(12));
  // Rebuilds the helper's message from k alone: for k = 3 it ends in 600 times 'd'. A lost piece,
  // or one mixed in from another thread, breaks the equality.
  EXPECT_EQ(message, "from thread " + std::to_string(k) + " " + std::string(600, static_cast<char>('a' + k % 26)));
  // Everything after it is that thread's trace, and no other report started.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(is_frame_line(lines[i])) << lines[i];
}

// The report has nowhere to go here, so only the way the process ends is checked.
TEST(Panic, ClosedStandardErrorStillEndsBySigabrt) {
  Ending end = run_helper({"panic", "attempt to use null value"}, /*close_stderr=*/true);
  EXPECT_TRUE(killed_by_sigabrt(end.status)) << end.status;
}

// One way to fault: the helper's mode and the text the panic message must begin with. It is a
// prefix because the address of a stack overflow is not known beforehand.
struct FaultCase {
  const char *mode;
  const char *message_start;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so it must
// stay in the namespace of FaultCase.
void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.mode; }

class FaultReport : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultReport, IsAPanicNamingTheSignalAndAddress) {
  Ending end = run_helper({GetParam().mode});
  EXPECT_TRUE(killed_by_sigabrt(end.status)) << end.status;
  auto lines = lines_of(end.err);
  ASSERT_GE(lines.size(), 2u) << end.err;
  auto at = lines[0].find(" panic: ");
  ASSERT_NE(at, std::string::npos) << end.err;
  EXPECT_TRUE(lines[0].substr(at + 8).starts_with(GetParam().message_start)) << lines[0];
  EXPECT_TRUE(is_frame_line(lines[1])) << end.err;
}

// The lambda names each case. Everything but "segv" becomes StackOverflow, so a third case needs a
// name of its own here: GoogleTest requires unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Faults, FaultReport,
                         testing::Values(FaultCase{"segv", "Segmentation fault at address 0x0"},
                                         // The overflowing stack itself is reported, on the alternate stack.
                                         FaultCase{"stack-overflow", "Segmentation fault at address 0x"}),
                         [](const auto &info) { return info.param.mode == std::string("segv") ? "NullWrite" : "StackOverflow"; });

TEST(FaultReport, NullWriteNamesAddressZeroAndTracesFromTheFaultingFunction) {
  Ending end = run_helper({"segv"});
  auto lines = lines_of(end.err);
  ASSERT_GE(lines.size(), 2u) << end.err;
  // Stricter than the prefix check in the parameterised test: nothing may follow 0x0.
  EXPECT_TRUE(lines[0].ends_with(" panic: Segmentation fault at address 0x0")) << lines[0];
  // The first frame must be the function that made the write, not the signal handling that ran
  // after it.
  EXPECT_NE(lines[1].find("write_through"), std::string::npos) << end.err;
}

} // namespace
