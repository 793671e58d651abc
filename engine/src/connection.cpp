/*
 * Passes each event to the transport or exchange, then lets settle check whether the socket has
 * closed. settle gives a closed connection back to its loop, so it has to come last.
 */
#include "connection.hpp"

#include "event_loop.hpp"

namespace engine {

void Connection::open(FileDescriptor socket, EventLoop &loop, const Listener &listener,
                      std::string_view peer) noexcept {
  loop_ = &loop;
  transport_.open(std::move(socket));
  exchange_.start(loop, listener, peer);
}

void Connection::on_events(std::uint32_t events) noexcept {
  if (!transport_.is_open()) return;
  // The transport handles readiness first, so the exchange resumes on its updated state.
  transport_.on_events(events);
  exchange_.resume();
  settle();
}

void Connection::on_tick(Clock::time_point now) noexcept {
  if (!transport_.is_open()) return;
  exchange_.on_tick(now);
  settle();
}

void Connection::on_stop() noexcept {
  if (!transport_.is_open()) return;
  exchange_.on_stop();
  settle();
}

void Connection::reject_over_capacity() noexcept {
  exchange_.reject(503);
  settle();
}

void Connection::settle() noexcept {
  if (transport_.is_open()) return;
  exchange_.on_closed();
  loop_->release(*this);
}

} // namespace engine
