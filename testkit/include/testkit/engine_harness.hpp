// The engine in the test's own thread: one event loop serving the server ends of socket pairs,
// with a clock the test moves. A test drives connections, time-outs and the access log with no
// port, no child process and no waiting on the real clock.
//
//   testkit::EngineHarness engine({.on_request = routes, .timeout = 5s});
//   auto client = engine.connect();
//   client.send("GET /body HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto answer = client.read_response();
//   engine.advance(5s);                  // five seconds pass, with their sweeps
//   EXPECT_TRUE(client.closed());
//
// Nothing runs behind the test's back. Each call runs the loop's rounds until what it waits for
// has happened or the loop has settled: rounds go by in which nothing changes that a client or
// the log could see. A call that comes back without what it waited for means that the engine
// would not do it without more input or more time; no call waits on the real clock.
//
// The clock is the steady clock moved on by all that `advance` added: the engine measures an
// answer's milliseconds for the log on the steady clock itself, so time still runs, and only
// `advance` makes it jump. The once-a-second sweep runs at each whole second that `advance`
// passes, as the loop's timer would run it.
#pragma once

#include "testkit/response.hpp"

#include <http.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

using namespace std::chrono_literals;

/// The harness's one listener. Zero or empty: the engine's default, as for http_listen.
struct EngineSettings {
  void (*on_request)(http_s *h) = nullptr; // null: every request gets the empty answer
  void (*on_upgrade)(http_s *h, char *protocol, std::size_t length) = nullptr;
  void *udata = nullptr;
  std::string public_folder{};
  std::chrono::seconds timeout{0};
  std::size_t max_header_size = 0;
  std::size_t max_body_size = 0;
  std::size_t max_clients = 0;
  /// The access log. While it is on, the harness holds standard error (see `log`).
  bool log = true;
};

class EngineHarness;

/// The client end of a socket pair whose server end the harness's loop serves. A client takes
/// whatever the server sends as it comes, unless told to stop reading. It must not outlive its
/// harness; if it does, its calls fail.
class EngineClient {
public:
  EngineClient(EngineClient &&other) noexcept;
  EngineClient &operator=(EngineClient &&) = delete;
  ~EngineClient(); // hangs up; the loop sees it at its next round

  /// Sends every byte, running rounds while the socket is full, then until the loop settles.
  /// False when the server stopped taking bytes or closed first.
  bool send(std::string_view bytes);
  /// Ends the client's sending (its FIN), then runs rounds until the loop settles.
  void finish_sending();

  /// Takes nothing more from the socket until the next read: the server's side fills as
  /// behind a slow reader.
  void stop_reading();

  /// One answer, read on as rounds run. A HEAD answer (`head_only`) has no body whatever its
  /// content-length. No value when the connection closes or the loop settles first.
  std::optional<Response> read_response(bool head_only = false);
  /// True when the server has closed its end once the loop settles; what it sent until then
  /// is read and dropped.
  bool closed();
  /// Every byte until the server closes its end or the loop settles.
  std::string read_until_close();

  /// The client's own socket, for what the calls above do not cover.
  int descriptor() const;

private:
  friend class EngineHarness;
  struct End;
  explicit EngineClient(std::unique_ptr<End> end) noexcept;
  std::unique_ptr<End> end_;
};

class EngineHarness {
public:
  /// Aborts the test run when the loop cannot be made.
  explicit EngineHarness(EngineSettings settings = {});
  ~EngineHarness();
  EngineHarness(const EngineHarness &) = delete;
  EngineHarness &operator=(const EngineHarness &) = delete;

  /// A new client: the loop adopts the other end of its socket pair as a connection from
  /// `peer`, which is what the access log names.
  EngineClient connect(std::string_view peer = "127.0.0.1");

  /// Moves the clock on by `duration`, running the sweep at each whole second it passes, and
  /// rounds until the loop settles after each.
  void advance(std::chrono::milliseconds duration);
  /// How far `advance` has moved the clock so far.
  std::chrono::milliseconds elapsed() const;

  /// Runs rounds until the loop settles.
  void settle();

  /// What the engine wrote to standard error while the harness lived: the access log.
  /// Empty when the log is off, in which case standard error is left alone.
  std::string log() const;

  /// Connections the loop serves.
  std::size_t connections() const;

private:
  friend class EngineClient;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

} // namespace testkit
