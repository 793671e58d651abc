// fio_start takes SIGINT, SIGTERM, SIGUSR1 and SIGPIPE over only while it runs.
#include "http.h"

#include <gtest/gtest.h>
#include <testkit/http_client.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

void on_request(http_s *) {}

// A null new action makes sigaction only report the current one, so probing leaves the signal
// unchanged.
bool has_default_action(int signo) {
  struct sigaction current{};
  ::sigaction(signo, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(Signals, TakenOnlyWhileFioStartRunsAndGivenBack) {
  const int signals[] = {SIGINT, SIGTERM, SIGUSR1, SIGPIPE};
  // A signal already ignored on entry, say SIGPIPE, would count as taken before fio_start ran, so
  // the test stops here.
  for (int signo : signals) ASSERT_TRUE(has_default_action(signo)) << signo;

  http_settings_s settings{};
  settings.on_request = on_request;
  const std::uint16_t port = testkit::free_port();
  ASSERT_GE(http_listen(std::to_string(port).c_str(), "127.0.0.1", settings), 0);

  std::atomic<bool> all_taken{false};
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      bool taken = true;
      for (int signo : signals) taken = taken && !has_default_action(signo);
      if (taken && testkit::get(port, "/")) {
        all_taken = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached after success and after the two-second deadline alike, so a failure shows in
    // all_taken while fio_start is still told to stop.
    fio_stop();
  });
  fio_start({1, 1});
  // The thread uses this function's locals by reference, so it must end before they do.
  stopper.join();
  EXPECT_TRUE(all_taken);
  for (int signo : signals) EXPECT_TRUE(has_default_action(signo)) << signo;
}

} // namespace
