// The engine's pure pieces: status phrases, how fio_start's counts resolve.
#include "process.hpp"
#include "status_phrases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks two engine functions that need no running server. status_phrase is swept over the codes 0
// to 999, which pins how many are known, and then sampled for its wording and its gaps;
// resolve_start_counts is run on a table of thread, worker and core counts.
TEST(StatusPhrases, TheSixtyThreeCodesAndNoOthers) {
  int known = 0;
  for (unsigned long code = 0; code < 1000; ++code)
    if (engine::status_phrase(code)) ++known;
  EXPECT_EQ(known, 63);
  const std::pair<unsigned long, std::string_view> samples[] = {
      {100, "Continue"}, {200, "OK"}, {206, "Partial Content"}, {226, "IM Used"},
      {306, "Unused"}, {404, "Not Found"}, {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"}, {418, "I'm a Teapot"}, {422, "Unprocessable Content"},
      {425, "Too Early"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"}};
  for (const auto &[code, phrase] : samples) EXPECT_EQ(engine::status_phrase(code), phrase) << code;
  for (unsigned long absent : {104ul, 209ul, 299ul, 309ul, 419ul, 420ul, 427ul, 430ul, 432ul, 450ul, 509ul, 0ul})
    EXPECT_FALSE(engine::status_phrase(absent)) << absent;
}

TEST(StartCounts, ResolveAsDocumented) {
  struct Case {
    int threads, workers, cores, want_threads, want_workers;
  };
  // A negative count divides the cores: -4 of 16 gives 4, and -32 gives 1, not 0. A zero beside a
  // positive count takes that count, so 5 workers on one core get 5 threads; beside -2 it becomes
  // 2. Two zeros follow the cores up to a cap, 16 giving 8 threads and 7 workers.
  const Case cases[] = {
      {0, 0, 2, 2, 2},   {0, 0, 3, 3, 3},  {0, 0, 4, 4, 3},  {0, 0, 16, 8, 7},
      {2, 1, 16, 2, 1},  {-2, 1, 16, 8, 1}, {-4, -8, 16, 4, 2}, {3, 0, 16, 3, 3},
      {0, -2, 16, 2, 8}, {-32, 1, 16, 1, 1}, {0, 5, 1, 5, 5},
  };
  for (const Case &c : cases) {
    auto counts = engine::resolve_start_counts(c.threads, c.workers, c.cores);
    EXPECT_EQ(counts.threads, c.want_threads) << c.threads << " " << c.workers << " " << c.cores;
    EXPECT_EQ(counts.workers, c.want_workers) << c.threads << " " << c.workers << " " << c.cores;
  }
}

} // namespace
