// The benchmark's own loopback client.
//
//   client hold PORT PATH N     opens N keep-alive connections, one answered GET on each,
//                               prints "ready N" and holds them until killed
//   client repeat PORT PATH N   sends N GETs one after another on one keep-alive connection,
//                               prints "done N" after the last answer, then closes
//
// Answers are read whole (headers, then Content-Length bytes) so the server is idle when
// the script measures it.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Prints the text of errno, so call it right after the failing call, or set errno first as hold
// does for a connect error.
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "client: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Tracks one answer arriving in pieces; complete once headers and the whole body are in.
struct Answer {
  std::string bytes;
  bool complete() const {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    // The search runs on a lower-cased copy of the head because header names may come in any case;
    // bytes itself stays unchanged.
    std::string lower(bytes, 0, end);
    for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading CRLF ties the match to the start of a line, so a longer name that merely ends in
    // content-length is not taken. The pattern is 17 characters long (2 + 15), and strtoul starts
    // behind it, skips blanks and stops at the first non-digit. Without the header the length
    // stays 0.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    // With the blank line found at 100 and a length of 20, the answer is complete at 124 bytes.
    return bytes.size() >= end + 4 + length;
  }
};

std::string request(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void send_all(int fd, const std::string &data) {
  std::size_t sent = 0;
  // send may accept only part of the data, so each round continues at the first unsent byte. EINTR
  // and EAGAIN mean nothing was taken, and the same piece is tried again.
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fail("send");
    }
    sent += static_cast<std::size_t>(n);
  }
}

int repeat(int port, std::string_view path, long count) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) fail("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = request(path);
  char buffer[65536];
  for (long i = 0; i < count; ++i) {
    send_all(fd, req);
    // A new Answer for each request is enough, as the next request goes out only after the current
    // answer is complete.
    Answer answer;
    while (!answer.complete()) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means the server closed the connection before the answer was whole; i is the number
      // of answers completed before it.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::fprintf(stderr, "client: connection ended after %ld answers\n", i);
        return 1;
      }
      answer.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::printf("done %ld\n", count);
  std::fflush(stdout);
  ::close(fd);
  return 0;
}

// Connects in batches so the listen queue never overflows into slow SYN retries.
int hold(int port, std::string_view path, long count) {
  const sockaddr_in a = loopback(port);
  const std::string req = request(path);
  const int ep = ::epoll_create1(0);
  if (ep < 0) fail("epoll_create1");
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  char buffer[65536];
  // One limit for all batches together, not for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  constexpr long batch = 250;
  for (long first = 0; first < count; first += batch) {
    // With a count of 600 the batches cover 0 to 249, 250 to 499 and 500 to 599.
    const long last = std::min(count, first + batch);
    std::vector<Answer> answers(static_cast<std::size_t>(last - first));
    std::vector<bool> sent(answers.size(), false);
    for (long i = first; i < last; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) fail("socket");
      // A nonblocking connect normally reports EINPROGRESS; its outcome is read later from
      // SO_ERROR.
      if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        fail("connect");
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN;
      // The event carries the position inside the batch. Adding first gives the index in fds, so
      // slot 3 of the batch starting at 250 is fds[253].
      ev.data.u64 = static_cast<uint64_t>(i - first);
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
      fds.push_back(fd);
    }
    long pending = last - first;
    epoll_event events[256];
    while (pending > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "client: timed out with %ld of %ld connections answered\n",
                     first + (last - first - pending), count);
        return 1;
      }
      // Waits at most one second, so the deadline is checked even when no event arrives. A failed
      // wait returns -1 and skips the loop below.
      const int n = ::epoll_wait(ep, events, 256, 1000);
      for (int k = 0; k < n; ++k) {
        const std::size_t slot = events[k].data.u64;
        const int fd = fds[static_cast<std::size_t>(first) + slot];
        if ((events[k].events & EPOLLOUT) && !sent[slot]) {
          // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded,
          // and goes into errno for fail to print.
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error != 0) {
            errno = error;
            fail("connect");
          }
          send_all(fd, req);
          sent[slot] = true;
          epoll_event ev{};
          // Once the request is out, only input matters. The socket would stay writable, and this
          // level-triggered epoll would then wake at once every time.
          ev.events = EPOLLIN;
          ev.data.u64 = slot;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        }
        if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got == 0 || (got < 0 && errno != EAGAIN)) {
            std::fprintf(stderr, "client: a held connection was closed by the server\n");
            return 1;
          }
          if (got > 0) {
            answers[slot].bytes.append(buffer, static_cast<std::size_t>(got));
            if (answers[slot].complete()) {
              // Each connection is counted once, since its descriptor leaves epoll here; the
              // socket itself stays open.
              --pending;
              ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
              answers[slot].bytes = std::string();
            }
          }
        }
      }
    }
  }
  std::printf("ready %ld\n", count);
  std::fflush(stdout);
  // pause returns after a handled signal, so it is repeated.
  for (;;) ::pause();
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: client hold|repeat PORT PATH N\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const int port = std::atoi(argv[2]);
  const long count = std::atol(argv[4]);
  if (mode == "hold") return hold(port, argv[3], count);
  if (mode == "repeat") return repeat(port, argv[3], count);
  std::fprintf(stderr, "client: unknown mode %s\n", argv[1]);
  return 2;
}
