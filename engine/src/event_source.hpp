// What an epoll registration points at: every source a loop registers starts with this header,
// so the loop learns from the event itself what kind of source is ready.
#pragma once

#include <cstdint>

namespace engine {

struct EventSource {
  enum class Kind : std::uint8_t {
    timer,      // the loop's once-a-second sweep
    stop,       // the engine is to stop
    listener,   // a listening socket has connections to accept
    connection, // a client connection
    watch,      // the public folder changed
    handoff,    // another loop handed this one accepted connections
  };
  Kind kind;
};

} // namespace engine
