#include "process.hpp"

#include "descriptor.hpp"
#include "event_loop.hpp"
#include "fio.h"
#include "limits.hpp"
#include "listener.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace engine {
namespace {

std::atomic<int> stop_fd{-1};
std::atomic<bool> restart_workers{false};

void write_exit_newline() { [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, "\n", 1); }

// Before main: standard descriptors that exist, as many open files as the hard limit
// allows, and the exit newline.
__attribute__((constructor)) void set_up_process() {
  // A closed standard descriptor would be reused by a socket, and the access log would
  // then reach a client: it is held by /dev/null instead.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    rlim_t wanted = std::min<rlim_t>(limit.rlim_max, limits::most_open_files);
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  std::atexit(write_exit_newline);
}

// Uses only an atomic load and a write, both allowed inside a signal handler. With no fio_start
// running the descriptor is -1 and nothing happens.
void signal_stop() noexcept {
  const int fd = stop_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  signal_stop();
  errno = saved;
}

extern "C" void on_restart_signal(int) { restart_workers.store(true, std::memory_order_relaxed); }

// A write to a closed socket then fails with EPIPE. A handler, not SIG_IGN: an ignored
// SIGPIPE would be inherited by every program the process starts.
extern "C" void on_broken_pipe(int) {}

// The signal dispositions fio_start takes over, given back when it returns.
class SignalTakeover {
public:
  SignalTakeover() noexcept {
    take(SIGINT, on_stop_signal, saved_[0]);
    take(SIGTERM, on_stop_signal, saved_[1]);
    take(SIGUSR1, on_restart_signal, saved_[2]);
    take(SIGPIPE, on_broken_pipe, saved_[3]);
  }
  ~SignalTakeover() {
    ::sigaction(SIGINT, &saved_[0], nullptr);
    ::sigaction(SIGTERM, &saved_[1], nullptr);
    ::sigaction(SIGUSR1, &saved_[2], nullptr);
    ::sigaction(SIGPIPE, &saved_[3], nullptr);
  }
  SignalTakeover(const SignalTakeover &) = delete;
  SignalTakeover &operator=(const SignalTakeover &) = delete;

private:
  static void take(int signo, void (*handler)(int), struct sigaction &saved) noexcept {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signo, &action, &saved);
  }
  struct sigaction saved_[4]{};
};

// An eventfd that stays readable once written: every loop sees it. Its number is published
// in stop_fd for the signal handlers and fio_stop.
class StopSignal {
public:
  StopSignal() noexcept : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { stop_fd.store(event_.get()); }
  ~StopSignal() { stop_fd.store(-1); }
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;
  int fd() const noexcept { return event_.get(); }
  bool raised() const noexcept {
    pollfd p{fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

private:
  FileDescriptor event_;
};

// Each engine thread's own stack for the fault handlers, so a stack overflow there is
// reported like one on the main thread. Guarded below by an unmapped page.
class AlternateSignalStack {
public:
  AlternateSignalStack() noexcept {
    void *pages = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (pages == MAP_FAILED) return;
    pages_ = pages;
    ::mprotect(pages_, guard, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char *>(pages_) + guard;
    stack.ss_size = size;
    ::sigaltstack(&stack, nullptr);
  }
  ~AlternateSignalStack() {
    if (pages_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(pages_, guard + size);
  }
  AlternateSignalStack(const AlternateSignalStack &) = delete;
  AlternateSignalStack &operator=(const AlternateSignalStack &) = delete;

private:
  static constexpr std::size_t guard = 4096;
  static constexpr std::size_t size = 64 * 1024;
  void *pages_ = nullptr;
};

// `threads` loops on threads of their own; the calling thread waits until all have ended.
void run_loops(int threads) noexcept {
  std::vector<Listener *> listeners;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<EventLoop *> group;
  std::vector<std::thread> running;
  try {
    for (auto &listener : open_listeners()) listeners.push_back(listener.get());
    for (int i = 0; i < threads; ++i) {
      auto loop = std::make_unique<EventLoop>(listeners, stop_fd.load());
      if (!loop->ok()) break;
      group.push_back(loop.get());
      loops.push_back(std::move(loop));
    }
    for (EventLoop *loop : group) loop->share_with(group);
    for (EventLoop *loop : group) {
      running.emplace_back([loop] {
        AlternateSignalStack stack;
        loop->run();
      });
    }
  } catch (...) {
    // A loop without its thread would never take the connections handed to it.
    signal_stop();
  }
  for (std::thread &thread : running) thread.join();
}

pid_t spawn_worker(int threads) noexcept {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(0);
  // The worker's own stop signal: the parent's must not stop its siblings.
  FileDescriptor inherited(stop_fd.load());
  inherited.reset();
  {
    StopSignal own;
    run_loops(threads);
  }
  ::_exit(0);
}

void run_workers(int workers, int threads, const StopSignal &stop) noexcept {
  std::vector<pid_t> children(static_cast<std::size_t>(workers), -1);
  for (pid_t &child : children) child = spawn_worker(threads);
  while (!stop.raised()) {
    pollfd p{stop.fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    if (restart_workers.exchange(false)) {
      for (pid_t child : children)
        if (child > 0) ::kill(child, SIGTERM);
    }
    int status = 0;
    pid_t dead;
    while ((dead = ::waitpid(-1, &status, WNOHANG)) > 0) {
      for (pid_t &child : children) {
        if (child != dead) continue;
        child = stop.raised() ? -1 : spawn_worker(threads);
      }
    }
  }
  for (pid_t child : children)
    if (child > 0) ::kill(child, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limits::stop_grace + std::chrono::milliseconds(50);
  for (;;) {
    bool any_alive = false;
    for (pid_t &child : children) {
      if (child <= 0) continue;
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) child = -1;
      else any_alive = true;
    }
    if (!any_alive) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t &child : children) {
        if (child <= 0) continue;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        child = -1;
      }
      break;
    }
    ::usleep(1000);
  }
}

} // namespace

std::size_t connection_capacity() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return limits::most_open_files - limits::reserved_descriptors;
  if (limit.rlim_cur <= 2 * limits::reserved_descriptors) return limits::reserved_descriptors;
  return static_cast<std::size_t>(limit.rlim_cur) - limits::reserved_descriptors;
}

StartCounts resolve_start_counts(int threads, int workers, int cores) noexcept {
  if (cores < 1) cores = 1;
  StartCounts counts;
  // With nothing asked for, 2 cores give 2 threads and 2 workers, and 16 cores give 8 threads and
  // 7 workers.
  if (threads == 0 && workers == 0) {
    counts.threads = counts.workers = std::min(cores, 8);
    if (cores > 3) counts.workers -= 1;
  } else {
    // A negative count is a share of the cores: -2 on 8 cores is 4, and -16 is 0, which the final
    // max raises to 1.
    auto resolve = [cores](int value) { return value < 0 ? cores / -value : value; };
    auto magnitude = [](int value) { return value < 0 ? -value : value; };
    // A lone zero takes the other argument's size without its sign: threads 0 and workers -2 on 8
    // cores give 2 threads and 4 workers.
    counts.threads = threads == 0 ? magnitude(workers) : resolve(threads);
    counts.workers = workers == 0 ? magnitude(threads) : resolve(workers);
  }
  counts.threads = std::max(counts.threads, 1);
  counts.workers = std::max(counts.workers, 1);
  return counts;
}

} // namespace engine

extern "C" void fio_start(struct fio_start_args args) {
  using namespace engine;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const StartCounts counts = resolve_start_counts(args.threads, args.workers, online > 0 ? static_cast<int>(online) : 1);
  {
    // The order matters: the eventfd exists before the handlers that write to it, and on leaving
    // the block the old handlers return before it closes.
    StopSignal stop;
    SignalTakeover signals;
    restart_workers.store(false);
    if (counts.workers == 1) run_loops(counts.threads);
    else run_workers(counts.workers, counts.threads, stop);
  }
  close_listeners();
}

// Stops the process it is called in. Inside a forked worker that is the worker's own eventfd, so
// the parent forks a replacement.
extern "C" void fio_stop(void) { engine::signal_stop(); }
