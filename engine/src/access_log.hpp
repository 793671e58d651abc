// The access log: one line per answer on standard error, each written with one call once its
// answer has been handed to the socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

struct AccessLogEntry {
  std::string_view peer;
  std::string_view date;
  std::string_view method;  // empty: not known (the answer came before a request line)
  std::string_view path;    // empty: not known
  std::string_view version; // empty: not known
  unsigned long status = 0;
  std::uint64_t length = 0; // 0: "--" in place of the length
  std::uint64_t milliseconds = 0;
};

/// Appends `<peer> - - [<date>] "<method> <path> <version>" <status> <N>b <ms>ms` and CRLF to
/// `lines`. "-" stands for what is not known; in method, path and version, `"`, `\` and every
/// byte outside 0x20-0x7e are written as `\xHH`, so a line is always one line of fields.
/// False when there is no memory for it (the line is then left out).
bool append_access_log_line(const AccessLogEntry &entry, std::string &lines) noexcept;

/// Writes each line of `lines` to standard error with one write call, then clears them.
void write_access_log_lines(std::string &lines) noexcept;

} // namespace engine
