/*
 * Runs one epoll loop that accepts clients, passes readiness to their connections, sweeps them on
 * a one-second timer and winds down once the stop descriptor is readable. The 64-bit token of an
 * event tells which of these it is for. A connection goes from pool_ to open_ in adopt, to
 * released_ in release, and back to pool_ after the batch of events, while owned_ keeps the object
 * alive throughout.
 */
#include "event_loop.hpp"

#include "listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace engine {
namespace {

// epoll tokens below this value name the loop's own descriptors; larger ones are
// connection addresses.
constexpr std::uint64_t timer_token = 1;
constexpr std::uint64_t stop_token = 2;
// Listener i has token 16 + i, and registration stops below 4096, so run_once can turn a token
// back into an index by subtraction.
constexpr std::uint64_t first_listener_token = 16;
constexpr std::uint64_t last_token = 4096;
// Bounds the time one busy listener takes from the connections. Listeners are level-triggered, so
// clients still in the backlog are reported again by the next wait.
constexpr int accepts_per_wake = 64;
constexpr auto stop_grace = std::chrono::milliseconds(900);

// The client's address without port; an IPv4 client of a dual-stack socket in dotted form.
std::size_t peer_text(const sockaddr_storage &address, const Listener &listener, char *out,
                      std::size_t size) noexcept {
  if (!listener.unix_path.empty()) {
    // The path is cut to the buffer and gets no terminating zero; the returned length marks its
    // end.
    std::size_t n = std::min(listener.unix_path.size(), size);
    std::memcpy(out, listener.unix_path.data(), n);
    return n;
  }
  if (address.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, out, static_cast<socklen_t>(size)) == nullptr) return 0;
    return std::strlen(out);
  }
  if (address.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      if (::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], out, static_cast<socklen_t>(size)) == nullptr)
        return 0;
    } else if (::inet_ntop(AF_INET6, &v6.sin6_addr, out, static_cast<socklen_t>(size)) == nullptr) {
      return 0;
    }
    return std::strlen(out);
  }
  return 0;
}

} // namespace

// Shared by all loops, because max_clients is compared with the total. Relaxed order is enough, as
// the number guards no other data.
std::atomic<std::size_t> EventLoop::open_connections{0};

EventLoop::EventLoop(std::span<Listener *const> listeners, int stop_fd) noexcept : stop_fd_(stop_fd) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (!ok()) return;
  itimerspec every_second{};
  every_second.it_interval.tv_sec = 1;
  // A zero it_value would leave the timer disarmed, so the first expiry is set as well as the
  // interval.
  every_second.it_value.tv_sec = 1;
  ::timerfd_settime(timer_fd_, 0, &every_second, nullptr);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = timer_token;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &event);
  event.data.u64 = stop_token;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &event);
  try {
    listeners_.assign(listeners.begin(), listeners.end());
    open_.reserve(1024);
    released_.reserve(64);
  } catch (...) {
    ::close(epoll_fd_);
    // Marks the descriptor as gone, so that the destructor does not close the same number a second
    // time.
    epoll_fd_ = -1;
    return;
  }
  for (std::size_t i = 0; i < listeners_.size() && first_listener_token + i < last_token; ++i) {
    // Several loops can watch the same listener; the exclusive flag keeps a new client from waking
    // all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = first_listener_token + i;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listeners_[i]->fd, &event);
  }
}

EventLoop::~EventLoop() {
  for (Connection *connection : open_) {
    if (connection->is_open()) open_connections.fetch_sub(1, std::memory_order_relaxed);
  }
  open_.clear();
  owned_.clear(); // closes what is still open
  if (timer_fd_ >= 0) ::close(timer_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Connection *EventLoop::take_connection() noexcept {
  if (!pool_.empty()) {
    Connection *connection = pool_.back();
    pool_.pop_back();
    return connection;
  }
  try {
    owned_.push_back(std::make_unique<Connection>());
    return owned_.back().get();
  } catch (...) {
    return nullptr;
  }
}

void EventLoop::accept_from(Listener &listener) noexcept {
  for (int i = 0; i < accepts_per_wake; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr *>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // An aborted client says nothing about the next one in the backlog, so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return; // EAGAIN: another loop took it, or the backlog is empty; EMFILE: try later
    }
    if (listener.unix_path.empty()) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    char peer[INET6_ADDRSTRLEN + 108];
    const std::size_t peer_size = peer_text(address, listener, peer, sizeof peer);
    adopt(fd, listener, {peer, peer_size});
  }
}

// Takes ownership of fd: it is closed on both failure paths and otherwise handed to the
// connection.
Connection *EventLoop::adopt(int fd, const Listener &listener, std::string_view peer) noexcept {
  Connection *connection = take_connection();
  if (connection == nullptr) {
    ::close(fd);
    return nullptr;
  }
  try {
    open_.push_back(connection);
  } catch (...) {
    pool_.push_back(connection);
    ::close(fd);
    return nullptr;
  }
  connection->slot = open_.size() - 1;
  // fetch_add returns the old value, so the 1 makes the count include this client: with
  // max_clients at 100, the 101st is turned away. It is opened first, since the refusal is an
  // answer sent over its socket.
  const std::size_t count = open_connections.fetch_add(1, std::memory_order_relaxed) + 1;
  epoll_event event{};
  // Edge-triggered for both directions, so one registration serves the whole life of the socket.
  // An edge is not repeated while the state lasts, which is why the connection remembers readable_
  // and writable_ itself.
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
  connection->open(fd, *this, listener, peer);
  if (count > listener.max_clients) connection->reject_over_capacity();
  return connection;
}

std::unique_ptr<char[]> EventLoop::take_input_buffer() noexcept {
  // Gives null when memory runs out, which the caller has to check.
  if (spare_inputs_.empty()) return std::unique_ptr<char[]>(new (std::nothrow) char[initial_input_capacity]);
  std::unique_ptr<char[]> buffer = std::move(spare_inputs_.back());
  spare_inputs_.pop_back();
  return buffer;
}

void EventLoop::give_input_buffer(std::unique_ptr<char[]> buffer) noexcept {
  // Enough for the requests in progress at a peak; more would only hold memory.
  constexpr std::size_t most_spares = 1024;
  if (spare_inputs_.size() >= most_spares) return;
  try {
    spare_inputs_.push_back(std::move(buffer));
  } catch (const std::bad_alloc &) {
    // The buffer is freed instead; the pool only saves allocations.
  }
}

void EventLoop::release(Connection &connection) noexcept {
  open_connections.fetch_sub(1, std::memory_order_relaxed);
  // Swap-remove from the open list; the object is reused only after this batch of events.
  const std::size_t slot = connection.slot;
  // Releasing slot 1 of A, B, C, D moves D there and leaves A, D, C. The moved connection must
  // learn its new slot, or its own release would look in the wrong place.
  if (slot < open_.size() && open_[slot] == &connection) {
    open_[slot] = open_.back();
    open_[slot]->slot = slot;
    open_.pop_back();
  }
  try {
    released_.push_back(&connection);
  } catch (...) {
    // Leaked into owned_ only: it is freed with the loop.
  }
}

// Must run after the whole batch: a later event in it may still point to a released connection,
// and would otherwise reach the next client given that object.
void EventLoop::recycle_released() noexcept {
  for (Connection *connection : released_) {
    try {
      pool_.push_back(connection);
    } catch (...) {
    }
  }
  released_.clear();
}

void EventLoop::on_tick() noexcept {
  std::uint64_t expirations = 0;
  // Reading resets the timer; left unread, it would end every wait at once. A loop that was held
  // up gets several expirations in one read and makes one sweep.
  while (::read(timer_fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
  }
  const Clock::time_point now = Clock::now();
  // Iterate by index: a connection that closes swaps the last one into its place.
  for (std::size_t i = 0; i < open_.size();) {
    Connection *connection = open_[i];
    connection->on_tick(now);
    // With A, B, C, closing A puts C at index 0, so the index stays and C is still visited.
    if (i < open_.size() && open_[i] == connection) ++i;
  }
}

void EventLoop::begin_stop() noexcept {
  stopping_ = true;
  stop_deadline_ = Clock::now() + stop_grace;
  // The listeners and the stop descriptor are taken out of epoll, since either could stay readable
  // and keep waking the loop while the last answers go out.
  for (Listener *listener : listeners_) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listener->fd, nullptr);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, stop_fd_, nullptr);
  for (std::size_t i = 0; i < open_.size();) {
    Connection *connection = open_[i];
    connection->on_stop();
    if (i < open_.size() && open_[i] == connection) ++i;
  }
}

bool EventLoop::run_once(int wait_ms) noexcept {
  constexpr int batch = 256;
  epoll_event events[batch];
  const int ready = ::epoll_wait(epoll_fd_, events, batch, wait_ms);
  // An interrupted wait counts as a normal empty round; other errors make run leave its loop.
  if (ready < 0) return errno == EINTR;
  for (int i = 0; i < ready; ++i) {
    const std::uint64_t token = events[i].data.u64;
    if (token == timer_token) {
      on_tick();
    } else if (token == stop_token) {
      if (!stopping_) begin_stop();
    } else if (token >= first_listener_token && token < last_token) {
      // The stop may have begun earlier in this same batch, so a listener event can still arrive
      // here after it.
      if (!stopping_) accept_from(*listeners_[token - first_listener_token]);
    } else {
      static_cast<Connection *>(events[i].data.ptr)->on_events(events[i].events);
    }
  }
  recycle_released();
  return true;
}

void EventLoop::run() noexcept {
  for (;;) {
    if (stopping_) {
      if (open_.empty()) break;
      if (Clock::now() >= stop_deadline_) break;
    }
    // Before the stop the loop sleeps until an event comes. Afterwards it wakes at least every 20
    // ms, so the deadline is noticed even when the sockets are quiet.
    if (!run_once(stopping_ ? 20 : -1)) break;
  }
  // Past the grace time: whatever is still open is closed as it stands.
  while (!open_.empty()) {
    Connection *connection = open_.back();
    connection->on_stop();
    // A connection that closed has left the list through release, which also lowered the count.
    // One still at the back is removed and counted off here, so each pass shortens the list and
    // the loop ends.
    if (!open_.empty() && open_.back() == connection) {
      open_.pop_back(); // still answering: dropped with the loop
      open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  recycle_released();
}

} // namespace engine
