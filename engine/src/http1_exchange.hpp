// The HTTP/1 exchange of one connection: it reads requests from the transport, checks each
// head, runs the road of each request on the loop's thread (public folder, callbacks), and
// hands the answers to the transport in order, each followed by its access-log line.
//
// The road of a connection, one step calling for the next:
//
//   do_read -> do_parse -> on_head -> (the body: do_parse) -> dispatch -> on_answered
//     on_answered -> do_parse   while the next pipelined request is already here: its answer
//                               joins the previous ones in the transport's output
//     on_answered -> do_write -> on_written -> do_parse / do_read, or the end (lingering)
//
// A step that must wait for the socket returns `wait`; readiness resumes at the same place,
// which the phase and the transport's output tell.
#pragma once

#include "file_answer.hpp"
#include "head_check.hpp"
#include "http.h"
#include "limits.hpp"
#include "objects.hpp"
#include "request_body.hpp"
#include "request_parser.hpp"
#include "transport.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

class EventLoop;
struct Listener;

using Clock = std::chrono::steady_clock;

class Http1Exchange {
public:
  explicit Http1Exchange(Transport &transport) noexcept;
  Http1Exchange(const Http1Exchange &) = delete;
  Http1Exchange &operator=(const Http1Exchange &) = delete;

  /// Starts on a freshly opened transport.
  void start(EventLoop &loop, const Listener &listener, std::string_view peer) noexcept;
  /// Goes on from wherever the connection stands, after readiness.
  void resume() noexcept;
  /// The once-a-second sweep: time-outs.
  void on_tick(Clock::time_point now) noexcept;
  /// The loop stops: answers going out may finish, everything else ends now.
  void on_stop() noexcept;
  /// Answers `status` with the engine's error answer and closes: 503 for a connection over
  /// the limit, 408 for a request that did not arrive in time.
  void reject(unsigned status) noexcept;
  /// Lets go of the request's resources once the transport has closed.
  void on_closed() noexcept;

  // The answers of the C interface, for the request handed to a callback.
  int send_body(const void *data, std::size_t length) noexcept;
  int send_file(std::string_view prefix, std::optional<std::string_view> encoded) noexcept;
  void finish() noexcept;
  std::optional<std::string_view> header(std::string_view name) const noexcept;

  static Http1Exchange *of(http_s *h) noexcept {
    return h == nullptr ? nullptr : static_cast<Http1Exchange *>(h->private_data.request);
  }

private:
  /// Where the current request is.
  enum class Phase : unsigned char {
    idle,     // no byte of the next request yet (empty lines aside)
    head,     // the head is arriving
    body,     // the head is accepted, the body is arriving
    dispatch, // the callbacks run and may answer
    answered, // the answer is given; the callbacks may still run
    closing,  // the last answer is queued: the connection ends once it is out
  };
  enum class Step { read, parse, write, wait };

  Step do_read() noexcept;
  Step do_parse() noexcept;
  Step on_head() noexcept;
  Step dispatch() noexcept;
  Step on_answered() noexcept;
  Step do_write() noexcept;
  Step on_written() noexcept;
  /// An error answer of the engine (connection:close, text/plain, the phrase as body).
  Step fail(unsigned status) noexcept;
  /// More input is needed: what was answered goes out first.
  Step need_input() noexcept;

  /// Queues an answer's head and body; they go out now unless the next pipelined request is
  /// already here, in which case they wait to go out with its answer.
  void give_answer(unsigned long status, std::string_view head, std::string_view body,
                   std::uint64_t logged_length) noexcept;
  void answer_with_body(std::string_view body) noexcept;
  /// The next pipelined request is already here, and the answers waiting for it are few and
  /// small: this answer joins them rather than going out alone.
  bool batching() const noexcept;
  /// Hands what is queued to the socket; the log lines of the answers that left follow.
  void send_now() noexcept;
  /// Formats the answer's access-log line; it is written once the answer is out.
  void log_answer(unsigned long status, std::uint64_t length) noexcept;
  void write_log_lines() noexcept;
  void end_request() noexcept;
  bool ensure_input_space() noexcept;
  void compact_input() noexcept;
  /// Hands a pooled-size read buffer back to the loop while nothing waits in it.
  void return_idle_input() noexcept;
  bool more_input_waiting() const noexcept { return parse_pos_ < input_size_; }
  bool is_head_request() const noexcept { return parser_ && parser_->method() == "HEAD"; }
  /// A parser from the loop's pool, begun for the next message; false when none is left.
  bool take_parser() noexcept;
  /// Hands the parser back to the loop while no request is on its way.
  void give_back_parser() noexcept;
  std::optional<std::string_view> joined(KnownHeader header, std::string &scratch) const noexcept;
  Clock::time_point now() const noexcept;

  Transport &transport_;
  EventLoop *loop_ = nullptr;
  const Listener *listener_ = nullptr;
  std::array<char, limits::peer_text_capacity> peer_{};
  std::size_t peer_size_ = 0;

  Phase phase_ = Phase::idle;
  bool client_done_ = false; // the client sent its last byte
  bool stopping_ = false;
  Clock::time_point started_{};       // the current request's first byte
  Clock::time_point last_activity_{}; // what the idle, body and answer time-outs count from
  Clock::time_point linger_since_{};

  // Input: the current request's head stays in place until the request is done.
  std::unique_ptr<char[]> input_;
  std::unique_ptr<char[]> retired_input_; // holds the head while its body needs more room
  std::size_t input_capacity_ = 0;
  std::size_t input_size_ = 0;
  std::size_t request_begin_ = 0; // where the current request's bytes begin
  std::size_t parse_pos_ = 0;

  // The request.
  // A request's parser, like its read buffer, is held only while the request is on its way.
  std::unique_ptr<RequestParser> parser_;
  HeadPlan plan_; // an accepted head's; its path is empty until then
  RequestBody body_;
  Object method_object_ = Object::text({});
  Object path_object_ = Object::text({});
  Object query_object_ = Object::text({});
  Object body_object_ = Object::body(body_);
  Object headers_object_ = Object::headers({});
  http_s h_{};
  std::array<std::string, 7> joined_{}; // repeated headers of a file request, joined

  // Access-log lines of answers that have not gone out yet, and how many answers wait.
  std::string log_lines_;
  std::size_t answers_waiting_ = 0;
};

} // namespace engine
