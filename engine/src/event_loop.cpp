#include "event_loop.hpp"

#include "access_log.hpp"
#include "answer_head.hpp"
#include "date_text.hpp"
#include "listener.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>

namespace engine {
namespace {

constexpr int accepts_per_wake = 64;
// Enough spare read buffers and parsers for the requests in progress at a peak; more would
// only hold memory.
constexpr std::size_t most_spare_inputs = 1024;

class SteadyTime final : public TimeSource {
public:
  Clock::time_point now() const noexcept override { return Clock::now(); }
};

// The client's address without port; an IPv4 client of a dual-stack socket in dotted form.
std::size_t peer_text(const sockaddr_storage &address, const Listener &listener, char *out,
                      std::size_t size) noexcept {
  if (!listener.unix_path.empty()) {
    const std::size_t n = std::min(listener.unix_path.size(), size);
    std::memcpy(out, listener.unix_path.data(), n);
    return n;
  }
  const void *ip = nullptr;
  int family = address.ss_family;
  if (family == AF_INET) {
    ip = &reinterpret_cast<const sockaddr_in &>(address).sin_addr;
  } else if (family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
    ip = &v6.sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ip = &v6.sin6_addr.s6_addr[12];
      family = AF_INET;
    }
  }
  if (ip == nullptr || ::inet_ntop(family, ip, out, static_cast<socklen_t>(size)) == nullptr) return 0;
  return std::strlen(out);
}

int milliseconds_until(Clock::time_point deadline, Clock::time_point now) noexcept {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

} // namespace

const TimeSource &steady_time() noexcept {
  static const SteadyTime time;
  return time;
}

// Shared by all loops, because max_clients is compared with the total. Relaxed order is enough, as
// the number guards no other data.
std::atomic<std::size_t> EventLoop::open_connections{0};

EventLoop::EventLoop(std::span<Listener *const> listeners, int stop_fd, const TimeSource &time) noexcept
    : time_(&time), now_(time.now()), stop_fd_(stop_fd) {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  handoff_signal_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!epoll_ || !timer_ || !handoff_signal_) {
    epoll_.reset();
    return;
  }
  itimerspec every_second{};
  every_second.it_interval.tv_sec = 1;
  every_second.it_value.tv_sec = 1;
  ::timerfd_settime(timer_.get(), 0, &every_second, nullptr);
  auto watch = [this](int fd, EventSource &source) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &source;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  };
  watch(timer_.get(), timer_source_);
  watch(stop_fd_, stop_source_);
  watch(handoff_signal_.get(), handoff_source_);
  if (file_cache_.watch_descriptor() >= 0) watch(file_cache_.watch_descriptor(), watch_source_);
  try {
    for (Listener *listener : listeners) listeners_.push_back(std::make_unique<ListenerSource>(*listener));
    group_.push_back(this);
    open_.reserve(1024);
    released_.reserve(64);
  } catch (...) {
    epoll_.reset();
    return;
  }
  for (auto &source : listeners_) arm(*source);
}

EventLoop::~EventLoop() {
  for (Connection *connection : open_)
    if (connection->is_open()) open_connections.fetch_sub(1, std::memory_order_relaxed);
  open_.clear();
  owned_.clear(); // closes what is still open
}

void EventLoop::share_with(std::span<EventLoop *const> loops) noexcept {
  try {
    group_.assign(loops.begin(), loops.end());
  } catch (...) {
    group_.assign(1, this);
  }
}

void EventLoop::arm(ListenerSource &source) noexcept {
  if (source.armed || !source.listener->socket) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = &source;
  source.armed = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, source.listener->socket.get(), &event) == 0;
}

void EventLoop::disarm(ListenerSource &source) noexcept {
  if (!source.armed) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, source.listener->socket.get(), nullptr);
  source.armed = false;
}

void EventLoop::rearm_listeners() noexcept {
  if (!listeners_disarmed_ || stopping_) return;
  if (!reserve_) reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!reserve_) return;
  listeners_disarmed_ = false;
  for (auto &source : listeners_) arm(*source);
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

EventLoop &EventLoop::least_loaded() noexcept {
  EventLoop *best = this;
  for (EventLoop *loop : group_)
    if (loop->load() < best->load()) best = loop;
  return *best;
}

void EventLoop::accept_from(ListenerSource &source) noexcept {
  const Listener &listener = *source.listener;
  for (int i = 0; i < accepts_per_wake; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    FileDescriptor socket(::accept4(listener.socket.get(), reinterpret_cast<sockaddr *>(&address), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && shed_one(source)) continue;
      return; // EAGAIN: another loop took it, or the backlog is empty
    }
    if (listener.unix_path.empty()) {
      int on = 1;
      ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    char peer[limits::peer_text_capacity];
    const std::size_t peer_size = peer_text(address, listener, peer, sizeof peer);
    EventLoop &target = least_loaded();
    target.load_.fetch_add(1, std::memory_order_relaxed);
    if (&target == this) serve(std::move(socket), listener, {peer, peer_size});
    else target.hand_over(std::move(socket), listener, {peer, peer_size});
  }
}

bool EventLoop::shed_one(ListenerSource &source) noexcept {
  const Listener &listener = *source.listener;
  if (reserve_) {
    reserve_.reset();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    FileDescriptor socket(::accept4(listener.socket.get(), reinterpret_cast<sockaddr *>(&address), &length,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
    const bool accepted = static_cast<bool>(socket);
    if (accepted) {
      const std::string_view date = current_date_text();
      ErrorAnswer answer(503, date);
      iovec parts[2] = {{const_cast<char *>(answer.head().data()), answer.head().size()},
                        {const_cast<char *>(answer.body().data()), answer.body().size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      [[maybe_unused]] ssize_t sent = ::sendmsg(socket.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      socket.reset();
      if (listener.settings.log != 0) {
        char peer[limits::peer_text_capacity];
        AccessLogEntry entry;
        entry.peer = {peer, peer_text(address, listener, peer, sizeof peer)};
        entry.date = date;
        entry.status = 503;
        entry.length = answer.body().size();
        if (append_access_log_line(entry, shed_log_)) write_access_log_lines(shed_log_);
      }
    }
    reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (reserve_) return accepted;
  }
  // No descriptor left even for the answer: the listener waits until one frees.
  for (auto &each : listeners_) disarm(*each);
  listeners_disarmed_ = true;
  return false;
}

void EventLoop::hand_over(FileDescriptor socket, const Listener &listener, std::string_view peer) noexcept {
  bool wake = false;
  {
    std::lock_guard hold(handoff_mutex_);
    try {
      Handoff &handoff = handoffs_.emplace_back();
      handoff.socket = std::move(socket);
      handoff.listener = &listener;
      handoff.peer_size = std::min(peer.size(), handoff.peer.size());
      std::memcpy(handoff.peer.data(), peer.data(), handoff.peer_size);
      wake = handoffs_.size() == 1;
    } catch (...) {
      load_.fetch_sub(1, std::memory_order_relaxed); // the socket closes unserved
      return;
    }
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(handoff_signal_.get(), &one, sizeof one);
  }
}

void EventLoop::take_handoffs() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(handoff_signal_.get(), &count, sizeof count);
  {
    std::lock_guard hold(handoff_mutex_);
    taken_handoffs_.swap(handoffs_);
  }
  for (Handoff &handoff : taken_handoffs_) {
    if (stopping_) {
      load_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    serve(std::move(handoff.socket), *handoff.listener, {handoff.peer.data(), handoff.peer_size});
  }
  taken_handoffs_.clear();
}

Connection *EventLoop::adopt(FileDescriptor socket, const Listener &listener, std::string_view peer) noexcept {
  load_.fetch_add(1, std::memory_order_relaxed);
  return serve(std::move(socket), listener, peer);
}

// The connection is already counted in this loop's load.
Connection *EventLoop::serve(FileDescriptor socket, const Listener &listener, std::string_view peer) noexcept {
  Connection *connection = take_connection();
  if (connection == nullptr) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  try {
    open_.push_back(connection);
  } catch (...) {
    pool_.push_back(connection);
    load_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  connection->slot = open_.size() - 1;
  const std::size_t count = open_connections.fetch_add(1, std::memory_order_relaxed) + 1;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = static_cast<EventSource *>(connection);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket.get(), &event);
  connection->open(std::move(socket), *this, listener, peer);
  if (count > listener.max_clients) connection->reject_over_capacity();
  return connection;
}

std::unique_ptr<char[]> EventLoop::take_input_buffer() noexcept {
  if (spare_inputs_.empty()) return std::unique_ptr<char[]>(new (std::nothrow) char[limits::read_buffer_size]);
  std::unique_ptr<char[]> buffer = std::move(spare_inputs_.back());
  spare_inputs_.pop_back();
  return buffer;
}

void EventLoop::give_input_buffer(std::unique_ptr<char[]> buffer) noexcept {
  if (spare_inputs_.size() >= most_spare_inputs) return;
  try {
    spare_inputs_.push_back(std::move(buffer));
  } catch (const std::bad_alloc &) {
    // The buffer is freed instead; the pool only saves allocations.
  }
}

std::unique_ptr<RequestParser> EventLoop::take_parser() noexcept {
  if (spare_parsers_.empty()) return std::unique_ptr<RequestParser>(new (std::nothrow) RequestParser);
  std::unique_ptr<RequestParser> parser = std::move(spare_parsers_.back());
  spare_parsers_.pop_back();
  return parser;
}

void EventLoop::give_parser(std::unique_ptr<RequestParser> parser) noexcept {
  if (spare_parsers_.size() >= most_spare_inputs) return;
  try {
    spare_parsers_.push_back(std::move(parser));
  } catch (const std::bad_alloc &) {
  }
}

void EventLoop::release(Connection &connection) noexcept {
  open_connections.fetch_sub(1, std::memory_order_relaxed);
  load_.fetch_sub(1, std::memory_order_relaxed);
  // Swap-remove from the open list; the object is reused only after this round.
  const std::size_t slot = connection.slot;
  if (slot < open_.size() && open_[slot] == &connection) {
    open_[slot] = open_.back();
    open_[slot]->slot = slot;
    open_.pop_back();
  }
  try {
    released_.push_back(&connection);
  } catch (...) {
    // Left in owned_ only: it is freed with the loop.
  }
  // A descriptor is free again.
  rearm_listeners();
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

void EventLoop::tick() noexcept {
  rearm_listeners();
  // Iterate by index: a connection that closes swaps the last one into its place.
  for (std::size_t i = 0; i < open_.size();) {
    Connection *connection = open_[i];
    connection->on_tick(now_);
    if (i < open_.size() && open_[i] == connection) ++i;
  }
}

void EventLoop::begin_stop() noexcept {
  stopping_ = true;
  stop_deadline_ = now_ + limits::stop_grace;
  for (auto &source : listeners_) disarm(*source);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stop_fd_, nullptr);
  take_handoffs(); // closes them, as the loop stops
  for (std::size_t i = 0; i < open_.size();) {
    Connection *connection = open_[i];
    connection->on_stop();
    if (i < open_.size() && open_[i] == connection) ++i;
  }
}

void EventLoop::on_event(const epoll_event &event) noexcept {
  auto *source = static_cast<EventSource *>(event.data.ptr);
  switch (source->kind) {
  case EventSource::Kind::timer: {
    std::uint64_t expirations = 0;
    [[maybe_unused]] ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
    tick();
    return;
  }
  case EventSource::Kind::stop:
    if (!stopping_) begin_stop();
    return;
  case EventSource::Kind::listener:
    if (!stopping_) accept_from(*static_cast<ListenerSource *>(source));
    return;
  case EventSource::Kind::handoff: take_handoffs(); return;
  case EventSource::Kind::connection: static_cast<Connection *>(source)->on_events(event.events); return;
  case EventSource::Kind::watch: file_cache_.on_watch_ready(); return;
  }
}

bool EventLoop::run_once(int wait_ms) noexcept {
  constexpr int batch = 256;
  epoll_event events[batch];
  const int ready = ::epoll_wait(epoll_.get(), events, batch, wait_ms);
  if (ready < 0) return errno == EINTR;
  now_ = time_->now();
  // A change to a file is seen by every request that reached this round after it: the
  // watch comes first.
  for (int i = 0; i < ready; ++i)
    if (static_cast<EventSource *>(events[i].data.ptr) == &watch_source_) on_event(events[i]);
  for (int i = 0; i < ready; ++i)
    if (static_cast<EventSource *>(events[i].data.ptr) != &watch_source_) on_event(events[i]);
  recycle_released();
  return true;
}

void EventLoop::run() noexcept {
  for (;;) {
    if (stopping_ && (open_.empty() || now_ >= stop_deadline_)) break;
    if (!run_once(stopping_ ? std::max(1, milliseconds_until(stop_deadline_, now_)) : -1)) break;
  }
  // Past the grace time: whatever is still open is closed as it stands.
  while (!open_.empty()) {
    Connection *connection = open_.back();
    connection->on_stop();
    if (!open_.empty() && open_.back() == connection) {
      open_.pop_back(); // still answering: dropped with the loop
      open_connections.fetch_sub(1, std::memory_order_relaxed);
      load_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  recycle_released();
}

} // namespace engine
