/*
 * Writes text to standard error under one shared lock; error lines are assembled on the stack
 * first, so prefix, message and newline go out together.
 */
#include "runtime/log.hpp"

#include <cerrno>
#include <unistd.h>

namespace runtime {
namespace {

constinit BriefLock stderr_mutex;

} // namespace

BriefLock &stderr_lock() noexcept { return stderr_mutex; }

void write_stderr(std::string_view text) noexcept {
  // Held across partial writes; a caller already holding stderr_lock() would wait here forever.
  std::lock_guard hold(stderr_mutex);
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

namespace log {

void error(std::string_view message) noexcept {
  static constexpr std::string_view prefix = "error: ";
  char line[4096];
  // 4096 - 7 - 1 leaves 4088 bytes; a longer message is cut but keeps its newline.
  std::size_t room = sizeof line - prefix.size() - 1;
  std::size_t length = std::min(message.size(), room);
  char *out = std::copy(prefix.begin(), prefix.end(), line);
  out = std::copy_n(message.data(), length, out);
  *out++ = '\n';
  write_stderr(std::string_view(line, static_cast<std::size_t>(out - line)));
}

} // namespace log
} // namespace runtime
