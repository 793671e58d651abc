// A child process for tests: started with its own working directory, its standard output
// and error collected in memory files, killed when the test is done with it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testkit {

class ChildProcess {
public:
  struct Options {
    std::string program{};
    std::vector<std::string> args{};
    std::string cwd{};         // empty: the test's own
    bool close_stderr = false; // start with descriptor 2 closed
  };

  /// Starts the program; aborts the test run if it cannot be started.
  explicit ChildProcess(Options options);
  ChildProcess(ChildProcess &&) noexcept;
  ChildProcess &operator=(ChildProcess &&) = delete;
  ~ChildProcess(); // SIGKILL and reap, if still running

  pid_t pid() const { return pid_; }
  void signal(int signo) const;

  /// The raw wait status once the process has ended, or none within the time.
  std::optional<int> wait(std::chrono::milliseconds limit);

  /// Everything written so far.
  std::string stderr_text() const;
  std::string stdout_text() const;

  /// Waits until standard error holds `needle`; false when the time runs out or the process ends first.
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds limit);

  /// Waits until the process has a handler of its own for `signo` (its SigCgt in /proc).
  bool wait_until_catching(int signo, std::chrono::milliseconds limit);

private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

/// Path of a file or folder next to the test binaries (the build tree), set by CMake.
std::string build_path(std::string_view name);

/// A fresh empty folder under the system's temporary folder, removed with its owner.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  /// Writes a file below the folder, making parent folders as needed.
  void write(std::string_view relative, std::string_view contents) const;

private:
  std::string path_;
};

} // namespace testkit
