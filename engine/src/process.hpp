// The process around the reactor: load-time set-up, the exit newline, signals, and the
// threads and worker processes that fio_start runs.
#pragma once

#include <cstddef>

namespace engine {

/// The soft limit on open files (raised at load time), less what the engine keeps for
/// itself: the most connections a process can hold.
std::size_t connection_capacity() noexcept;

struct StartCounts {
  int threads = 1;
  int workers = 1;
};

/// How fio_start's arguments resolve on a machine with `cores` processors.
StartCounts resolve_start_counts(int threads, int workers, int cores) noexcept;

} // namespace engine
