#include "runtime/allocator.hpp"

#include "stderr_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

// Exported (the test is built with ENABLE_EXPORTS), so the report can be checked to name it.
[[gnu::noinline]] void *allocate_through_named_caller(std::pmr::memory_resource &resource) {
  void *p = resource.allocate(48, 16);
  asm volatile("" ::: "memory"); // keeps the call from becoming a jump
  return p;
}

namespace {

using runtime::CheckedAllocator;

// The number of frame lines ("    ...[0x...]") in the section that starts with `title`.
int frames_under(const std::string &report, const std::string &title) {
  auto at = report.find("  " + title + ":\n");
  if (at == std::string::npos) return -1;
  int frames = 0;
  for (at = report.find('\n', at) + 1; report.compare(at, 4, "    ") == 0; at = report.find('\n', at) + 1) ++frames;
  return frames;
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
  std::snprintf(address, sizeof address, "%p", p);
  EXPECT_TRUE(report.starts_with(std::string("allocator: double free of ") + address + " (size 48)\n")) << report;
  EXPECT_GT(frames_under(report, "allocated at"), 0) << report;
  EXPECT_GT(frames_under(report, "first freed at"), 0) << report;
  EXPECT_GT(frames_under(report, "freed again at"), 0) << report;
  EXPECT_LE(frames_under(report, "allocated at"), CheckedAllocator::trace_depth) << report;
  // The stacks start at the allocator's caller.
  EXPECT_NE(report.find("  allocated at:\n    _Z29allocate_through_named_caller"), std::string::npos) << report;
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
        mine.push_back(allocator.allocate(static_cast<std::size_t>(8 + t), 8));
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

TEST(CheckedAllocator, ExhaustionThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the process on an impossible allocation instead of throwing";
#endif
  CheckedAllocator allocator;
  EXPECT_THROW((void)allocator.allocate(std::size_t{1} << 62, 8), std::bad_alloc);
  EXPECT_EQ(allocator.live_count(), 0u);
}

} // namespace
