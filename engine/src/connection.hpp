// One client connection, as its loop owns and pools it: the socket's transport and the HTTP/1
// exchange over it. Readiness, the sweep and the stop reach the exchange through here; a
// connection whose transport has closed goes back to its loop.
#pragma once

#include "event_source.hpp"
#include "http1_exchange.hpp"
#include "transport.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine {

class EventLoop;
struct Listener;

class Connection final : public EventSource {
public:
  Connection() noexcept : EventSource{Kind::connection}, exchange_(transport_) {}
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  /// Takes over an accepted socket.
  void open(FileDescriptor socket, EventLoop &loop, const Listener &listener, std::string_view peer) noexcept;

  /// Readiness reported by epoll.
  void on_events(std::uint32_t events) noexcept;
  /// The once-a-second sweep: time-outs.
  void on_tick(Clock::time_point now) noexcept;
  /// The loop stops: close unless an answer is still going out.
  void on_stop() noexcept;
  /// Answers 503 and closes: the process has more connections than the listener allows.
  void reject_over_capacity() noexcept;

  bool is_open() const noexcept { return transport_.is_open(); }
  int descriptor() const noexcept { return transport_.descriptor(); }
  /// Index in the loop's list of open connections.
  std::size_t slot = 0;

private:
  /// Hands the connection back to its loop once its socket has closed.
  void settle() noexcept;

  EventLoop *loop_ = nullptr;
  Transport transport_;
  Http1Exchange exchange_;
};

} // namespace engine
