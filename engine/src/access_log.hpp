// The access log: one line per answer on standard error, written with one call.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine {

struct AccessLogEntry {
  std::string_view peer;
  std::string_view date;
  std::string_view method;
  std::string_view path;
  std::string_view version;
  unsigned long status = 0;
  std::uint64_t length = 0; // 0: "--" in place of the length
  std::uint64_t milliseconds = 0;
};

/// `<peer> - - [<date>] "<method> <path> <version>" <status> <N>b <ms>ms` and CRLF.
void write_access_log(const AccessLogEntry &entry) noexcept;

} // namespace engine
