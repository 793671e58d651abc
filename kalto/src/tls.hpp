// The listener's TLS settings.
#pragma once

namespace kalto {

/// TLS context of a listening socket. The engine is built without TLS, so a listener
/// whose settings carry one fails to listen.
struct tls {
  void *fio_tls = nullptr; ///< the engine's TLS context; null when absent
};

} // namespace kalto
