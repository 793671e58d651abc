#include "runtime/brief_lock.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace runtime {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the futex word is the atomic");

void BriefLock::wait() noexcept {
  for (int spin = 0; spin < 200; ++spin) {
    __builtin_ia32_pause();
    std::uint32_t expected = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(expected, 1, std::memory_order_acquire))
      return;
  }
  // From here on the word says 2 while anyone may sleep, so the holder's release wakes one.
  while (word_.exchange(2, std::memory_order_acquire) != 0)
    ::syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
}

void BriefLock::wake() noexcept { ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

} // namespace runtime
