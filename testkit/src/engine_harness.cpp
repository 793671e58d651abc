#include "testkit/engine_harness.hpp"

#include "testkit/stderr_capture.hpp"

#include "event_loop.hpp"
#include "limits.hpp"
#include "listener.hpp"
#include "process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testkit {
namespace {

using engine::Clock;

// Rounds in a row in which nothing changes before the loop counts as settled. Work the loop
// does shows within the round that does it; more rounds only cover readiness that does nothing.
constexpr int quiet_rounds = 3;
// A bound on the rounds of one call, so a loop that never settles ends the test instead of hanging it.
constexpr long most_rounds = 2'000'000;
constexpr auto sweep_interval = std::chrono::seconds(1);

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "testkit: engine harness: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// The steady clock, moved on by what the test added.
class MovedClock final : public engine::TimeSource {
public:
  Clock::time_point now() const noexcept override { return Clock::now() + moved_; }
  void move(Clock::duration by) noexcept { moved_ += by; }

private:
  Clock::duration moved_{};
};

// What fio_start does for SIGPIPE, for as long as the harness lives: a sendfile to a client that
// has gone must fail with EPIPE rather than end the test run.
class BrokenPipeHandler {
public:
  BrokenPipeHandler() {
    struct sigaction quiet{};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ::sigaction(SIGPIPE, &quiet, &saved_);
  }
  ~BrokenPipeHandler() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  BrokenPipeHandler(const BrokenPipeHandler &) = delete;
  BrokenPipeHandler &operator=(const BrokenPipeHandler &) = delete;

private:
  struct sigaction saved_{};
};

void no_route(http_s *) {}

int queued(int fd, unsigned long request) {
  int bytes = 0;
  return ::ioctl(fd, request, &bytes) == 0 ? bytes : -1;
}

} // namespace

struct EngineClient::End {
  EngineHarness::Loop *loop = nullptr; // null once the harness has ended
  int fd = -1;
  std::string inbox;          // received and not read by the test yet
  std::uint64_t received = 0; // every byte taken from the socket
  bool reading = true;
  bool ended = false; // the server closed its end, and everything before it was taken

  // Takes what the socket holds, unless the client does not read.
  void take() {
    while (reading && !ended) {
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        inbox.append(chunk, static_cast<std::size_t>(n));
        received += static_cast<std::uint64_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        return;
      }
    }
  }
};

struct EngineHarness::Loop {
  engine::Listener listener;
  MovedClock clock;
  BrokenPipeHandler broken_pipe;
  std::optional<StderrCapture> log;
  engine::FileDescriptor stop; // never written: the loop ends with the harness
  std::unique_ptr<engine::EventLoop> loop;
  std::vector<EngineClient::End *> clients;
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds next_sweep{sweep_interval};
  std::vector<long long> last_seen;

  // What a client or the log could see; a round that changes none of it did no work.
  std::vector<long long> observed() const {
    std::vector<long long> seen;
    seen.reserve(clients.size() * 4 + 2);
    seen.push_back(static_cast<long long>(loop->load()));
    seen.push_back(log ? static_cast<long long>(log->size()) : 0);
    for (const EngineClient::End *client : clients) {
      seen.push_back(static_cast<long long>(client->received));
      seen.push_back(client->ended);
      seen.push_back(queued(client->fd, SIOCINQ));  // sent by the server, not taken yet
      seen.push_back(queued(client->fd, SIOCOUTQ)); // sent to the server, not read by it yet
    }
    return seen;
  }

  // One round, then what every reading client is sent. True when something changed since the
  // last look, which the test's own calls in between (a send, a new client) count towards.
  bool round() {
    loop->run_once(0);
    for (EngineClient::End *client : clients) client->take();
    std::vector<long long> seen = observed();
    const bool changed = seen != last_seen;
    last_seen = std::move(seen);
    return changed;
  }

  // Rounds until `done` holds or the loop settles; whether `done` holds then.
  template <class Done> bool run_until(Done done) {
    int quiet = 0;
    for (long i = 0; i < most_rounds; ++i) {
      if (done()) return true;
      quiet = round() ? 0 : quiet + 1;
      if (quiet >= quiet_rounds) break;
    }
    return done();
  }

  void settle() {
    run_until([] { return false; });
  }

  void forget(EngineClient::End *client) { std::erase(clients, client); }
};

EngineClient::EngineClient(std::unique_ptr<End> end) noexcept : end_(std::move(end)) {}

EngineClient::EngineClient(EngineClient &&other) noexcept = default;

EngineClient::~EngineClient() {
  if (!end_) return;
  if (end_->loop != nullptr) end_->loop->forget(end_.get());
  ::close(end_->fd);
}

bool EngineClient::send(std::string_view bytes) {
  if (!end_ || end_->loop == nullptr) return false;
  EngineHarness::Loop &loop = *end_->loop;
  const int fd = end_->fd;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const bool room = loop.run_until([fd] {
      pollfd p{fd, POLLOUT, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    });
    if (!room) return false;
  }
  loop.settle();
  return true;
}

void EngineClient::finish_sending() {
  if (!end_ || end_->loop == nullptr) return;
  ::shutdown(end_->fd, SHUT_WR);
  end_->loop->settle();
}

void EngineClient::stop_reading() {
  if (end_) end_->reading = false;
}

std::optional<Response> EngineClient::read_response(bool head_only) {
  if (!end_ || end_->loop == nullptr) return std::nullopt;
  End &end = *end_;
  end.reading = true;
  end.take();
  std::optional<Response> answer;
  end.loop->run_until([&] {
    answer = take_response(end.inbox, head_only, end.ended);
    return answer.has_value() || end.ended;
  });
  if (!answer) answer = take_response(end.inbox, head_only, true);
  return answer;
}

bool EngineClient::closed() {
  if (!end_ || end_->loop == nullptr) return false;
  End &end = *end_;
  end.reading = true;
  end.loop->run_until([&] {
    end.inbox.clear();
    return end.ended;
  });
  end.inbox.clear();
  return end.ended;
}

std::string EngineClient::read_until_close() {
  if (!end_ || end_->loop == nullptr) return {};
  End &end = *end_;
  end.reading = true;
  end.loop->run_until([&] { return end.ended; });
  return std::exchange(end.inbox, std::string());
}

int EngineClient::descriptor() const { return end_ ? end_->fd : -1; }

EngineHarness::EngineHarness(EngineSettings settings) : loop_(std::make_unique<Loop>()) {
  Loop &l = *loop_;
  // The listener as http_listen makes it, defaults and all.
  engine::Listener &listener = l.listener;
  http_settings_s &s = listener.settings;
  s.on_request = settings.on_request != nullptr ? settings.on_request : no_route;
  s.on_upgrade = settings.on_upgrade;
  s.udata = settings.udata;
  listener.public_folder = std::move(settings.public_folder);
  s.public_folder = listener.public_folder.empty() ? nullptr : listener.public_folder.c_str();
  s.public_folder_length = listener.public_folder.size();
  s.max_header_size = settings.max_header_size != 0 ? settings.max_header_size : engine::limits::default_max_header_size;
  s.max_body_size = settings.max_body_size != 0 ? settings.max_body_size : engine::limits::default_max_body_size;
  const auto seconds = static_cast<unsigned>(settings.timeout.count());
  s.timeout = static_cast<std::uint8_t>(seconds != 0 ? std::min(seconds, 255u) : engine::limits::default_timeout_seconds);
  s.log = settings.log ? 1 : 0;
  const std::size_t capacity = engine::connection_capacity();
  listener.max_clients = settings.max_clients != 0 ? std::min(settings.max_clients, capacity) : capacity;
  s.max_clients = static_cast<intptr_t>(listener.max_clients);
  listener.timeout_seconds = s.timeout;
  listener.parser_limits = {.max_header_size = s.max_header_size,
                            .max_body_size = s.max_body_size,
                            .max_fields = engine::limits::max_header_fields};

  if (settings.log) l.log.emplace();
  l.stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l.stop) die("eventfd");
  l.loop = std::make_unique<engine::EventLoop>(std::span<engine::Listener *const>{}, l.stop.get(), l.clock);
  if (!l.loop->ok()) die("event loop");
}

EngineHarness::~EngineHarness() {
  for (EngineClient::End *client : loop_->clients) client->loop = nullptr;
  loop_->loop.reset(); // closes the connections before standard error is given back
}

EngineClient EngineHarness::connect(std::string_view peer) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) die("socketpair");
  auto end = std::make_unique<EngineClient::End>();
  end->loop = loop_.get();
  end->fd = ends[1];
  loop_->clients.push_back(end.get());
  EngineClient client(std::move(end));
  if (loop_->loop->adopt(engine::FileDescriptor(ends[0]), loop_->listener, peer) == nullptr) die("adopt");
  return client;
}

void EngineHarness::advance(std::chrono::milliseconds duration) {
  Loop &l = *loop_;
  const std::chrono::milliseconds until = l.elapsed + duration;
  auto move_to = [&l](std::chrono::milliseconds at) {
    l.clock.move(at - l.elapsed);
    l.elapsed = at;
    l.round(); // the round takes the moved time
  };
  while (l.next_sweep <= until) {
    move_to(l.next_sweep);
    l.next_sweep += sweep_interval;
    l.loop->tick();
    l.settle();
  }
  if (until > l.elapsed) move_to(until);
  l.settle();
}

std::chrono::milliseconds EngineHarness::elapsed() const { return loop_->elapsed; }

void EngineHarness::settle() { loop_->settle(); }

std::string EngineHarness::log() const { return loop_->log ? loop_->log->text() : std::string(); }

std::size_t EngineHarness::connections() const { return loop_->loop->load(); }

} // namespace testkit
