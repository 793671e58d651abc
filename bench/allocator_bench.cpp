// The cost of one allocate+free pair on the program's allocator: the 7-byte copy that "/home"
// makes on every request, a few other sizes (100000 bytes is past the size classes, a mapping
// of its own), and two threads sharing one allocator as the server's two engine threads do.
//
// Each iteration is one pair, so the time per iteration is the cost of a pair; with two
// threads it is the wall time of one pair on each thread at once.
#include <runtime/allocator.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>

namespace {

// One allocator for the whole run, as the program has.
runtime::CheckedAllocator allocator;

void allocate_free_pair(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void *p = allocator.allocate(size, 1);
    benchmark::DoNotOptimize(p);
    static_cast<char *>(p)[0] = 'H';
    benchmark::ClobberMemory();
    allocator.deallocate(p, size, 1);
  }
}

BENCHMARK(allocate_free_pair)->Arg(7)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(allocate_free_pair)->Arg(64)->Arg(500)->Arg(4000)->Arg(100000);

} // namespace
