// A raw HTTP/1.1 client for tests: the bytes sent are exactly the test's, and the answer is
// read back as the server wrote it, so header order and spelling can be checked.
#pragma once

#include "testkit/response.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

using namespace std::chrono_literals;

/// One client connection over TCP to 127.0.0.1.
class Connection {
public:
  /// Connects; the test fails (and `ok()` is false) when it cannot.
  explicit Connection(std::uint16_t port);
  Connection(Connection &&other) noexcept;
  Connection &operator=(Connection &&) = delete;
  ~Connection();

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);

  /// Reads one answer. A HEAD answer (`head_only`) has no body whatever its content-length.
  /// No value when the connection closes first or the time runs out.
  std::optional<Response> read_response(bool head_only = false,
                                        std::chrono::milliseconds limit = 5000ms);

  /// True when the server closes the connection (EOF or reset) within the time,
  /// after any bytes still pending were read and dropped.
  bool closed_by_peer(std::chrono::milliseconds limit = 5000ms);

  /// Every byte until the server closes (or the time runs out).
  std::string read_until_close(std::chrono::milliseconds limit = 5000ms);

private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

/// Sends `request` on a fresh connection and reads one answer.
std::optional<Response> round_trip(std::uint16_t port, std::string_view request,
                                 bool head_only = false);

/// A simple "GET path" with Host, on a fresh connection.
std::optional<Response> get(std::uint16_t port, std::string_view path);

/// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

/// True once something accepts connections on the port (polled until the time runs out).
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = 5000ms);

} // namespace testkit
