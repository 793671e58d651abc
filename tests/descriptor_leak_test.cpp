// Connections closed by the client in every way it can close one leave no descriptor behind
// in the server: after many of them, its /proc/PID/fd count is back to the idle value.
#include "running_brelk.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t big_file_size = 8u << 20;

// A raw client socket; the test decides how it ends.
class Client {
public:
  Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(hostile::port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  /// Reads until `count` bytes came, the server closed, or the time ran out.
  std::size_t receive(std::size_t count, std::chrono::milliseconds limit = 2000ms) {
    const auto deadline = Clock::now() + limit;
    std::size_t got = 0;
    char bytes[16384];
    while (got < count && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, bytes, std::min(sizeof bytes, count - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  void shut_writing() { ::shutdown(fd_, SHUT_WR); }
  /// The close sends a reset instead of a FIN.
  void reset_on_close() {
    linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

private:
  int fd_;
  bool connected_ = false;
};

const std::string get_home = "GET /home HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string get_big = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string large_upload_head = "POST /home HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n";
const std::string large_upload_part(100000, 'b'); // past 64 KiB: the body is in a temporary file

// Every way one connection can end from the client's side.
using Ending = void (*)(Client &);
const Ending endings[] = {
    [](Client &) {},                                                          // nothing sent
    [](Client &c) { c.send(get_big); c.receive(100000); },                    // mid-answer
    [](Client &c) { c.send(get_big); },                                       // answer never read
    [](Client &c) { c.send(get_home); c.receive(1); },                        // answer begun
    [](Client &c) { c.send(get_home + get_home + get_big); },                 // pipelined, unread
    // Mid-body, after the interim answer.
    [](Client &c) { c.send("POST /home HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"); c.receive(25); },
    [](Client &c) { c.send("GET /home HTTP/1.1\r\n\r\n"); c.receive(1); },    // after a 400
    // Closed with the last bytes of an unfinished request.
    [](Client &c) { c.send("GET /ho"); },
    [](Client &c) { c.send("GET /home HTTP/1.1\r\nHost: x\r\n"); },
    [](Client &c) { c.send("POST /home HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"); },
    [](Client &c) { c.send(large_upload_head + large_upload_part); },
    [](Client &c) { c.send("POST /home HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"); },
    // Half-closed after a whole request: the answer comes, then the server closes.
    [](Client &c) { c.send(get_home); c.shut_writing(); c.receive(1 << 20); },
    // Resets.
    [](Client &c) { c.reset_on_close(); },
    [](Client &c) { c.send("GET /home HTTP/1.1\r\nHost"); c.reset_on_close(); },
    [](Client &c) { c.send(large_upload_head + large_upload_part); c.reset_on_close(); },
    [](Client &c) { c.send(get_big); c.receive(100000); c.reset_on_close(); },
    [](Client &c) { c.send(get_home); c.receive(1); c.reset_on_close(); },
};

std::size_t connections_to_make() {
  // 100,000 by hand: BRELK_LEAK_TEST_CONNECTIONS=100000.
  if (const char *text = std::getenv("BRELK_LEAK_TEST_CONNECTIONS")) return std::strtoul(text, nullptr, 10);
  return 10000;
}

TEST(DescriptorLeak, EveryWayAClientClosesLeavesTheServerAtItsIdleCount) {
  hostile::RunningBrelk server;
  server.dir().write("src/public/big.bin", std::string(big_file_size, 'f'));
  ASSERT_TRUE(server.start());
  {
    Client warm;
    warm.send(get_home);
    ASSERT_GT(warm.receive(1), 0u);
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t idle = server.open_descriptors();

  const std::size_t total = connections_to_make();
  constexpr std::size_t threads_count = 8;
  std::atomic<std::size_t> next = 0, refused = 0;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < threads_count; ++t)
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < total; i = next++) {
        Client c;
        if (!c.connected()) {
          ++refused;
          continue;
        }
        endings[i % std::size(endings)](c);
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(refused, 0u);

  // Well before the 5 s idle time-out could close anything that was left behind.
  const auto deadline = Clock::now() + 3s;
  while (server.open_descriptors() != idle && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.open_descriptors(), idle) << "after " << total << " connections";
  EXPECT_EQ(server.unnamed_files(), 0u) << "a body's temporary file is still open";

  auto status = server.terminate();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(hostile::has_sanitizer_report(server.process().stderr_text()));
}

} // namespace
