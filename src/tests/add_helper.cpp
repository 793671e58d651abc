// Calls `add` the way a test asks, for the cases that end the process:
//   sum A B             prints add(A, B)
//   thread A B          the same from a second thread, printing that thread's id first
//   abort-handler A B   the same with a SIGABRT handler that returns (it prints "handler ran")
#include <brelk.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

void print_sum(const char *a, const char *b) {
  std::printf("%d\n", add(static_cast<std::int32_t>(std::strtol(a, nullptr, 10)),
                          static_cast<std::int32_t>(std::strtol(b, nullptr, 10))));
  std::fflush(stdout);
}

void handler_that_returns(int) {
  static constexpr char text[] = "handler ran\n";
  (void)!::write(STDOUT_FILENO, text, sizeof text - 1);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  std::string_view mode = argv[1];
  if (mode == "sum") print_sum(argv[2], argv[3]);
  else if (mode == "thread") {
    std::thread([&] {
      std::printf("%d\n", static_cast<int>(::gettid()));
      std::fflush(stdout);
      print_sum(argv[2], argv[3]);
    }).join();
  } else if (mode == "abort-handler") {
    struct sigaction action{};
    action.sa_handler = handler_that_returns;
    ::sigaction(SIGABRT, &action, nullptr);
    print_sum(argv[2], argv[3]);
  } else return 2;
  return 0;
}
