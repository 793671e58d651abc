#include "runtime/signals.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The kernel's view of a new program's signal masks ("SigIgn:", "SigCgt:" ...), from
// /proc/self/status as read by a child started with posix_spawn, which keeps ignored signals
// ignored as exec does (unlike the test kit's children, which reset SIGPIPE).
std::string status_of_a_child() {
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  char program[] = "/bin/cat", file[] = "/proc/self/status";
  char *argv[] = {program, file, nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

bool has_signal(const std::string &status, const std::string &mask, int signo) {
  auto at = status.find("\n" + mask + ":\t");
  if (at == std::string::npos) return false;
  std::uint64_t bits = std::stoull(status.substr(at + mask.size() + 3), nullptr, 16);
  return (bits >> (signo - 1) & 1) != 0;
}

TEST(Sigpipe, ANoopHandlerSurvivesAClosedPipeAndIsNotInherited) {
  // From the default and unblocked, so a SIGPIPE would end this process.
  struct sigaction saved{};
  ::sigaction(SIGPIPE, nullptr, &saved);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only, saved_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe_only, &saved_mask);

  runtime::install_noop_sigpipe_handler();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  errno = 0;
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);

  std::string child = status_of_a_child();
  ASSERT_NE(child.find("\nSigIgn:\t"), std::string::npos) << child;
  EXPECT_FALSE(has_signal(child, "SigIgn", SIGPIPE)) << "the child inherits an ignored SIGPIPE";
  EXPECT_FALSE(has_signal(child, "SigCgt", SIGPIPE));

  ::sigaction(SIGPIPE, &saved, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

} // namespace
