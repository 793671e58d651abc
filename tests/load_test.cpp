// brelk under load: SIGTERM in the middle of it, and many large uploads at once.
#include "running_brelk.hpp"

#include <testkit/http_client.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers going out may finish; nothing waits for the next sweep.
TEST(Load, SigtermDuringLoadEndsTheServerWithin200ms) {
  hostile::RunningBrelk server;
  server.dir().write("src/public/large.bin", std::string(16 << 20, 'x'));
  ASSERT_TRUE(server.start());

  // Downloads that take nothing: their answers are still going out when the signal comes.
  std::vector<testkit::Connection> downloads;
  for (int i = 0; i < 4; ++i) {
    downloads.emplace_back(hostile::port);
    ASSERT_TRUE(downloads.back().send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Keep-alive clients that ask until the server goes; each reconnects after a close.
  constexpr int clients = 8;
  std::atomic<bool> stopped = false;
  std::atomic<long> answered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      while (!stopped) {
        testkit::Connection c(hostile::port);
        if (!c.ok()) return; // nothing listens any more
        const std::string request = t % 2 ? "GET /home HTTP/1.1\r\nHost: x\r\n\r\n"
                                          : "GET /index HTTP/1.1\r\nHost: x\r\n\r\n";
        while (!stopped && c.send(request) && c.read_response(false, 2000ms)) ++answered;
      }
    });

  // Under load: enough answers have gone out that requests are in flight all the time.
  const auto deadline = Clock::now() + 10s;
  while (answered < 2000 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(answered, 2000);

  const auto signalled = Clock::now();
  auto status = server.terminate(3000ms);
  const auto took = Clock::now() - signalled;
  stopped = true;
  for (auto &thread : threads) thread.join();

  ASSERT_TRUE(status) << "still running 3 s after SIGTERM";
  EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string err = server.process().stderr_text();
  EXPECT_FALSE(hostile::has_sanitizer_report(err)) << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
}

// Bodies past 64 KiB go to temporary files, so uploads cost the server little memory, and
// every temporary file is gone once its request is done.
TEST(Load, ConcurrentLargeUploadsKeepMemoryLowAndLeaveNoFileBehind) {
  hostile::RunningBrelk server;
  ASSERT_TRUE(server.start());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(testkit::get(hostile::port, "/home"));
  std::this_thread::sleep_for(200ms);
  const std::size_t idle_kib = server.resident_kib();
  const std::size_t idle_descriptors = server.open_descriptors();
  ASSERT_GT(idle_kib, 0u);

  constexpr int uploads = 20;
  constexpr std::size_t body_size = 40u << 20;
  const std::string slice(1u << 20, 'u');
  std::atomic<int> accepted = 0;
  std::atomic<bool> done = false;
  std::size_t peak_kib = idle_kib, peak_temporary_files = 0;
  std::thread monitor([&] {
    while (!done) {
      peak_kib = std::max(peak_kib, server.resident_kib());
      peak_temporary_files = std::max(peak_temporary_files, server.unnamed_files());
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::thread> threads;
  for (int u = 0; u < uploads; ++u)
    threads.emplace_back([&] {
      testkit::Connection c(hostile::port);
      bool sent = c.send("POST /home HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n");
      for (std::size_t at = 0; sent && at < body_size; at += slice.size()) sent = c.send(slice);
      auto answer = sent ? c.read_response(false, 30000ms) : std::nullopt;
      if (answer && answer->status == 200 && answer->body == "HOME!!!") ++accepted;
    });
  for (auto &thread : threads) thread.join();
  done = true;
  monitor.join();

  EXPECT_EQ(accepted, uploads);
  EXPECT_GT(peak_temporary_files, 0u) << "bodies were not seen in temporary files";
  EXPECT_LT(peak_kib, idle_kib + 64 * 1024) << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";

  // Every temporary file closed once its request was done.
  const auto deadline = Clock::now() + 2s;
  while (server.open_descriptors() != idle_descriptors && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.open_descriptors(), idle_descriptors);
  EXPECT_EQ(server.unnamed_files(), 0u);

  auto status = server.terminate();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(hostile::has_sanitizer_report(server.process().stderr_text()));
}

} // namespace
