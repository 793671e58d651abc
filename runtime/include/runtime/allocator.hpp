// The program's general-purpose allocator, passed around as a `std::pmr::memory_resource *`.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <mutex>

namespace runtime {

/// A checked allocator over the system's memory.
///
/// It keeps every live allocation with its size, alignment and the stack it was made on. A free
/// of memory already freed, or with another size or alignment than it was allocated with, is
/// reported on standard error with the stacks involved (the allocation's, the first free's when
/// it is still known, and the bad free's) and is not passed on to the system.
///
/// Thread-safe: allocation and free are serialised on the allocator's own lock. Creating one
/// allocates nothing; its bookkeeping lives in pages of its own, never in the allocator itself.
/// On exhaustion `allocate` throws `std::bad_alloc`, as `memory_resource` requires.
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
  struct Record;
  struct FreedRecord;

  void *do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void *p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override;

  Record *find(const void *p) const noexcept;
  void reserve_one();        // room for one more record; throws std::bad_alloc
  void insert(const Record &record) noexcept;
  void erase(Record *record) noexcept;
  void remember_free(const Record &record, void *const *free_trace) noexcept;
  const FreedRecord *find_freed(const void *p) const noexcept;

  mutable std::mutex mutex_;
  Record *table_ = nullptr;  // open addressing, power-of-two capacity
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  FreedRecord *freed_ = nullptr; // ring of recent frees, to name the first free of a double free
  std::size_t freed_next_ = 0;
};

} // namespace runtime
