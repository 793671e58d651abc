/*
 * Runs a program as a child process with its standard output and error captured in memory files,
 * and makes temporary directories. The constructor forks and executes; after that the parent
 * polls, rereading the captured text or asking the kernel about the child until a deadline passes.
 * A child can be reaped only once, so the first successful wait stores the status, and later waits
 * and the destructor go by it.
 */
#include "testkit/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace testkit {
namespace {

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "testkit: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Reads by explicit offset, so each call starts at byte 0 and leaves the position shared with the
// child's descriptors alone. A negative descriptor gives an empty string; a read error ends the
// loop as the file's end does.
std::string read_whole(int fd) {
  std::string text;
  if (fd < 0) return text;
  char chunk[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

} // namespace

ChildProcess::ChildProcess(Options options) {
  stdout_fd_ = ::memfd_create("child-stdout", MFD_CLOEXEC);
  stderr_fd_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
  if (stdout_fd_ < 0 || stderr_fd_ < 0) die("memfd_create");
  // Appending makes each write of the child's threads land whole after the others.
  ::fcntl(stdout_fd_, F_SETFL, O_APPEND);
  ::fcntl(stderr_fd_, F_SETFL, O_APPEND);

  std::vector<std::string> argv_text{options.program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char *> argv;
  // The pointers lead into argv_text, which must stay unchanged until execv. Both are built before
  // the fork so that the child need not allocate.
  for (auto &a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    ::dup2(stdout_fd_, 1);
    if (options.close_stderr) ::close(2);
    else ::dup2(stderr_fd_, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // Signals the test runner blocks or ignores must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGABRT}) ::signal(s, SIG_DFL);
    // The directory changes before execv, so a relative program path is resolved from the new one.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)), status_(other.status_) {}

ChildProcess::~ChildProcess() {
  // Once a child is reaped, its number may pass to another process, so only an unreaped one is
  // killed. Waiting afterwards leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void ChildProcess::signal(int signo) const {
  if (pid_ > 0) ::kill(pid_, signo);
}

// Gives the raw wait status, to be read with WIFEXITED and its relatives, or nullopt at the
// deadline. A limit of 0 still tries once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::stderr_text() const { return read_whole(stderr_fd_); }
std::string ChildProcess::stdout_text() const { return read_whole(stdout_fd_); }

bool ChildProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stderr_text().find(needle) != std::string::npos) return true;
    // The child may have written the needle between the read above and its end, so the text is
    // searched once more.
    if (wait(std::chrono::milliseconds(0))) return stderr_text().find(needle) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::wait_until_catching(int signo, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
  for (;;) {
    std::ifstream status(status_file);
    // SigCgt is a hexadecimal mask with signal n at bit n - 1: for SIGTERM, 15, a mask of 0x4000
    // shifted right by 14 leaves 1.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigCgt:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1) & 1) != 0)
        return true;
    if (wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string build_path(std::string_view name) {
  return std::string(TESTKIT_BUILD_DIR) + "/" + std::string(name);
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in place, so templ then holds the real name.
  std::string templ = (std::filesystem::temp_directory_path() / "brelk-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) die("mkdtemp");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(std::string_view relative, std::string_view contents) const {
  std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

} // namespace testkit
