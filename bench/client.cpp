// The benchmark's own loopback client.
//
//   client hold PORT PATH N     opens N keep-alive connections, one answered GET on each,
//                               prints "ready N" and holds them until killed
//   client repeat PORT PATH N   sends N GETs one after another on one keep-alive connection,
//                               prints "done N" after the last answer, then closes
//   client load PORT PATH N CONNECTIONS DEPTH
//                               N GETs in all over CONNECTIONS keep-alive connections (two
//                               threads), DEPTH at a time on each (pipelined when over 1);
//                               prints "answered N bad B seconds S" once all are answered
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
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Prints errno as it stands at that moment, so the call must follow the failing one directly; a
// caller that got its error from SO_ERROR stores it in errno first. It ends the whole process,
// even when one load thread calls it.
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
  // Searches everything received so far, so it can be asked again after each read. An answer
  // without Content-Length counts as having no body. With the blank line found at 60 and a length
  // of 5, the answer is complete from 69 bytes on.
  bool complete() const {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    std::string lower(bytes, 0, end);
    for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading CRLF ties the match to the start of a header line; together with the name and
    // colon it makes the 17 characters skipped before the number.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    return bytes.size() >= end + 4 + length;
  }
};

// Sends no Connection header: HTTP/1.1 keeps the connection open by default, which the callers
// depend on.
std::string request(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Returns only once the socket has taken every byte; a short send resumes where it stopped. EAGAIN
// is retried at once, so on a non-blocking socket this loops here rather than going back to epoll.
void send_all(int fd, const std::string &data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a send on a closed connection fail with EPIPE, which is reported, instead
    // of raising SIGPIPE, which would end the process without a message.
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
  // Without TCP_NODELAY the kernel may hold back a small request until earlier data is
  // acknowledged, which would add to the time measured.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = request(path);
  char buffer[65536];
  for (long i = 0; i < count; ++i) {
    send_all(fd, req);
    // One request is out at a time, so the bytes read belong to this answer and nothing carries
    // over to the next round.
    Answer answer;
    while (!answer.complete()) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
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
  // One deadline covers all batches together, not each of them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  constexpr long batch = 250;
  for (long first = 0; first < count; first += batch) {
    const long last = std::min(count, first + batch);
    std::vector<Answer> answers(static_cast<std::size_t>(last - first));
    std::vector<bool> sent(answers.size(), false);
    for (long i = first; i < last; ++i) {
      // Non-blocking sockets let a whole batch connect at the same time. EINPROGRESS is then the
      // usual result, and the outcome shows up later as writability.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) fail("socket");
      if (::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        fail("connect");
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLIN;
      // Events carry the place within the batch. Since descriptors are appended in order, slot 7
      // of the batch that starts at 250 is fds[257].
      ev.data.u64 = static_cast<uint64_t>(i - first);
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
      fds.push_back(fd);
    }
    long pending = last - first;
    epoll_event events[256];
    while (pending > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        // Earlier batches are complete by now, so with first at 250, a full batch and 10 still
        // pending, this reports 490 answered.
        std::fprintf(stderr, "client: timed out with %ld of %ld connections answered\n",
                     first + (last - first - pending), count);
        return 1;
      }
      const int n = ::epoll_wait(ep, events, 256, 1000);
      for (int k = 0; k < n; ++k) {
        const std::size_t slot = events[k].data.u64;
        const int fd = fds[static_cast<std::size_t>(first) + slot];
        if ((events[k].events & EPOLLOUT) && !sent[slot]) {
          // Writability only says that the connection attempt has ended; SO_ERROR tells whether it
          // succeeded.
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error != 0) {
            errno = error;
            fail("connect");
          }
          send_all(fd, req);
          sent[slot] = true;
          // An idle socket is nearly always writable, so leaving EPOLLOUT on would make epoll_wait
          // return at once again and again while the answer is awaited.
          epoll_event ev{};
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
              // An answered connection leaves the epoll set but its descriptor stays open, so
              // later batches get events for their own slots only.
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
  // pause returns after a handled signal, hence the loop. The descriptors are left open on
  // purpose: the process holds the connections until it ends.
  for (;;) ::pause();
}

// One connection of a bounded load: a quota of requests, sent DEPTH at a time, each batch
// once the one before is answered whole.
struct Loaded {
  int fd = -1;
  long quota = 0;
  long sent = 0;
  long answered = 0;
  long bad = 0;
  long waiting = 0; // answers owed for the batch in flight
  bool connected = false;
  std::string in;
  std::size_t at = 0; // start of the first answer not yet taken from `in`

  // Takes every whole answer from `in`; counts those whose status is not 2xx.
  void take() {
    // Each round takes one answer, as pipelined answers can arrive in a single read. With heads of
    // 56 bytes and bodies of 5, the first answer starts at 0 and the second at 65.
    for (;;) {
      const auto end = in.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      std::size_t length = 0;
      // The first CRLF ends the status line, so the scan starts at the first header and stops at
      // the blank line; a body that contains header-like text is not looked at.
      for (std::size_t line = in.find("\r\n", at); line != std::string::npos && line < end;
           line = in.find("\r\n", line + 2)) {
        static constexpr std::string_view name = "content-length:";
        // A line found before `end` leaves at least its own two bytes, so the subtraction cannot
        // wrap. Lines too short to hold the name are passed over.
        if (end - line - 2 < name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k)
          same = std::tolower(static_cast<unsigned char>(in[line + 2 + k])) == name[k];
        if (same) length = std::strtoul(in.c_str() + line + 2 + name.size(), nullptr, 10);
      }
      // The body is not all here yet. `at` stays put, so the same head is parsed again after the
      // next read.
      if (in.size() < end + 4 + length) break;
      // A bad answer is still counted as answered, so `bad` is a part of `answered` and not an
      // addition to it.
      if (in.compare(at, 9, "HTTP/1.1 ") != 0 || in[at + 9] != '2') ++bad;
      at = end + 4 + length;
      ++answered;
      --waiting;
    }
    // The buffer is emptied only when nothing is left over; otherwise the start of an unfinished
    // answer would be lost.
    if (at == in.size()) {
      in.clear();
      at = 0;
    }
  }
};

// Result of one load thread. Only that thread writes it, and load reads it after the join, so it
// needs no lock.
struct LoadShare {
  long answered = 0;
  long bad = 0;
  std::string failure;
};

void load_share(int port, const std::string &req, long total, long connections, long depth,
                LoadShare &share) {
  const sockaddr_in a = loopback(port);
  const int ep = ::epoll_create1(0);
  if (ep < 0) fail("epoll_create1");
  std::vector<Loaded> conns(static_cast<std::size_t>(connections));
  // Connections that still have requests to send or answers to receive; the event loop ends when
  // it reaches zero.
  long open = 0;
  for (long i = 0; i < connections; ++i) {
    Loaded &c = conns[static_cast<std::size_t>(i)];
    // Splits the total so that quotas differ by at most one: 10 requests over 4 connections give
    // 3, 3, 2 and 2. A connection with no quota is never opened and keeps the descriptor -1.
    c.quota = total / connections + (i < total % connections ? 1 : 0);
    if (c.quota == 0) continue;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) fail("socket");
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c.fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      fail("connect");
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(i);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail("epoll_ctl");
    ++open;
  }
  std::string batch;
  // Must be called only when nothing is owed on the connection, because `waiting` is set and not
  // added to. A quota of 10 at depth 4 goes out as 4, 4 and 2.
  auto send_batch = [&](Loaded &c) {
    const long n = std::min(depth, c.quota - c.sent);
    batch.clear();
    for (long k = 0; k < n; ++k) batch += req;
    send_all(c.fd, batch);
    c.sent += n;
    c.waiting = n;
  };
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  epoll_event events[256];
  while (open > 0) {
    // The one-second limit on epoll_wait brings control back here even when no socket has news.
    // Sockets still open after a time-out are closed below.
    if (std::chrono::steady_clock::now() > deadline) {
      share.failure = "timed out";
      break;
    }
    const int n = ::epoll_wait(ep, events, 256, 1000);
    for (int k = 0; k < n; ++k) {
      Loaded &c = conns[events[k].data.u64];
      if (c.fd < 0) continue;
      if (!c.connected && (events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
          errno = error;
          fail("connect");
        }
        c.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[k].data.u64;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        send_batch(c);
        continue;
      }
      if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        // The rest of this connection's quota is given up while the others carry on, so the
        // answered total falls short and load returns 1.
        share.failure = "a connection was closed by the server";
        ::close(c.fd);
        c.fd = -1;
        --open;
        continue;
      }
      c.in.append(buffer, static_cast<std::size_t>(got));
      c.take();
      // The next batch waits for the last answer of this one, which keeps at most `depth` requests
      // in flight on a connection.
      if (c.waiting > 0) continue;
      if (c.sent < c.quota) {
        send_batch(c);
      } else {
        ::close(c.fd);
        c.fd = -1;
        --open;
      }
    }
  }
  for (const Loaded &c : conns) {
    share.answered += c.answered;
    share.bad += c.bad;
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep);
}

int load(int port, std::string_view path, long total, long connections, long depth) {
  if (total < 1 || connections < 1 || depth < 1) {
    std::fprintf(stderr, "client: load needs N, CONNECTIONS and DEPTH of at least 1\n");
    return 2;
  }
  const std::string req = request(path);
  constexpr long threads = 2;
  LoadShare shares[threads];
  std::vector<std::thread> running;
  // The measured time includes starting the threads and opening the connections, not just the
  // exchange of requests.
  const auto start = std::chrono::steady_clock::now();
  for (long t = 0; t < threads; ++t) {
    // Requests and connections split evenly, the first threads taking what is left over.
    const long c = connections / threads + (t < connections % threads ? 1 : 0);
    const long n = total / threads + (t < total % threads ? 1 : 0);
    if (c == 0 || n == 0) continue;
    // std::thread copies its arguments, so references have to be wrapped. Both targets outlive the
    // threads, which are joined before this function returns.
    running.emplace_back(load_share, port, std::cref(req), n, c, depth, std::ref(shares[t]));
  }
  for (auto &t : running) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long answered = 0, bad = 0;
  for (const LoadShare &s : shares) {
    answered += s.answered;
    bad += s.bad;
    if (!s.failure.empty()) std::fprintf(stderr, "client: %s\n", s.failure.c_str());
  }
  std::printf("answered %ld bad %ld seconds %.3f\n", answered, bad, seconds);
  std::fflush(stdout);
  // The exit status reflects missing answers only; answers with a bad status show up in the
  // printed line.
  return answered == total ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // Only load takes seven arguments. Exit status 2 is kept for wrong usage, 1 for a run that
  // failed.
  if (mode == "load" && argc == 7)
    return load(std::atoi(argv[2]), argv[3], std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
  if (argc != 5) {
    std::fprintf(stderr, "usage: client hold|repeat PORT PATH N, client load PORT PATH N CONNECTIONS DEPTH\n");
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const long count = std::atol(argv[4]);
  if (mode == "hold") return hold(port, argv[3], count);
  if (mode == "repeat") return repeat(port, argv[3], count);
  std::fprintf(stderr, "client: unknown mode %s\n", argv[1]);
  return 2;
}
