// A server whose every request overflows the stack of the engine thread serving it, with the
// program's fault report installed: the report must come from that thread's own signal stack.
//
//   stack_overflow_server PORT
#include <http.h>
#include <runtime/signals.hpp>

#include <cstdint>

namespace {

// Deeper than any stack: the recursion ends only at the guard page.
volatile std::uintptr_t bottom = UINTPTR_MAX;

// Each frame keeps a page of its own alive, so the recursion reaches the guard page quickly.
[[gnu::noinline]] std::uintptr_t descend(std::uintptr_t depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  if (depth == bottom) return 0;
  return descend(depth + 1) + static_cast<std::uintptr_t>(page[0]);
}

void on_request(http_s *h) {
  if (descend(0) == 0) http_finish(h);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  runtime::install_fault_report();
  http_settings_s settings{};
  settings.on_request = on_request;
  if (http_listen(argv[1], "127.0.0.1", settings) == -1) return 1;
  fio_start({.threads = 1, .workers = 1});
  return 0;
}
