// One reactor thread: an epoll instance with the shared listening sockets, a once-a-second
// timer, the stop signal, the watch of its file cache, and the connections this loop serves.
//
// The loops of a process share out new connections: whichever loop accepts one hands it to
// the loop that serves the fewest, itself included, so the load stays even however the
// kernel wakes them. When the process runs out of descriptors, a loop answers the
// connections it cannot take with 503 from a descriptor it holds in reserve, and stops
// watching the listener until a descriptor frees, so it never spins.
#pragma once

#include "connection.hpp"
#include "descriptor.hpp"
#include "event_source.hpp"
#include "file_cache.hpp"
#include "limits.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <vector>

namespace engine {

struct Listener;

/// Where a loop reads the time: the steady clock, or a clock a test moves by hand.
class TimeSource {
public:
  virtual Clock::time_point now() const noexcept = 0;

protected:
  ~TimeSource() = default;
};

/// The steady clock.
const TimeSource &steady_time() noexcept;

class EventLoop {
public:
  /// `stop_fd` becomes readable (and stays so) when the engine is to stop.
  EventLoop(std::span<Listener *const> listeners, int stop_fd, const TimeSource &time = steady_time()) noexcept;
  ~EventLoop();
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  bool ok() const noexcept { return static_cast<bool>(epoll_) && static_cast<bool>(timer_); }

  /// The loops that share new connections, this one among them. Set before any loop runs.
  void share_with(std::span<EventLoop *const> loops) noexcept;

  /// Serves until the stop signal, then lets answers in progress go out (within
  /// `limits::stop_grace`) and closes every connection.
  void run() noexcept;

  /// One round: waits up to `wait_ms` for events (-1: without limit), handles them, and
  /// returns closed connections to the pool. False when the loop cannot wait any more.
  bool run_once(int wait_ms) noexcept;

  /// The once-a-second sweep (time-outs), at the time source's present.
  void tick() noexcept;

  /// Serves an accepted, non-blocking socket on this loop; null when it had to be closed.
  Connection *adopt(FileDescriptor socket, const Listener &listener, std::string_view peer) noexcept;

  /// The time of the current round.
  Clock::time_point now() const noexcept { return now_; }
  /// The loop's time source, for a measure within the round.
  const TimeSource &time() const noexcept { return *time_; }

  /// Called by a connection whose socket has closed: it returns to the pool after the
  /// current round.
  void release(Connection &connection) noexcept;

  /// A read buffer of `limits::read_buffer_size` bytes, from the pool when it has one;
  /// null when no memory is left.
  std::unique_ptr<char[]> take_input_buffer() noexcept;
  /// Keeps a buffer from `take_input_buffer` for the next request on this loop.
  void give_input_buffer(std::unique_ptr<char[]> buffer) noexcept;

  /// The cache of file look-ups of this loop's requests. Exact: the loop reads its watch
  /// before it serves the requests of the same round.
  FileCache &file_cache() noexcept { return file_cache_; }

  /// A request parser, from the pool when it has one; null when no memory is left.
  std::unique_ptr<RequestParser> take_parser() noexcept;
  /// Keeps a parser from `take_parser` for the next request on this loop.
  void give_parser(std::unique_ptr<RequestParser> parser) noexcept;

  /// Connections this loop serves, those handed to it and not yet taken included.
  std::size_t load() const noexcept { return load_.load(std::memory_order_relaxed); }

  /// Connections open in this process, over all loops.
  static std::atomic<std::size_t> open_connections;

private:
  struct ListenerSource : EventSource {
    explicit ListenerSource(Listener &listener) noexcept : EventSource{Kind::listener}, listener(&listener) {}
    Listener *listener;
    bool armed = false;
  };
  /// An accepted connection on its way from the loop that accepted it to this one.
  struct Handoff {
    FileDescriptor socket;
    const Listener *listener = nullptr;
    std::array<char, limits::peer_text_capacity> peer{};
    std::size_t peer_size = 0;
  };

  void on_event(const epoll_event &event) noexcept;
  void accept_from(ListenerSource &source) noexcept;
  /// Out of descriptors: answers one waiting connection with 503 from the reserve descriptor.
  /// False when none waits or the reserve is gone (the listener is then no longer watched).
  bool shed_one(ListenerSource &source) noexcept;
  void arm(ListenerSource &source) noexcept;
  void disarm(ListenerSource &source) noexcept;
  void rearm_listeners() noexcept;
  EventLoop &least_loaded() noexcept;
  void hand_over(FileDescriptor socket, const Listener &listener, std::string_view peer) noexcept;
  void take_handoffs() noexcept;
  Connection *serve(FileDescriptor socket, const Listener &listener, std::string_view peer) noexcept;
  void begin_stop() noexcept;
  void recycle_released() noexcept;
  Connection *take_connection() noexcept;

  const TimeSource *time_;
  Clock::time_point now_{};
  FileDescriptor epoll_;
  FileDescriptor timer_;
  FileDescriptor handoff_signal_; // an eventfd: written when handoffs_ turns non-empty
  FileDescriptor reserve_;        // held open for the moment descriptors run out
  int stop_fd_ = -1;
  EventSource timer_source_{EventSource::Kind::timer};
  EventSource stop_source_{EventSource::Kind::stop};
  EventSource handoff_source_{EventSource::Kind::handoff};
  EventSource watch_source_{EventSource::Kind::watch};
  FileCache file_cache_;
  std::vector<std::unique_ptr<ListenerSource>> listeners_;
  bool listeners_disarmed_ = false;
  std::vector<EventLoop *> group_;
  std::atomic<std::size_t> load_{0};

  std::mutex handoff_mutex_;
  std::vector<Handoff> handoffs_;       // guarded by handoff_mutex_
  std::vector<Handoff> taken_handoffs_; // this loop's, swapped with handoffs_

  std::vector<Connection *> open_;
  std::vector<Connection *> released_;
  std::vector<std::unique_ptr<Connection>> owned_;
  std::vector<Connection *> pool_;
  // Idle connections hold no read buffer and no parser: memory follows the requests in progress.
  std::vector<std::unique_ptr<char[]>> spare_inputs_;
  std::vector<std::unique_ptr<RequestParser>> spare_parsers_;
  std::string shed_log_;
  bool stopping_ = false;
  Clock::time_point stop_deadline_{};
};

} // namespace engine
