// One client connection: reads requests, runs the road of each one on the loop's thread,
// and writes the answers in order. Owned and pooled by its event loop.
#pragma once

#include "file_answer.hpp"
#include "http.h"
#include "objects.hpp"
#include "request_body.hpp"
#include "request_parser.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

class EventLoop;
struct Listener;

using Clock = std::chrono::steady_clock;

/// The size of a connection's read buffer for a head that fits it; such buffers are pooled
/// by the loop, and a connection holds one only while a request is on its way.
inline constexpr std::size_t initial_input_capacity = 16 * 1024;

class Connection {
public:
  Connection() noexcept;
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  /// Takes over an accepted socket.
  void open(int fd, EventLoop &loop, const Listener &listener, std::string_view peer) noexcept;

  /// Readiness reported by epoll.
  void on_events(std::uint32_t events) noexcept;
  /// The once-a-second sweep: time-outs.
  void on_tick(Clock::time_point now) noexcept;
  /// The loop stops: close unless an answer is still going out.
  void on_stop() noexcept;
  /// Answers 503 and closes: the process has more connections than the listener allows.
  void reject_over_capacity() noexcept;

  bool is_open() const noexcept { return fd_ >= 0; }
  /// Index in the loop's list of open connections.
  std::size_t slot = 0;

  // The answers of the C interface, for the request handed to a callback.
  int send_body(const void *data, std::size_t length) noexcept;
  int send_file(std::string_view prefix, std::optional<std::string_view> encoded) noexcept;
  void finish() noexcept;
  std::optional<std::string_view> header(std::string_view name) noexcept;

  static Connection *of(http_s *h) noexcept {
    return h == nullptr ? nullptr : static_cast<Connection *>(h->private_data.request);
  }

private:
  enum class Phase : unsigned char {
    idle,      // between requests, no byte of the next one yet
    reading,   // a request is arriving
    answered,  // the answer is queued; the next request waits for it to go out
    lingering, // closing: our side is shut, the client's bytes are dropped
  };

  void drive() noexcept;
  bool parse_step() noexcept;
  bool read_more() noexcept;
  bool flush() noexcept;
  /// After a failed write: true to write again at once; otherwise it waits for room or closed.
  bool retry_after_write_error() noexcept;
  void on_head() noexcept;
  void dispatch() noexcept;
  void complete_request() noexcept;
  void reset_request() noexcept;
  void fail(unsigned status) noexcept;
  void queue(std::string_view bytes, bool more_follows) noexcept;
  /// Records the answer for the access log and ends the request's answering.
  void mark_answered(unsigned long status, std::uint64_t length, std::string_view date) noexcept;
  /// Writes what the socket takes now and keeps the rest for later.
  void queue_answer(std::string_view head, std::string_view body) noexcept;
  /// An answer of the engine's own head with `body`, as http_send_body and http_finish give.
  void answer_with_body(std::string_view body) noexcept;
  void start_lingering() noexcept;
  void close_now() noexcept;
  void release_request_resources() noexcept;
  void log_answer() noexcept;
  bool ensure_input_space() noexcept;
  /// Hands a pooled-size read buffer back to the loop while nothing waits in it.
  void return_idle_input() noexcept;

  std::optional<std::string_view> joined_header(std::string_view name, std::string &scratch) noexcept;
  std::size_t count_headers(std::string_view name) const noexcept;
  bool is_head_request() const noexcept { return method_ == "HEAD"; }

  int fd_ = -1;
  EventLoop *loop_ = nullptr;
  const Listener *listener_ = nullptr;
  std::array<char, 108> peer_{};
  std::size_t peer_size_ = 0;

  // Input: the current request's head stays at the front until the request is done.
  std::unique_ptr<char[]> input_;
  std::unique_ptr<char[]> retired_input_; // holds the head while its body needs more room
  std::size_t input_capacity_ = 0;
  std::size_t input_size_ = 0;
  std::size_t parse_pos_ = 0;

  // Output that the socket has not taken yet, then a file range.
  std::vector<char> output_;
  std::size_t output_sent_ = 0;
  FileDescriptor file_;
  off_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;

  Phase phase_ = Phase::idle;
  bool readable_ = true;
  bool writable_ = true;
  bool peer_closed_ = false;
  bool peer_hung_up_ = false; // epoll saw the peer's FIN or reset: read until it shows
  bool close_after_answer_ = false;
  bool stopping_ = false;
  Clock::time_point last_activity_{};
  Clock::time_point request_started_{};
  Clock::time_point head_done_at_{};

  // The request.
  RequestParser parser_;
  bool head_seen_ = false;
  bool keep_alive_ = true;
  bool in_callback_ = false;
  bool answered_ = false;
  std::string_view method_;
  std::string_view path_;
  std::optional<std::string_view> query_;
  std::optional<std::string_view> upgrade_target_;
  RequestBody body_;
  Object method_object_ = Object::text({});
  Object path_object_ = Object::text({});
  Object query_object_ = Object::text({});
  Object body_object_ = Object::body(body_);
  Object headers_object_ = Object::headers({});
  http_s h_{};
  std::array<std::string, 4> joined_{}; // repeated headers of a file request, joined

  // What the access log says once the answer has gone out.
  bool log_pending_ = false;
  unsigned long log_status_ = 0;
  std::uint64_t log_length_ = 0;
  std::array<char, 29> log_date_{};
};

} // namespace engine
