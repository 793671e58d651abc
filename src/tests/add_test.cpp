/*
 * Checks add at the edges of int32_t. Sums in range are computed in the test process, while
 * overflowing ones end their process and so run in a child program. run starts that child and
 * gathers its wait status, pid and output into an Ending, which the tests then inspect; run_helper
 * does the same for add_helper, whose first argument picks the mode. The last test, built only
 * with LIBBRELK_C_PROGRAM, repeats the check on a plain C program.
 */
#include <brelk.h>
#include <testkit/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();

struct Sum {
  std::int32_t a, b, sum;
};

// The rows touch both limits without crossing them: 1073741824 + 1073741823 is exactly 2147483647,
// and max + min is -1.
const Sum in_range[] = {
    {max, 0, max},
    {min, 0, min},
    {1073741824, 1073741823, max},
    {-1073741824, -1073741824, min},
    {max, min, -1},
    {-1, -1, -2},
};

struct Pair {
  std::int32_t a, b;
};

// The first two pairs miss the range by one. In 32 bits min + min would wrap to 0 and max + max to
// -2.
const Pair overflowing[] = {{max, 1}, {min, -1}, {min, min}, {max, max}};

TEST(Add, InRangeSumsAreExactInBothOrders) {
  for (const Sum &c : in_range) {
    EXPECT_EQ(add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(add(c.b, c.a), c.sum) << c.b << " + " << c.a;
  }
}

struct Ending {
  // The raw wait status, to be read with WIFEXITED and WIFSIGNALED; it is not an exit code.
  int status = 0;
  pid_t pid = 0;
  std::string out, err;
};

Ending run(const std::string &program, std::vector<std::string> args, bool close_stderr = false) {
  testkit::ChildProcess child({.program = testkit::build_path(program),
                               .args = std::move(args),
                               .close_stderr = close_stderr});
  // A child still running after 10 seconds fails the test here. Status 0 then stands in, which
  // reads as a normal exit, and the child is killed when it goes out of scope.
  auto status = child.wait(10s);
  EXPECT_TRUE(status.has_value()) << program << " did not end";
  return {status.value_or(0), child.pid(), child.stdout_text(), child.stderr_text()};
}

Ending run_helper(std::string mode, std::int32_t a, std::int32_t b, bool close_stderr = false) {
  return run("src/tests/add_helper", {std::move(mode), std::to_string(a), std::to_string(b)}, close_stderr);
}

bool killed_by_sigabrt(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

// For "a\nb\nc" the first newline is at 1 and the next at 3, so one character from 2 is taken:
// "b". Without a second newline the length is huge and substr stops at the end of the text;
// without a first one the result is empty.
std::string second_line(const std::string &text) {
  auto start = text.find('\n');
  if (start == std::string::npos) return "";
  return text.substr(start + 1, text.find('\n', start + 1) - start - 1);
}

TEST(Add, OverflowIsAFatalErrorInBothOrders) {
  for (const Pair &c : overflowing) {
    for (auto [a, b] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
      SCOPED_TRACE(std::to_string(a) + " + " + std::to_string(b));
      Ending end = run_helper("sum", a, b);
      EXPECT_TRUE(killed_by_sigabrt(end.status)) << "status " << end.status;
      // The helper prints only after add returns, so empty output shows that it did not.
      EXPECT_EQ(end.out, "");
      // The helper adds on its main thread, whose thread id on Linux equals the process id.
      EXPECT_TRUE(end.err.starts_with("thread " + std::to_string(end.pid) + " panic: integer overflow\n")) << end.err;
      // The trace starts in add and goes outwards.
      EXPECT_NE(second_line(end.err).find("(add+"), std::string::npos) << end.err;
    }
  }
}

TEST(Add, OverflowOnASecondThreadNamesThatThread) {
  Ending end = run_helper("thread", max, 1);
  EXPECT_TRUE(killed_by_sigabrt(end.status)) << "status " << end.status;
  // Must stop the test: on empty output the size() - 1 below would wrap around.
  ASSERT_TRUE(end.out.ends_with("\n")) << end.out;
  std::string tid = end.out.substr(0, end.out.size() - 1);
  EXPECT_NE(tid, std::to_string(end.pid));
  EXPECT_TRUE(end.err.starts_with("thread " + tid + " panic: integer overflow\n")) << end.err;
}

TEST(Add, OverflowWithStandardErrorClosedStillAborts) {
  Ending end = run_helper("sum", min, -1, /*close_stderr=*/true);
  EXPECT_TRUE(killed_by_sigabrt(end.status)) << "status " << end.status;
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "");
}

TEST(Add, SigabrtHandlerThatReturnsDoesNotSaveTheProcess) {
  Ending end = run_helper("abort-handler", max, max);
  EXPECT_TRUE(killed_by_sigabrt(end.status)) << "status " << end.status;
  // The line appears exactly once, so the handler ran and returned, and the process still died by
  // SIGABRT.
  EXPECT_EQ(end.out, "handler ran\n");
  EXPECT_TRUE(end.err.find(" panic: integer overflow\n") != std::string::npos) << end.err;
}

#if defined(LIBBRELK_C_PROGRAM)
// A C program linked with the C compiler against the archive alone, as a user would.
TEST(Add, LinksIntoAPlainCProgram) {
  const std::string program = "src/tests/add_c_program";
  std::ifstream binary(testkit::build_path(program), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(binary)), std::istreambuf_iterator<char>());
  // A file that could not be opened gives no bytes, and the search below would then pass without
  // checking anything.
  ASSERT_FALSE(bytes.empty());
  // A dynamically linked library is recorded by name in the binary, so a plain byte search finds
  // it.
  EXPECT_EQ(bytes.find("libstdc++"), std::string::npos) << "the C program must not need the C++ runtime";

  Ending sum = run(program, {"-1073741824", "-1073741824"});
  EXPECT_TRUE(WIFEXITED(sum.status) && WEXITSTATUS(sum.status) == 0) << "status " << sum.status;
  EXPECT_EQ(sum.out, "-2147483648\n");

  Ending overflow = run(program, {"2147483647", "1"});
  EXPECT_TRUE(killed_by_sigabrt(overflow.status)) << "status " << overflow.status;
  EXPECT_TRUE(overflow.err.starts_with("thread " + std::to_string(overflow.pid) + " panic: integer overflow\n"))
      << overflow.err;
  EXPECT_FALSE(second_line(overflow.err).empty()) << "a trace follows:\n" << overflow.err;
}
#endif

} // namespace
