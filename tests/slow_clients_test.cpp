// Clients that hold connections without finishing a request: silent ones and ones that
// trickle a head one byte a second. Others are served meanwhile, and the idle time-out
// (5 s, swept once a second) closes them all.
#include "running_brelk.hpp"

#include <testkit/http_client.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int connect_blocking() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(hostile::port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct SlowClient {
  int fd = -1;
  bool trickles = false;
  std::size_t sent = 0;   // bytes of the head sent so far
  std::string received;   // what the server wrote before it closed
  Clock::time_point since{}; // the time-out runs from the connection, or from the first byte
  std::optional<Clock::time_point> closed_at;
};

TEST(SlowClients, DoNotHoldUpOthersAndAreClosedByTheTimeOut) {
  hostile::raise_open_file_limit();
  hostile::RunningBrelk server;
  ASSERT_TRUE(server.start());

  constexpr int silent = 1000, trickling = 200;
  const std::string head = "GET /home HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<SlowClient> clients(silent + trickling);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].since = Clock::now();
    clients[i].fd = connect_blocking();
    ASSERT_GE(clients[i].fd, 0) << "connection " << i;
    clients[i].trickles = i >= silent;
  }
  const auto began = Clock::now();

  // Meanwhile a normal client is served, again and again, without waiting on them.
  std::atomic<bool> watching = true;
  std::atomic<int> served = 0, failed = 0;
  Clock::duration slowest{};
  std::thread normal([&] {
    while (watching) {
      const auto asked = Clock::now();
      auto answer = testkit::get(hostile::port, "/home");
      const auto took = Clock::now() - asked;
      if (answer && answer->body == "HOME!!!") ++served;
      else ++failed;
      slowest = std::max(slowest, took);
      std::this_thread::sleep_for(100ms);
    }
  });

  // One byte a second to each trickler; every close is noted when it happens.
  std::vector<pollfd> polled(clients.size());
  auto next_byte_at = began;
  std::size_t open = clients.size();
  while (open > 0 && Clock::now() - began < 12s) {
    if (Clock::now() >= next_byte_at) {
      for (auto &client : clients)
        if (client.trickles && !client.closed_at && client.sent < head.size() &&
            ::send(client.fd, head.data() + client.sent, 1, MSG_NOSIGNAL) == 1) {
          if (client.sent == 0) client.since = Clock::now();
          ++client.sent;
        }
      next_byte_at += 1s;
    }
    for (std::size_t i = 0; i < clients.size(); ++i)
      polled[i] = {clients[i].closed_at ? -1 : clients[i].fd, POLLIN, 0};
    ::poll(polled.data(), polled.size(), 50);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char bytes[4096];
      const ssize_t n = ::recv(clients[i].fd, bytes, sizeof bytes, 0);
      if (n > 0) {
        clients[i].received.append(bytes, static_cast<std::size_t>(n));
        continue;
      }
      clients[i].closed_at = Clock::now();
      --open;
    }
  }
  watching = false;
  normal.join();

  EXPECT_GT(served, 20);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest, 1s) << "a normal request waited on the slow clients";

  EXPECT_EQ(open, 0u) << "connections still open after 12 s";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const SlowClient &client = clients[i];
    SCOPED_TRACE(client.trickles ? "trickling client" : "silent client");
    ASSERT_TRUE(client.closed_at) << "connection " << i;
    // Five seconds, and the once-a-second sweep may come up to a second after that.
    const auto held = *client.closed_at - client.since;
    EXPECT_GE(held, 4900ms) << "connection " << i << " closed early";
    EXPECT_LE(held, 7000ms) << "connection " << i;
    if (client.trickles) {
      EXPECT_LT(client.sent, head.size());
      EXPECT_EQ(client.received.rfind("HTTP/1.1 408 ", 0), 0u) << client.received;
    } else {
      EXPECT_EQ(client.received, "") << "an idle connection closes without an answer";
    }
    ::close(client.fd);
  }
  auto status = server.terminate();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string err = server.process().stderr_text();
  EXPECT_FALSE(hostile::has_sanitizer_report(err));
  // Each 408 came before a whole request line: its log line says so with "-".
  std::size_t early_timeouts = 0;
  for (std::size_t at = err.find("\"- - -\" 408 15b "); at != std::string::npos; at = err.find("\"- - -\" 408 15b ", at + 1))
    ++early_timeouts;
  EXPECT_EQ(early_timeouts, static_cast<std::size_t>(trickling));
}

} // namespace
