/*
 * Speaks HTTP over a plain blocking socket to the loopback address. Received bytes collect in
 * pending_, which fill extends under a deadline and read_response cuts into a head and a body;
 * what is left over stays for the next answer on the same connection. The free functions build on
 * Connection for one-shot requests, or probe ports with bare sockets.
 */
#include "testkit/http_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace testkit {
namespace {

// Returns a connected descriptor that the caller must close, or -1.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off Nagle's algorithm, so small pieces sent one after another leave at once instead of
  // waiting for an acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The sizes are compared first because strncasecmp gets a single length and the views need not end
// in a null byte.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

Connection::Connection(std::uint16_t port) : fd_(connect_loopback(port)) {}

// Leaves -1 in the source, so its destructor does not close the descriptor that moved here.
Connection::Connection(Connection &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what is available into pending_; false on EOF, error or deadline.
bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The remainder is cut to whole milliseconds, so less than one counts as expired. A negative
  // value must not reach poll, which would wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<Response> Connection::read_response(bool head_only,
                                                  std::chrono::milliseconds limit) {
  // One deadline covers head and body together, however many reads they take.
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;

  Response r;
  r.head = pending_.substr(0, end + 4);
  std::string_view head(r.head);
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  size_t sp1 = status_line.find(' ');
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the status is the 3 characters from 9 and
  // the reason starts at 13. Without a second space the status runs to the end of the line and the
  // reason stays empty.
  size_t sp2 = status_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos) return std::nullopt;
  r.version = std::string(status_line.substr(0, sp1));
  r.status = std::atoi(std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)).c_str());
  if (sp2 != std::string_view::npos) r.reason = std::string(status_line.substr(sp2 + 1));
  size_t at = line_end + 2;
  // end is where the last header line stops, and r.head includes the blank line after it, so every
  // search for a line break succeeds. After the last header, at is end + 2 and the loop stops.
  while (at < end) {
    size_t next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    size_t colon = line.find(':');
    // A line without a colon is kept whole as a name with an empty value.
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    at = next + 2;
  }
  pending_.erase(0, end + 4);

  bool no_body = head_only || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
  if (!no_body) {
    if (auto length = r.header("content-length")) {
      size_t want = std::stoull(*length);
      // Only the announced number of bytes is taken; any beyond it belong to the next answer and
      // stay in pending_.
      while (pending_.size() < want)
        if (!fill(deadline)) return std::nullopt;
      r.body = pending_.substr(0, want);
      pending_.erase(0, want);
    } else {
      // Without a length the body is whatever arrives until the server closes or the time runs
      // out. A chunked body would keep its chunk framing.
      while (fill(deadline)) {}
      r.body = std::move(pending_);
      pending_.clear();
    }
  }
  return r;
}

bool Connection::closed_by_peer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset counts as closed too: a server that closes with unread input may send one instead of
    // a normal end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

std::string Connection::read_until_close(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) {}
  return std::exchange(pending_, std::string());
}

std::optional<Response> round_trip(std::uint16_t port, std::string_view request, bool head_only) {
  Connection c(port);
  if (!c.ok() || !c.send(request)) return std::nullopt;
  return c.read_response(head_only);
}

std::optional<Response> get(std::uint16_t port, std::string_view path) {
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  return round_trip(port, request);
}

// The zeroed address asks for port 0, for which the kernel picks a free port; getsockname reads
// back which one. The socket is closed again, so the port is not reserved for the caller.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The deadline is checked after the attempt, so even a limit of zero tries once. Each success is a
// real connection, which the server sees open and close without a request.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace testkit
