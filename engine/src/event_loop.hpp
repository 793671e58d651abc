// One reactor thread: an epoll instance with the shared listening sockets, a once-a-second
// timer, the stop signal, and the connections this loop accepted.
#pragma once

#include "connection.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace engine {

struct Listener;

class EventLoop {
public:
  /// `stop_fd` becomes readable (and stays so) when the engine is to stop.
  EventLoop(std::span<Listener *const> listeners, int stop_fd) noexcept;
  ~EventLoop();
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  bool ok() const noexcept { return epoll_fd_ >= 0 && timer_fd_ >= 0; }

  /// Serves until the stop signal, then lets answers in progress go out (within a bound)
  /// and closes every connection.
  void run() noexcept;

  /// One round: waits up to `wait_ms` for events (-1: without limit), handles them, and
  /// returns closed connections to the pool. False when the loop cannot wait any more.
  bool run_once(int wait_ms) noexcept;

  /// Serves an accepted, non-blocking socket on this loop; null when it had to be closed.
  Connection *adopt(int fd, const Listener &listener, std::string_view peer) noexcept;

  /// Called by a connection that closed its socket: it returns to the pool after the
  /// current batch of events.
  void release(Connection &connection) noexcept;

  /// A read buffer of `initial_input_capacity` bytes, from the pool when it has one;
  /// null when no memory is left.
  std::unique_ptr<char[]> take_input_buffer() noexcept;
  /// Keeps a buffer from `take_input_buffer` for the next request on this loop.
  void give_input_buffer(std::unique_ptr<char[]> buffer) noexcept;

  /// Connections open in this process, over all loops.
  static std::atomic<std::size_t> open_connections;

private:
  void accept_from(Listener &listener) noexcept;
  void on_tick() noexcept;
  void begin_stop() noexcept;
  void recycle_released() noexcept;
  Connection *take_connection() noexcept;

  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  int stop_fd_ = -1;
  std::vector<Listener *> listeners_;
  std::vector<Connection *> open_;
  std::vector<Connection *> released_;
  std::vector<std::unique_ptr<Connection>> owned_;
  std::vector<Connection *> pool_;
  // Idle connections hold no read buffer: memory follows the requests in progress.
  std::vector<std::unique_ptr<char[]>> spare_inputs_;
  bool stopping_ = false;
  Clock::time_point stop_deadline_{};
};

} // namespace engine
