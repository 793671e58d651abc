/*
 * Wraps operator new and delete with books on every live block, so that a free that does not match
 * its allocation is reported on standard error instead of carried out. An allocation stores its
 * size, alignment and stack in a hash table keyed by address; a matching free moves that record
 * into a ring of recent frees, from which a later second free is recognised. Threads share the
 * table, the ring and their counters under mutex_, while stacks are captured and reports written
 * outside it. Both stores come from mmap, so keeping the books does not itself call operator new.
 */
#include "runtime/allocator.hpp"

#include "runtime/log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <dlfcn.h>
#include <execinfo.h>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <utility>

namespace runtime {

struct CheckedAllocator::Record {
  void *address; // null: an empty slot
  std::size_t size;
  std::size_t alignment;
  void *trace[trace_depth];
};

struct CheckedAllocator::FreedRecord {
  Record record;
  void *free_trace[trace_depth];
};

namespace {

constexpr std::size_t initial_capacity = 1024;
constexpr std::size_t freed_ring_size = 1024;

// The stack from `caller` (the allocator's return address) outwards. Anchored on that address
// rather than on a count of frames to skip, which differs when `backtrace` is intercepted.
void capture_trace(void *(&trace)[CheckedAllocator::trace_depth], const void *caller) noexcept {
  // The eight extra frames make room for the allocator's own frames ahead of `caller`, which are
  // cut off below.
  constexpr int room = CheckedAllocator::trace_depth + 8;
  void *frames[room] = {};
  int count = ::backtrace(frames, room);
  int first = 0;
  while (first < count && frames[first] != caller) ++first;
  // When the caller is not in the stack, the trace starts at frame 0 rather than being lost.
  if (first == count) first = 0;
  for (int i = 0; i < CheckedAllocator::trace_depth; ++i)
    trace[i] = first + i < count ? frames[first + i] : nullptr;
}

void *map_pages(std::size_t bytes) noexcept {
  void *pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

// The mask replaces a modulo and needs a power of two, which doubling from initial_capacity
// ensures. The multiplication spreads neighbouring addresses over the table.
std::size_t slot_of(const void *p, std::size_t capacity) noexcept {
  auto key = reinterpret_cast<std::uintptr_t>(p);
  return static_cast<std::size_t>((key >> 4) * 0x9E3779B97F4A7C15ull >> 17) & (capacity - 1);
}

// A report is formatted on the stack and written with one call.
class Report {
public:
  Report &text(std::string_view part) noexcept {
    // Text past the end of the buffer is dropped; size_ never exceeds the buffer, so the
    // subtraction cannot wrap.
    std::size_t n = std::min(part.size(), sizeof text_ - size_);
    std::copy_n(part.data(), n, text_ + size_);
    size_ += n;
    return *this;
  }
  Report &number(std::size_t value) noexcept {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return text({digits, static_cast<std::size_t>(end - digits)});
  }
  Report &address(const void *p) noexcept {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(p), 16);
    return text("0x").text({digits, static_cast<std::size_t>(end - digits)});
  }
  Report &trace(std::string_view title, void *const *frames) noexcept {
    text("  ").text(title).text(":\n");
    for (int i = 0; i < CheckedAllocator::trace_depth && frames[i] != nullptr; ++i) {
      text("    ");
      // A return address: looked up one byte earlier, in case the call ends its function.
      Dl_info info{};
      if (::dladdr(static_cast<const char *>(frames[i]) - 1, &info) != 0 && info.dli_sname != nullptr) {
        text(info.dli_sname).text("+");
        address(reinterpret_cast<const void *>(static_cast<const char *>(frames[i]) -
                                               static_cast<const char *>(info.dli_saddr)));
        text(" ");
      }
      text("[").address(frames[i]).text("]\n");
    }
    return *this;
  }
  void write() const noexcept { write_stderr({text_, size_}); }

private:
  char text_[4096];
  std::size_t size_ = 0;
};

} // namespace

std::size_t CheckedAllocator::live_count() const noexcept {
  std::lock_guard hold(mutex_);
  return count_;
}

void *CheckedAllocator::do_allocate(std::size_t bytes, std::size_t alignment) {
  Record record{};
  capture_trace(record.trace, __builtin_return_address(0));
  record.size = bytes;
  record.alignment = alignment;

  std::lock_guard hold(mutex_);
  // Making room comes first because it can throw: at this point no block exists that could leak.
  // If operator new throws next, nothing has been inserted and the count still holds.
  reserve_one();
  record.address = ::operator new(bytes, std::align_val_t(alignment));
  insert(record);
  return record.address;
}

void CheckedAllocator::do_deallocate(void *p, std::size_t bytes, std::size_t alignment) {
  void *free_trace[trace_depth];
  capture_trace(free_trace, __builtin_return_address(0));

  // Copies, because once the lock is released another thread may move or overwrite the records
  // they come from.
  Record allocated{};
  FreedRecord first_free{};
  bool live = false;
  bool freed_before = false;
  {
    std::lock_guard hold(mutex_);
    if (Record *record = find(p)) {
      live = true;
      allocated = *record;
      if (record->size == bytes && record->alignment == alignment) {
        // Erasing and deleting happen under the lock that do_allocate also holds, so the address
        // cannot be handed out again while its old record is in the table. `record` is stale after
        // this; the copy goes to the ring.
        erase(record);
        ::operator delete(p, bytes, std::align_val_t(alignment));
        remember_free(allocated, free_trace);
        return;
      }
    } else if (const FreedRecord *freed = find_freed(p)) {
      freed_before = true;
      first_free = *freed;
    }
  }

  // A bad free is reported and not passed on: the block stays as it is.
  Report report;
  if (live) {
    report.text("allocator: free of ").address(p).text(" with size ").number(bytes);
    report.text(" and alignment ").number(alignment).text(", allocated with size ");
    report.number(allocated.size).text(" and alignment ").number(allocated.alignment).text("\n");
    report.trace("allocated at", allocated.trace);
  } else if (freed_before) {
    report.text("allocator: double free of ").address(p).text(" (size ");
    report.number(first_free.record.size).text(")\n");
    report.trace("allocated at", first_free.record.trace);
    report.trace("first freed at", first_free.free_trace);
  } else {
    report.text("allocator: free of ").address(p).text(", which is not allocated\n");
  }
  report.trace(freed_before ? "freed again at" : "freed at", free_trace);
  report.write();
}

bool CheckedAllocator::do_is_equal(const std::pmr::memory_resource &other) const noexcept {
  // Each allocator knows just its own blocks, so one cannot free what another allocated.
  return this == &other;
}

CheckedAllocator::Record *CheckedAllocator::find(const void *p) const noexcept {
  if (capacity_ == 0 || p == nullptr) return nullptr;
  // Ends at the record or at the first empty slot; reserve_one keeps a quarter of the table empty,
  // so there is one to meet.
  for (std::size_t i = slot_of(p, capacity_);; i = (i + 1) & (capacity_ - 1)) {
    if (table_[i].address == p) return &table_[i];
    if (table_[i].address == nullptr) return nullptr;
  }
}

void CheckedAllocator::reserve_one() {
  // Grows beyond three quarters full: with 1024 slots the 768th record still fits (3072 <= 3072)
  // and the 769th doubles the table. A capacity of 0 also gets past this test.
  if ((count_ + 1) * 4 <= capacity_ * 3) return;
  std::size_t capacity = capacity_ == 0 ? initial_capacity : capacity_ * 2;
  auto *table = static_cast<Record *>(map_pages(capacity * sizeof(Record)));
  // Thrown before a member changes, so the old table stays usable. Fresh anonymous pages are
  // zeroed, which makes each slot empty.
  if (table == nullptr) throw std::bad_alloc();
  Record *old_table = std::exchange(table_, table);
  std::size_t old_capacity = std::exchange(capacity_, capacity);
  // insert counts each record again as it is rehashed.
  count_ = 0;
  for (std::size_t i = 0; i < old_capacity; ++i)
    if (old_table[i].address != nullptr) insert(old_table[i]);
  if (old_table != nullptr) ::munmap(old_table, old_capacity * sizeof(Record));
}

void CheckedAllocator::insert(const Record &record) noexcept {
  std::size_t i = slot_of(record.address, capacity_);
  while (table_[i].address != nullptr) i = (i + 1) & (capacity_ - 1);
  table_[i] = record;
  ++count_;
}

// Linear probing: later records of the same run move back into the hole.
void CheckedAllocator::erase(Record *record) noexcept {
  std::size_t hole = static_cast<std::size_t>(record - table_);
  std::size_t mask = capacity_ - 1;
  for (std::size_t i = (hole + 1) & mask; table_[i].address != nullptr; i = (i + 1) & mask) {
    std::size_t home = slot_of(table_[i].address, capacity_);
    // Move it when its home is not between the hole (exclusive) and its slot (inclusive).
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      table_[hole] = table_[i];
      hole = i;
    }
  }
  table_[hole].address = nullptr;
  --count_;
}

void CheckedAllocator::remember_free(const Record &record, void *const *free_trace) noexcept {
  if (freed_ == nullptr) {
    freed_ = static_cast<FreedRecord *>(map_pages(freed_ring_size * sizeof(FreedRecord)));
    if (freed_ == nullptr) return; // only the naming of a first free is lost
  }
  // freed_next_ counts all remembered frees and is reduced only here, so the 1025th overwrites the
  // oldest.
  FreedRecord &slot = freed_[freed_next_++ % freed_ring_size];
  slot.record = record;
  std::copy_n(free_trace, trace_depth, slot.free_trace);
}

const CheckedAllocator::FreedRecord *CheckedAllocator::find_freed(const void *p) const noexcept {
  if (freed_ == nullptr) return nullptr;
  std::size_t kept = std::min(freed_next_, freed_ring_size);
  // Goes from newest to oldest, so an address that was reused and freed several times yields its
  // latest free.
  for (std::size_t back = 1; back <= kept; ++back) {
    const FreedRecord &slot = freed_[(freed_next_ - back) % freed_ring_size];
    if (slot.record.address == p) return &slot;
  }
  return nullptr;
}

} // namespace runtime
