// This layer's names follow the interface the program and its callers use: keep them as they are.
//
// The listener: its settings, the start of listening and of the engine's loop, and the
// callbacks through which the engine hands each request to the layer.
//
// Usage: fill an HttpListenerSettings, make an HttpListener with `init`, call `listen`,
// then `kalto::start`, which blocks while the server runs. The layer serves one listener
// per process: the engine's callbacks find its settings through
// HttpListener::the_one_and_only_listener, which a successful `listen` writes.
#pragma once

#include <kalto/request.hpp>
#include <kalto/tls.hpp>

#include <fio.h>
#include <http.h>
#include <runtime/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kalto {

/// A listener's settings; the caller fills them field by field. A null function is unset.
struct HttpListenerSettings {
  std::size_t port = 0;             ///< TCP port, handed to the engine as decimal text
  const char *interface = nullptr;  ///< NUL-terminated address to bind; null: all interfaces
  void (*on_request)(Request) = nullptr;  ///< required
  void (*on_response)(Request) = nullptr; ///< only for answers received as a client: never for a listener
  void (*on_upgrade)(Request, std::string_view target_protocol) = nullptr;
  void (*on_finish)(http_settings_s *) = nullptr; ///< when the engine releases its copy of the settings
  void *udata = nullptr;
  /// Folder served before `on_request`, relative to the working directory. The text must be
  /// followed in memory by a NUL byte: the engine measures the name again.
  std::optional<std::string_view> public_folder{};
  std::optional<std::intptr_t> max_clients{}; ///< unset: the engine's choice
  std::optional<std::size_t> max_body_size{}; ///< unset: 52428800 bytes
  std::optional<std::uint8_t> timeout{};      ///< idle seconds; unset: 5
  bool log = false;                         ///< one access-log line per answer
  std::uint8_t ws_timeout = 0;
  std::size_t ws_max_msg_size = 0;
  std::optional<kalto::tls> tls{}; ///< unset: plain HTTP
};

/// The engine record `listen` hands to the engine for these settings: each callback slot
/// holds the layer's matching callback only when that setting is set; a header limit of
/// 32768 bytes; unset limits become 52428800 body bytes, 0 clients and 5 seconds.
http_settings_s engineSettings(const HttpListenerSettings &settings) noexcept;

/// The listening end of the layer; holds a copy of its settings.
struct HttpListener {
  HttpListenerSettings settings;

  /// The listener whose `listen` succeeded last; read by the engine callbacks. Never cleared.
  static inline HttpListener *the_one_and_only_listener = nullptr;

  /// A listener with a copy of `settings`; `on_request` must be set.
  static HttpListener init(const HttpListenerSettings &settings);

  /// Starts listening, half a second after the call. NoSpaceLeft if the port's text does
  /// not fit its buffer (it always does), ListenError when the engine cannot listen. On
  /// success this listener must stay in place while the engine may call back.
  runtime::Result<void> listen();
};

/// Runs the engine until SIGINT or SIGTERM stops it.
void start(fio_start_args args);

/// The engine callbacks, installed by `listen` for the settings that are set.
extern "C" {
void theOneAndOnlyRequestCallBack(http_s *r);
void theOneAndOnlyUpgradeCallBack(http_s *r, char *target, std::size_t target_len);
void theOneAndOnlyResponseCallBack(http_s *r);
void theOneAndOnlyFinishCallBack(http_settings_s *s);
}

} // namespace kalto
