// The file answer allocates nothing: every global allocation of this test program is
// counted, and the count must not move while answers are decided.
#include "file_answer.hpp"

#include <gtest/gtest.h>
#include <testkit/process.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Replaces the program's global operator new and delete with versions over malloc and free that
// count each allocation, then has the engine decide answers for a table of requests and checks
// that the count stood still. What the test itself must allocate, such as the scratch folder and
// its path, is built before the first reading.
std::atomic<std::size_t> allocations{0};
} // namespace

void *operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for a failure here, so zero asks for one byte.
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(FileAnswerAllocation, DecidingAnswersAllocatesNothing) {
  testkit::ScratchDir dir;
  dir.write("public/index.html", "<p>home</p>");
  dir.write("public/style.css", "body {}");
  dir.write("public/style.css.gz", "gz");
  const std::string folder = dir.path() + "/public";
  const engine::FileRequest requests[] = {
      {.method = "GET"},
      {.method = "HEAD", .accept_encoding = "deflate, gzip;q=0.5"},
      {.method = "GET", .if_range = "Tue, 14 Nov 2023 22:13:20 GMT", .range = "bytes=0-3"},
      {.method = "GET", .range = "bytes=-2", .accept_encoding = "gzip"},
      {.method = "GET", .range = "bytes=900-"},
      {.method = "GET", .if_none_match = "W/\"x\", \"y\""},
      {.method = "GET", .if_none_match = "*"},
      {.method = "OPTIONS"},
      {.method = "POST"},
  };
  const std::string_view names[] = {"/", "/style.css", "/%73tyle.css", "/../x", "/missing"};

  const std::size_t before = allocations.load();
  std::size_t answered = 0;
  for (const auto &request : requests)
    for (std::string_view name : names) answered += engine::answer_file(request, folder, name).has_value();
  EXPECT_EQ(allocations.load() - before, 0u);
  // Shows that answers really were decided. Nine requests give 27: "/", "/style.css" and its
  // escaped spelling (%73 is "s") are answered whatever the method, the other two names are not.
  EXPECT_EQ(answered, std::size(requests) * 3);
}

} // namespace
