// The program's general-purpose allocator, passed around as a `std::pmr::memory_resource *`.
#pragma once

#include "runtime/brief_lock.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>

namespace runtime {

/// A checked allocator over pages of its own.
///
/// It keeps a record of every block it hands out: size, alignment and the stack it was
/// allocated on (six frames, innermost first, starting at the allocator's caller). A free of a
/// block already freed, of an address it never handed out, or with another size or alignment
/// than the block was allocated with, is reported on standard error with the stacks involved
/// (the allocation's, the first free's when it is still known, and the bad free's) and is not
/// passed on: the block stays as it was.
///
/// A freed block's address is not handed out again at once: it waits in a quarantine behind
/// the frees that follow it (a few thousand, or a few megabytes of blocks), so a late second
/// free of it is still reported as a double free rather than freeing a newer block.
///
/// Blocks up to 16 KiB come from slabs of one size class, carved from one range of address
/// space that the allocator reserves at its first allocation and commits as it grows; larger
/// blocks are mappings of their own. The records live in pages of their own, apart from the
/// blocks, and are found from a block's address by arithmetic.
///
/// Thread-safe: the books are kept in shards, each with its own lock and range of address
/// space, and a thread allocates from its own shard, so threads that each free what they
/// allocated never wait on each other or trade cache lines. A free goes to the shard whose
/// range holds the block, whichever thread frees it; blocks over 16 KiB are all in the first
/// shard. The stacks are taken outside the lock, and each call holds one lock once, briefly.
/// Creating one allocates nothing. On exhaustion `allocate` throws `std::bad_alloc`, as
/// `memory_resource` requires.
class CheckedAllocator final : public std::pmr::memory_resource {
public:
  static constexpr int trace_depth = 6;

  CheckedAllocator() noexcept = default;
  CheckedAllocator(const CheckedAllocator &) = delete;
  CheckedAllocator &operator=(const CheckedAllocator &) = delete;

  // The program never tears its allocator down: whatever is still allocated, and the
  // bookkeeping, go back to the system with the process. Nothing is released or reported here.
  ~CheckedAllocator() override = default;

  /// Allocations currently live.
  std::size_t live_count() const noexcept;

private:
  struct State;

  void *do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void *p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override;

  static constexpr std::size_t shard_count = 8;
  struct alignas(64) Shard {
    mutable BriefLock lock;
    std::atomic<State *> state{nullptr}; // mapped at the shard's first allocation, then kept
  };

  void *allocate_large(std::size_t bytes, std::size_t alignment, void *const *trace);
  /// The calling thread's shard, with its books mapped; null when no memory is left for them.
  Shard &own_shard() noexcept;
  static State *books(Shard &shard) noexcept;
  /// The shard whose range holds `p`, if any.
  Shard *shard_holding(const void *p) noexcept;

  Shard shards_[shard_count];
};

} // namespace runtime
