// A program that ends the way a test asks, for the fatal-error report tests:
//   panic MESSAGE     panics on the main thread
//   nested            panics again from the SIGABRT that ends the first panic
//   threads N         N threads panic at the same moment (their tids on standard output first)
//   segv              writes through a null pointer, with the fault report installed
//   stack-overflow    recurses without end, with the fault report installed
#include "runtime/panic.hpp"
#include "runtime/signals.hpp"

#include <barrier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

// Exported (the helper is built with ENABLE_EXPORTS), so the trace can be checked to start here.
[[gnu::noinline]] void raise_panic(std::string_view message) { runtime::panic(message); }

// Not instrumented: the sanitizer would report the null write itself instead of letting it fault.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void write_through(int *target) {
  *static_cast<volatile int *>(target) = 1;
}

volatile unsigned long never = ~0ul;

[[gnu::noinline]] unsigned long recurse(unsigned long depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == never) return depth;
  return recurse(depth + 1) + frame[0];
}

namespace {

void print_tid() {
  std::printf("%d\n", static_cast<int>(::gettid()));
  std::fflush(stdout);
}

void panic_again(int) { raise_panic("again"); }

} // namespace

int main(int argc, char **argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "panic" && argc > 2) raise_panic(argv[2]);
  if (mode == "nested") {
    struct sigaction action{};
    action.sa_handler = panic_again;
    action.sa_flags = SA_RESETHAND; // the second abort then ends the process
    ::sigaction(SIGABRT, &action, nullptr);
    raise_panic("first");
  }
  if (mode == "threads" && argc > 2) {
    int count = std::atoi(argv[2]);
    std::barrier start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&start, i] {
        // Longer than the report's line buffer, so a report takes several writes.
        std::string message = "from thread " + std::to_string(i) + " " + std::string(600, 'a' + i % 26);
        print_tid();
        start.arrive_and_wait();
        raise_panic(message);
      });
    }
    for (auto &thread : threads) thread.join();
  }
  if (mode == "segv") {
    runtime::install_fault_report();
    int *volatile nowhere = nullptr; // hidden from the optimiser, which would otherwise drop the write
    write_through(nowhere);
  }
  if (mode == "stack-overflow") {
    runtime::install_fault_report();
    return static_cast<int>(recurse(0));
  }
  std::fprintf(stderr, "usage: panic_helper panic MESSAGE | nested | threads N | segv | stack-overflow\n");
  return 2;
}
