#include "runtime/allocator.hpp"

#include "stderr_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory_resource>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

// Exported (the test is built with ENABLE_EXPORTS), so the report can be checked to name it.
[[gnu::noinline]] void *allocate_through_named_caller(std::pmr::memory_resource &resource) {
  // The report test looks for this function's mangled name, in which 29 is the length of the name,
  // so a rename has to be made there too.
  void *p = resource.allocate(48, 16);
  asm volatile("" ::: "memory"); // keeps the call from becoming a jump
  return p;
}

// Calls fn(arg) with the frame register holding `frame_pointer`, as code built without frame
// pointers may leave it: whatever a caller's trace walks into above fn must be survived.
extern "C" void *call_with_frame_pointer(void *(*fn)(void *), void *arg, const void *frame_pointer);
asm(R"(
  .text
  .globl call_with_frame_pointer
  .type call_with_frame_pointer, @function
call_with_frame_pointer:
  push %rbp
  mov %rdi, %rax
  mov %rsi, %rdi
  mov %rdx, %rbp
  call *%rax
  pop %rbp
  ret
  .size call_with_frame_pointer, .-call_with_frame_pointer
)");

[[gnu::noinline]] void *allocate_under_wild_frame(void *resource) {
  void *p = static_cast<std::pmr::memory_resource *>(resource)->allocate(24, 8);
  asm volatile("" ::: "memory");
  return p;
}

namespace {

using runtime::CheckedAllocator;

std::string address_text(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The frame lines ("    ...[0x...]") of the section that starts with `title`, without their indent.
std::vector<std::string> frames_in(const std::string &report, const std::string &title) {
  std::vector<std::string> frames;
  auto at = report.find("  " + title + ":\n");
  if (at == std::string::npos) return frames;
  for (at = report.find('\n', at) + 1; report.compare(at, 4, "    ") == 0;) {
    auto end = report.find('\n', at);
    frames.push_back(report.substr(at + 4, end - at - 4));
    at = end + 1;
  }
  return frames;
}

// Their number, or -1 without such a section.
int frames_under(const std::string &report, const std::string &title) {
  if (report.find("  " + title + ":\n") == std::string::npos) return -1;
  return static_cast<int>(frames_in(report, title).size());
}

TEST(CheckedAllocator, MatchedPairsReportNothing) {
  runtime_test::StderrCapture capture;
  CheckedAllocator allocator;
  struct Block {
    void *p;
    std::size_t size, alignment;
  };
  std::vector<Block> blocks;
  // Enough blocks to grow the record table several times; freed in an order that reshuffles it.
  for (std::size_t i = 0; i < 5000; ++i) {
    std::size_t size = i % 7 == 0 ? 0 : 1 + i % 300;
    std::size_t alignment = std::size_t{1} << (i % 8);
    void *p = allocator.allocate(size, alignment);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
    std::memset(p, 0xab, size);
    blocks.push_back({p, size, alignment});
  }
  EXPECT_EQ(allocator.live_count(), 5000u);
  for (std::size_t i = 0; i < blocks.size(); i += 2) allocator.deallocate(blocks[i].p, blocks[i].size, blocks[i].alignment);
  for (std::size_t i = 1; i < blocks.size(); i += 2) allocator.deallocate(blocks[i].p, blocks[i].size, blocks[i].alignment);
  EXPECT_EQ(allocator.live_count(), 0u);
  blocks.clear();

  // Either side of the largest size class, alignments up to and past it, and large blocks.
  const std::pair<std::size_t, std::size_t> edges[] = {
      {16384, 8}, {16385, 8}, {1, 4096}, {16, 16384}, {1, 32768},
      {100000, 65536}, {std::size_t{1} << 20, 16}, {0, 1 << 21}};
  for (auto [size, alignment] : edges) {
    void *p = allocator.allocate(size, alignment);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << size << "/" << alignment;
    std::memset(p, 0xcd, size);
    blocks.push_back({p, size, alignment});
  }
  EXPECT_EQ(allocator.live_count(), std::size(edges));
  for (const Block &block : blocks) allocator.deallocate(block.p, block.size, block.alignment);
  EXPECT_EQ(allocator.live_count(), 0u);

  std::pmr::vector<std::pmr::string> strings(&allocator);
  for (int i = 0; i < 100; ++i) strings.emplace_back(std::string(i, 'x'));
  strings.clear();
  strings.shrink_to_fit();
  EXPECT_EQ(allocator.live_count(), 0u);
  EXPECT_EQ(capture.text(), "");
}

TEST(CheckedAllocator, DoubleFreeIsReportedWithAllThreeStacksAndNotPassedOn) {
  runtime_test::StderrCapture capture;
  CheckedAllocator allocator;
  void *p = allocate_through_named_caller(allocator);
  allocator.deallocate(p, 48, 16);
  EXPECT_EQ(capture.text(), "");
  allocator.deallocate(p, 48, 16);
  std::string report = capture.text();
  char address[32];
  // Yields the same "0x" and lower-case digits as the report's own address formatting.
  std::snprintf(address, sizeof address, "%p", p);
  EXPECT_TRUE(report.starts_with(std::string("allocator: double free of ") + address + " (size 48)\n")) << report;
  EXPECT_GT(frames_under(report, "allocated at"), 0) << report;
  EXPECT_GT(frames_under(report, "first freed at"), 0) << report;
  EXPECT_GT(frames_under(report, "freed again at"), 0) << report;
  EXPECT_LE(frames_under(report, "allocated at"), CheckedAllocator::trace_depth) << report;
  // The stacks start at the allocator's caller.
  EXPECT_NE(report.find("  allocated at:\n    _Z29allocate_through_named_caller"), std::string::npos) << report;
}

// A freed address waits before it is handed out again, so a late second free of it is still a
// double free, and the block allocated in between stays the caller's.
TEST(CheckedAllocator, StaleDoubleFreeIsReportedAndLeavesTheNewerBlockAlone) {
  struct Case {
    std::size_t size;
    int pairs_between;
  };
  const Case cases[] = {{7, 0}, {7, 1}, {7, 1000}, {48, 3000}, {100000, 0}, {100000, 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.pairs_between) + " pairs between");
    runtime_test::StderrCapture capture;
    CheckedAllocator allocator;
    void *p = allocator.allocate(c.size, 8);
    allocator.deallocate(p, c.size, 8);
    for (int i = 0; i < c.pairs_between; ++i) allocator.deallocate(allocator.allocate(c.size, 8), c.size, 8);
    auto *q = static_cast<unsigned char *>(allocator.allocate(c.size, 8));
    std::memset(q, 0x5a, c.size);
    EXPECT_NE(static_cast<void *>(q), p);
    EXPECT_EQ(capture.text(), "");

    allocator.deallocate(p, c.size, 8);
    std::string report = capture.text();
    EXPECT_TRUE(report.starts_with("allocator: double free of " + address_text(p) + " (size " +
                                   std::to_string(c.size) + ")\n"))
        << report;
    EXPECT_GT(frames_under(report, "first freed at"), 0) << report;
    EXPECT_EQ(allocator.live_count(), 1u);
    EXPECT_EQ(std::count(q, q + c.size, 0x5a), static_cast<std::ptrdiff_t>(c.size));
    allocator.deallocate(q, c.size, 8);
    EXPECT_EQ(allocator.live_count(), 0u);
    EXPECT_EQ(capture.text(), report);
  }
}

TEST(CheckedAllocator, AFreedAddressComesBackOnlyAfterThousandsOfFrees) {
  CheckedAllocator allocator;
  constexpr int pairs = 20000;
  std::map<void *, int> last_use;
  int shortest_wait = pairs;
  for (int i = 0; i < pairs; ++i) {
    void *p = allocator.allocate(7, 1);
    if (auto seen = last_use.find(p); seen != last_use.end()) shortest_wait = std::min(shortest_wait, i - seen->second);
    last_use[p] = i;
    allocator.deallocate(p, 7, 1);
  }
  EXPECT_GE(shortest_wait, 1000);
  EXPECT_LT(last_use.size(), std::size_t{pairs}) << "freed blocks are used again in the end";
}

TEST(CheckedAllocator, FreeOfAnAddressNeverHandedOutIsReported) {
  runtime_test::StderrCapture capture;
  CheckedAllocator fresh;
  int local = 0;
  fresh.deallocate(&local, sizeof local, alignof(int));

  CheckedAllocator allocator;
  auto *small = static_cast<char *>(allocator.allocate(64, 8));
  auto *large = static_cast<char *>(allocator.allocate(100000, 8));
  const std::pair<void *, std::size_t> frees[] = {
      {&local, sizeof local}, {small + 16, 16}, {small + 64, 64}, {large + 4096, 4096}};
  for (auto [p, size] : frees) allocator.deallocate(p, size, 8);

  std::string report = capture.text();
  for (const void *p : {static_cast<const void *>(&local), static_cast<const void *>(&local),
                        static_cast<const void *>(small + 16), static_cast<const void *>(small + 64),
                        static_cast<const void *>(large + 4096)}) {
    std::string line = "allocator: free of " + address_text(p) + ", which is not allocated\n  freed at:\n";
    auto at = report.find(line);
    ASSERT_NE(at, std::string::npos) << line << report;
    report.erase(at, line.size());
  }
  // The blocks around those addresses are untouched and still the caller's.
  EXPECT_EQ(allocator.live_count(), 2u);
  allocator.deallocate(small, 64, 8);
  allocator.deallocate(large, 100000, 8);
  EXPECT_EQ(allocator.live_count(), 0u);
  EXPECT_EQ(capture.text().find("double free"), std::string::npos) << capture.text();
}

TEST(CheckedAllocator, DoubleFreeOfALargeBlockIsReported) {
  runtime_test::StderrCapture capture;
  CheckedAllocator allocator;
  void *p = allocator.allocate(100000, 64);
  allocator.deallocate(p, 100000, 64);
  allocator.deallocate(p, 100000, 64);
  std::string report = capture.text();
  EXPECT_TRUE(report.starts_with("allocator: double free of " + address_text(p) + " (size 100000)\n")) << report;
  EXPECT_GT(frames_under(report, "first freed at"), 0) << report;
  EXPECT_EQ(allocator.live_count(), 0u);
}

// Each thread's trace is walked within its own stack.
TEST(CheckedAllocator, TracesOfAnotherThreadGoPastTheFirstFrame) {
  runtime_test::StderrCapture capture;
  CheckedAllocator allocator;
  void *p = nullptr;
  std::thread([&] { p = allocate_through_named_caller(allocator); }).join();
  allocator.deallocate(p, 48, 16);
  allocator.deallocate(p, 48, 16);
  std::string report = capture.text();
  EXPECT_NE(report.find("  allocated at:\n    _Z29allocate_through_named_caller"), std::string::npos) << report;
  EXPECT_GE(frames_under(report, "allocated at"), 2) << report;
  EXPECT_GE(frames_under(report, "freed again at"), 2) << report;
}

// The trace follows the frame chain only while each link stays on the thread's stack, above the
// last one and aligned: a wild link ends the trace instead of being read.
TEST(CheckedAllocator, TracesEndWhereTheFrameChainLeavesTheStack) {
  void *unreadable = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  // A link that passes the checks: its return address is taken, and its own link is not.
  alignas(16) void *garbage_frame[2] = {unreadable, reinterpret_cast<void *>(0x1234)};
  alignas(16) char on_the_stack[32] = {};
  struct Case {
    const char *name;
    const void *frame_pointer;
    std::vector<std::string> after_the_caller; // how each frame line after the allocator's caller starts
  };
  const Case cases[] = {
      {"null", nullptr, {"call_with_frame_pointer+"}},
      {"unreadable", unreadable, {"call_with_frame_pointer+"}},
      {"below", static_cast<char *>(__builtin_frame_address(0)) - 65536, {"call_with_frame_pointer+"}},
      {"misaligned", on_the_stack + 8, {"call_with_frame_pointer+"}},
      {"garbage frame", garbage_frame, {"call_with_frame_pointer+", "[0x1234]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    runtime_test::StderrCapture capture;
    CheckedAllocator allocator;
    void *p = call_with_frame_pointer(&allocate_under_wild_frame, &allocator, c.frame_pointer);
    allocator.deallocate(p, 24, 8);
    allocator.deallocate(p, 24, 8);
    std::string report = capture.text();
    auto frames = frames_in(report, "allocated at");
    ASSERT_EQ(frames.size(), 1 + c.after_the_caller.size()) << report;
    EXPECT_TRUE(frames[0].starts_with("_Z25allocate_under_wild_framePv+")) << report;
    for (std::size_t i = 0; i < c.after_the_caller.size(); ++i)
      EXPECT_TRUE(frames[i + 1].starts_with(c.after_the_caller[i])) << report;
  }
  ::munmap(unreadable, 4096);
}

TEST(CheckedAllocator, FreeOfAnotherSizeOrAlignmentIsReportedAndTheBlockKept) {
  struct Case {
    std::size_t size, alignment;
    const char *expected;
  };
  const Case cases[] = {
      {16, 8, "with size 16 and alignment 8, allocated with size 32 and alignment 8\n"},
      {32, 16, "with size 32 and alignment 16, allocated with size 32 and alignment 8\n"},
  };
  for (const Case &bad : cases) {
    runtime_test::StderrCapture capture;
    CheckedAllocator allocator;
    // Both cases differ from this allocation in one property, so size and alignment are each
    // tested alone.
    void *p = allocator.allocate(32, 8);
    allocator.deallocate(p, bad.size, bad.alignment);
    std::string report = capture.text();
    EXPECT_TRUE(report.starts_with("allocator: free of 0x")) << report;
    EXPECT_NE(report.find(bad.expected), std::string::npos) << report;
    EXPECT_GT(frames_under(report, "allocated at"), 0) << report;
    EXPECT_GT(frames_under(report, "freed at"), 0) << report;
    EXPECT_EQ(allocator.live_count(), 1u);
    // The block is still the caller's, and the right free then goes through quietly.
    allocator.deallocate(p, 32, 8);
    EXPECT_EQ(allocator.live_count(), 0u);
    // The text is unchanged since the first report, so the correct free added nothing.
    EXPECT_EQ(capture.text(), report);
  }
}

TEST(CheckedAllocator, ConcurrentUseKeepsTheBooks) {
  runtime_test::StderrCapture capture;
  CheckedAllocator allocator;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&allocator, t] {
      std::vector<void *> mine;
      for (int i = 0; i < 2000; ++i) {
        // The size depends on the thread, so a record mixed up between threads would show as a
        // size mismatch.
        mine.push_back(allocator.allocate(static_cast<std::size_t>(8 + t), 8));
        // Frees 667 of the 2000 blocks at once and keeps 1333, so up to 10664 are live together
        // and the table grows while other threads use it.
        if (i % 3 == 0) {
          allocator.deallocate(mine.back(), static_cast<std::size_t>(8 + t), 8);
          mine.pop_back();
        }
      }
      for (void *p : mine) allocator.deallocate(p, static_cast<std::size_t>(8 + t), 8);
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(allocator.live_count(), 0u);
  EXPECT_EQ(capture.text(), "");
}

// Threads allocate from books of their own; a block freed on another thread than it came
// from goes back to its own books, and a second free of it is still caught there.
TEST(CheckedAllocator, BlocksFreedOnAnotherThreadAreCheckedInTheirOwnBooks) {
  runtime_test::StderrCapture capture;
  CheckedAllocator allocator;
  std::vector<void *> blocks(64, nullptr);
  std::thread([&] {
    for (void *&p : blocks) p = allocator.allocate(24, 8);
  }).join();
  void *mine = allocator.allocate(24, 8);
  for (void *p : blocks) allocator.deallocate(p, 24, 8);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(allocator.live_count(), 1u);
  std::thread([&] { allocator.deallocate(blocks[7], 24, 8); }).join();
  EXPECT_TRUE(capture.text().starts_with("allocator: double free of ")) << capture.text();
  allocator.deallocate(mine, 24, 8);
  EXPECT_EQ(allocator.live_count(), 0u);
}

// The program's allocator outlives everything that uses it, so its end gives nothing back and
// says nothing about what is still allocated.
TEST(CheckedAllocator, ItsEndReleasesAndReportsNothing) {
  runtime_test::StderrCapture capture;
  char *small = nullptr;
  char *large = nullptr;
  {
    CheckedAllocator allocator;
    small = static_cast<char *>(allocator.allocate(32, 8));
    large = static_cast<char *>(allocator.allocate(100000, 8));
    std::memset(small, 'x', 32);
    std::memset(large, 'y', 100000);
  }
  EXPECT_EQ(small[31], 'x');
  EXPECT_EQ(large[99999], 'y');
  EXPECT_EQ(capture.text(), "");
}

TEST(CheckedAllocator, ExhaustionThrowsBadAlloc) {
  CheckedAllocator allocator;
  for (std::size_t size : {std::size_t{1} << 62, SIZE_MAX, SIZE_MAX - 4096})
    EXPECT_THROW((void)allocator.allocate(size, 8), std::bad_alloc) << size;
  EXPECT_THROW((void)allocator.allocate(1, std::size_t{1} << 62), std::bad_alloc);
  EXPECT_EQ(allocator.live_count(), 0u);
  // Still in working order.
  allocator.deallocate(allocator.allocate(7, 1), 7, 1);
  EXPECT_EQ(allocator.live_count(), 0u);
}

} // namespace
