// Listening sockets made by http_listen, with the engine's own copy of their settings.
#pragma once

#include "descriptor.hpp"
#include "http.h"
#include "limits.hpp"
#include "request_parser.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace engine {

struct Listener {
  FileDescriptor socket; ///< none for a listener made by hand, as tests do
  /// The engine's copy: texts point into the strings below, zeros are replaced by defaults.
  http_settings_s settings{};
  std::string public_folder;
  /// The socket's path for a Unix-domain listener; empty for TCP.
  std::string unix_path;
  ParserLimits parser_limits{};
  std::size_t max_clients = 0;
  unsigned timeout_seconds = limits::default_timeout_seconds;
};

/// The listeners that are open, in the order they were made. Changed only on the
/// thread that calls http_listen and fio_start, while no loop runs.
std::vector<std::unique_ptr<Listener>> &open_listeners() noexcept;

/// Closes every listening socket and calls each one's on_finish with the engine's copy.
void close_listeners() noexcept;

} // namespace engine
