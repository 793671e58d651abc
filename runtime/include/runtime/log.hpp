// The program's standard-error writer and its leveled logger.
//
// Every line the program writes to standard error goes through `write_stderr`, which writes it
// whole under one process-wide lock, so lines of different threads never mix.
#pragma once

#include "runtime/brief_lock.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace runtime {

/// The one lock that the program's own writes to standard error share.
BriefLock &stderr_lock() noexcept;

/// Writes `text` to descriptor 2 whole under `stderr_lock()`: one `write`, repeated only for
/// what the system did not take (or on EINTR). A failed write drops the rest silently.
void write_stderr(std::string_view text) noexcept;

namespace log {

enum class Level { err, warn, info, debug };

/// The word a line of that level starts with.
constexpr std::string_view level_word(Level level) noexcept {
  switch (level) {
  case Level::err: return "error";
  case Level::warn: return "warning";
  case Level::info: return "info";
  case Level::debug: return "debug";
  }
  return "";
}

/// Lines of a level above this are left out of the build.
inline constexpr Level log_threshold = Level::debug;

/// A string literal usable as a template argument: `runtime::log::warning<"home">()`.
template <std::size_t N>
struct FixedString {
  char text[N]{}; // NUL-terminated, as the literal was

  constexpr FixedString() = default;
  constexpr FixedString(const char (&literal)[N]) noexcept { std::copy_n(literal, N, text); }

  static constexpr std::size_t size() noexcept { return N - 1; }
  constexpr std::string_view view() const noexcept { return {text, N - 1}; }
};

/// The whole line "{level word}: {message}\n", made at compile time.
template <Level level, FixedString message>
inline constexpr auto line_text = [] {
  constexpr std::string_view word = level_word(level);
  FixedString<word.size() + 2 + message.size() + 2> line;
  char *out = std::copy(word.begin(), word.end(), line.text);
  *out++ = ':';
  *out++ = ' ';
  out = std::copy_n(message.text, message.size(), out);
  *out = '\n';
  return line;
}();

/// Writes the constant line of that level, if the build admits it.
template <Level level, FixedString message>
void line() noexcept {
  if constexpr (level <= log_threshold) write_stderr(line_text<level, message>.view());
}

/// "warning: {message}\n" as one constant text.
template <FixedString message>
void warning() noexcept {
  line<Level::warn, message>();
}

/// "error: {message}\n", written with one call; a message longer than a few kilobytes is cut.
void error(std::string_view message) noexcept;

} // namespace log
} // namespace runtime
