/*
 * Speaks HTTP/1.1 to a server on the loopback address over blocking sockets. A connection sends
 * raw request bytes and gathers what arrives in pending_, from which take_response cuts one answer
 * at a time, so the start of a following pipelined answer stays there for the next read. Each read
 * fixes its deadline once and polls for the time that is left, so a slow trickle of bytes can't
 * stretch the limit.
 */
#include "testkit/http_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <utility>

namespace testkit {
namespace {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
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
  // Without this, Nagle's algorithm could hold back a small send while earlier bytes are still
  // unacknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

} // namespace

Connection::Connection(std::uint16_t port) : fd_(connect_loopback(port)) {}

// The -1 left in the source keeps its destructor from closing a descriptor that now belongs to the
// new object.
Connection::Connection(Connection &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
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
  // The cast drops fractions, so 0.9 ms left counts as expired. The check also keeps a negative
  // time-out, which poll treats as endless, from getting through.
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
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tried before waiting, because an earlier read may already have brought this whole answer.
    if (auto r = take_response(pending_, head_only, false)) return r;
    // An answer without a length ends with the connection, or with the time.
    if (!fill(deadline)) return take_response(pending_, head_only, true);
  }
}

// Drains and discards incoming bytes until end of stream or a reset. They don't go into pending_,
// so a later read_response can't see them.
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

// The port in addr stays 0, so bind lets the kernel choose one and getsockname reads it back. The
// number isn't reserved once the socket is closed.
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

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Checked after the attempt, so even a limit of zero tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace testkit
