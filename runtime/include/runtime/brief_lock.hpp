// A lock for critical sections of a few dozen instructions or one short system call, such as
// the allocator's bookkeeping or one line written to standard error.
//
// A waiter spins a little before it sleeps, so two threads meeting at the lock do not pay a
// futex wait and wake each; a holder that was preempted still costs a waiter a sleep, not a
// core. Lockable, so std::lock_guard and std::unique_lock take it. constinit-constructible.
#pragma once

#include <atomic>
#include <cstdint>

namespace runtime {

class BriefLock {
public:
  constexpr BriefLock() noexcept = default;
  BriefLock(const BriefLock &) = delete;
  BriefLock &operator=(const BriefLock &) = delete;

  void lock() noexcept {
    std::uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) [[likely]]
      return;
    wait();
  }
  bool try_lock() noexcept {
    std::uint32_t expected = 0;
    return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  void unlock() noexcept {
    if (word_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
      wake();
  }

private:
  void wait() noexcept;
  void wake() noexcept;

  // 0 free, 1 held, 2 held with sleepers.
  std::atomic<std::uint32_t> word_{0};
};

} // namespace runtime
