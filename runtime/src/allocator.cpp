// The checked allocator.
//
// Small blocks (up to 16 KiB) come from 64 KiB slabs, each of one size class, carved in order
// from one reserved range of address space, so a block's slab is found by subtracting the
// range's start and shifting. Each slab has an array of slot records, one per block, in
// bookkeeping pages apart from the blocks: the record holds the block's size, alignment, state
// and the stacks of its allocation and last free. A free walks from the address to the record
// in a few instructions; no table of pointers is searched.
//
// A freed slot goes to the back of the quarantine; only when it reaches the front, thousands
// of frees later, does it return to its class's free list. Larger blocks are mappings of their
// own, kept in a small table by address; a freed one stays reserved, without memory behind
// it, while it waits in a quarantine of its own, so its address is not handed out either.
#include "runtime/allocator.hpp"

#include <mutex>

#include "runtime/log.hpp"
#include "runtime/panic.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace runtime {
namespace {

constexpr int depth = CheckedAllocator::trace_depth;
using Trace = void *[depth];

constexpr std::size_t page_size = 4096;
constexpr unsigned slab_shift = 16;
constexpr std::size_t slab_size = std::size_t{1} << slab_shift;
// Address space only, per shard: slabs are committed one by one as they are carved.
constexpr std::size_t arena_size = std::size_t{8} << 30;
constexpr std::size_t max_slabs = arena_size / slab_size;
constexpr std::size_t bookkeeping_piece = std::size_t{1} << 20;

// Frees a small slot waits behind before its address can be handed out again, and the most
// bytes of blocks that wait.
constexpr std::size_t quarantine_slots = 4096;
constexpr std::size_t quarantine_bytes = std::size_t{8} << 20;
constexpr std::size_t large_quarantine_blocks = 64;
constexpr std::size_t large_table_initial = 64;

// 16 to 128 by 16, then four classes to each doubling up to 16 KiB. Every power of two is a
// class, so every alignment up to the largest class has one.
constexpr std::size_t class_count = 8 + 7 * 4;
constexpr auto class_sizes = [] {
  std::array<std::uint32_t, class_count> sizes{};
  std::size_t i = 0;
  for (std::uint32_t size = 16; size <= 128; size += 16) sizes[i++] = size;
  for (std::uint32_t band = 128; band < 16384; band *= 2)
    for (std::uint32_t step = 1; step <= 4; ++step) sizes[i++] = band + step * band / 4;
  return sizes;
}();
constexpr std::size_t largest_small = class_sizes.back();

constexpr std::size_t class_of(std::size_t size) noexcept {
  if (size <= 128) return size == 0 ? 0 : (size + 15) / 16 - 1;
  // size lies in (2^k, 2^(k+1)], which holds four classes 2^(k-2) apart.
  unsigned k = static_cast<unsigned>(std::bit_width(size - 1)) - 1;
  std::size_t step = (size - (std::size_t{1} << k) + (std::size_t{1} << (k - 2)) - 1) >> (k - 2);
  return 8 + (k - 7) * 4 + step - 1;
}

static_assert(class_sizes[class_count - 1] == 16384);
static_assert([] {
  for (std::size_t size = 1; size <= largest_small; ++size) {
    std::size_t c = class_of(size);
    if (class_sizes[c] < size || (c > 0 && class_sizes[c - 1] >= size)) return false;
  }
  return true;
}());

enum class SlotState : std::uint8_t { unused, live, quarantined, free };

struct Slot {
  void *allocation[depth];
  void *last_free[depth];
  Slot *next_free;
  std::byte *block;
  std::uint32_t size;
  std::uint8_t alignment_shift;
  std::uint8_t size_class;
  SlotState state;
};

struct Slab {
  Slot *slots; // null: not carved
  std::uint32_t block_size;
  std::uint32_t slot_count;
};

struct SizeClass {
  Slot *free_list;
  Slab *carving; // the class's newest slab, whose slots from `carved` on were never used
  std::uint32_t carved;
};

struct Large {
  std::byte *address; // null: an empty entry
  std::size_t length;  // of the mapping, which starts at `address`
  std::size_t size;
  std::size_t alignment;
  bool freed;
  void *allocation[depth];
  void *last_free[depth];
};

void *map_pages(std::size_t bytes, int protection = PROT_READ | PROT_WRITE, int flags = 0) noexcept {
  void *pages = ::mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

constexpr std::size_t round_up(std::size_t value, std::size_t to) noexcept {
  return (value + to - 1) & ~(to - 1);
}

// ---- stacks ----------------------------------------------------------------------------

struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool known = false;
};

constinit thread_local StackBounds this_thread_stack;

// Once per thread. For the main thread the C library reads the process's maps (and allocates,
// from malloc, which is not this allocator).
[[gnu::noinline]] void learn_stack_bounds(StackBounds &bounds) noexcept {
  bounds.known = true;
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void *low = nullptr;
  std::size_t size = 0;
  if (::pthread_attr_getstack(&attributes, &low, &size) == 0) {
    bounds.low = reinterpret_cast<std::uintptr_t>(low);
    bounds.high = bounds.low + size;
  }
  ::pthread_attr_destroy(&attributes);
}

// The return addresses of the frames from `frame` outwards, by the chain of saved frame
// pointers. `frame` is the allocator's own frame, so the first address is its caller's.
// Code built without frame pointers (the C++ library's) may leave anything in the frame
// register, so each link is followed only while it stays on this thread's stack, above the
// frame before it and aligned; otherwise the trace ends there. Not instrumented: a wild link
// that passes the checks may still land in a sanitizer's red zone on the stack.
[[gnu::noinline, gnu::no_sanitize_address]] void capture_trace(Trace &trace, void *frame) noexcept {
  StackBounds &bounds = this_thread_stack;
  if (!bounds.known) learn_stack_bounds(bounds);
  auto *links = static_cast<void *const *>(frame);
  trace[0] = links[1];
  int count = 1;
  auto at = reinterpret_cast<std::uintptr_t>(frame);
  if (at >= bounds.low && at < bounds.high) {
    constexpr std::uintptr_t frame_bytes = 2 * sizeof(void *);
    while (count < depth) {
      auto next = reinterpret_cast<std::uintptr_t>(links[0]);
      if (next <= at || next % frame_bytes != 0 || next > bounds.high - frame_bytes) break;
      at = next;
      links = reinterpret_cast<void *const *>(next);
      if (links[1] == nullptr) break;
      trace[count++] = links[1];
    }
  }
  while (count < depth) trace[count++] = nullptr;
}

// ---- reports ---------------------------------------------------------------------------

// A report is formatted on the stack and written with one call.
class Report {
public:
  Report &text(std::string_view part) noexcept {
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
    for (int i = 0; i < depth && frames[i] != nullptr; ++i) {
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

// What a bad free found, copied out of the books so the report is made outside the lock.
struct BadFree {
  enum class Kind { none, not_allocated, wrong_size, double_free } kind = Kind::not_allocated;
  std::size_t size = 0;
  std::size_t alignment = 0;
  // Left unset until `take`: a free that goes through must not pay for clearing them.
  Trace allocation;
  Trace first_free;

  template <class Record>
  void take(Kind what, const Record &record, std::size_t record_size, std::size_t record_alignment) noexcept {
    kind = what;
    size = record_size;
    alignment = record_alignment;
    std::copy_n(record.allocation, depth, allocation);
    std::copy_n(record.last_free, depth, first_free);
  }
};

void report(const BadFree &found, const void *p, std::size_t bytes, std::size_t alignment,
            const Trace &free_trace) noexcept {
  Report out;
  switch (found.kind) {
  case BadFree::Kind::wrong_size:
    out.text("allocator: free of ").address(p).text(" with size ").number(bytes);
    out.text(" and alignment ").number(alignment).text(", allocated with size ");
    out.number(found.size).text(" and alignment ").number(found.alignment).text("\n");
    out.trace("allocated at", found.allocation);
    out.trace("freed at", free_trace);
    break;
  case BadFree::Kind::double_free:
    out.text("allocator: double free of ").address(p).text(" (size ").number(found.size).text(")\n");
    out.trace("allocated at", found.allocation);
    out.trace("first freed at", found.first_free);
    out.trace("freed again at", free_trace);
    break;
  case BadFree::Kind::not_allocated:
  case BadFree::Kind::none:
    out.text("allocator: free of ").address(p).text(", which is not allocated\n");
    out.trace("freed at", free_trace);
    break;
  }
  out.write();
}

} // namespace

// ---- the books -------------------------------------------------------------------------

// Fields read on every call and written rarely keep a cache line apart from those written on
// every call, so two threads taking turns do not also trade the first kind.
struct CheckedAllocator::State {
  std::byte *arena;
  Slab *slabs; // max_slabs entries, touched as slabs are carved
  std::size_t slabs_carved;

  alignas(64) std::size_t live;
  std::size_t quarantine_first;
  std::size_t quarantine_count;
  std::size_t quarantine_held; // bytes
  Slot *quarantine[quarantine_slots]; // a ring

  alignas(64) SizeClass classes[class_count];

  Large *large; // open addressing by address, power-of-two capacity
  std::size_t large_capacity;
  std::size_t large_count;
  std::byte *large_quarantine[large_quarantine_blocks]; // a ring of freed large addresses
  std::size_t large_quarantine_first;
  std::size_t large_quarantine_count;

  std::byte *bookkeeping; // the unused rest of the newest bookkeeping piece
  std::size_t bookkeeping_left;

  static State *create() noexcept;
  void *take_bookkeeping(std::size_t bytes) noexcept;
  Slot *take_slot(std::size_t size_class) noexcept;
  Slot *find_slot(const void *p) const noexcept;
  void quarantine_slot(Slot *slot) noexcept;

  Large *find_large(const void *p) const noexcept;
  bool reserve_large() noexcept;
  void insert_large(const Large &record) noexcept;
  void erase_large(Large *record) noexcept;
  // The mapping to unmap once the lock is released, if the quarantine let one go.
  std::pair<void *, std::size_t> quarantine_large(Large *record) noexcept;
};

CheckedAllocator::State *CheckedAllocator::State::create() noexcept {
  constexpr std::size_t state_bytes = round_up(sizeof(State), page_size);
  constexpr std::size_t slabs_bytes = round_up(max_slabs * sizeof(Slab), page_size);
  auto *state = static_cast<State *>(map_pages(state_bytes));
  auto *slabs = static_cast<Slab *>(map_pages(slabs_bytes, PROT_READ | PROT_WRITE, MAP_NORESERVE));
  auto *arena = static_cast<std::byte *>(map_pages(arena_size, PROT_NONE, MAP_NORESERVE));
  if (state == nullptr || slabs == nullptr || arena == nullptr) {
    if (state != nullptr) ::munmap(state, state_bytes);
    if (slabs != nullptr) ::munmap(slabs, slabs_bytes);
    if (arena != nullptr) ::munmap(arena, arena_size);
    return nullptr;
  }
  // Fresh pages are zero, which is every field's starting value.
  state->arena = arena;
  state->slabs = slabs;
  return state;
}

void *CheckedAllocator::State::take_bookkeeping(std::size_t bytes) noexcept {
  bytes = round_up(bytes, 64);
  if (bytes > bookkeeping_left) {
    std::size_t piece = std::max(bookkeeping_piece, round_up(bytes, page_size));
    auto *pages = static_cast<std::byte *>(map_pages(piece));
    if (pages == nullptr) return nullptr;
    bookkeeping = pages;
    bookkeeping_left = piece;
  }
  void *taken = bookkeeping;
  bookkeeping += bytes;
  bookkeeping_left -= bytes;
  return taken;
}

Slot *CheckedAllocator::State::take_slot(std::size_t size_class) noexcept {
  SizeClass &sizes = classes[size_class];
  if (Slot *slot = sizes.free_list) {
    sizes.free_list = slot->next_free;
    return slot;
  }
  if (sizes.carving == nullptr || sizes.carved == sizes.carving->slot_count) {
    if (slabs_carved == max_slabs) return nullptr;
    const std::uint32_t block_size = class_sizes[size_class];
    const std::uint32_t slot_count = static_cast<std::uint32_t>(slab_size / block_size);
    auto *slots = static_cast<Slot *>(take_bookkeeping(slot_count * sizeof(Slot)));
    if (slots == nullptr) return nullptr;
    std::byte *base = arena + (slabs_carved << slab_shift);
    if (::mprotect(base, slab_size, PROT_READ | PROT_WRITE) != 0) return nullptr;
    Slab &slab = slabs[slabs_carved++];
    slab = {slots, block_size, slot_count};
    sizes.carving = &slab;
    sizes.carved = 0;
  }
  Slab &slab = *sizes.carving;
  std::size_t index = static_cast<std::size_t>(&slab - slabs);
  Slot *slot = &slab.slots[sizes.carved];
  slot->block = arena + (index << slab_shift) + std::size_t{sizes.carved} * slab.block_size;
  slot->size_class = static_cast<std::uint8_t>(size_class);
  ++sizes.carved;
  return slot;
}

Slot *CheckedAllocator::State::find_slot(const void *p) const noexcept {
  auto offset = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(arena);
  if (offset >= slabs_carved << slab_shift) return nullptr;
  const Slab &slab = slabs[offset >> slab_shift];
  auto within = static_cast<std::uint32_t>(offset & (slab_size - 1));
  std::uint32_t index = within / slab.block_size;
  if (index >= slab.slot_count || index * slab.block_size != within) return nullptr;
  return &slab.slots[index];
}

void CheckedAllocator::State::quarantine_slot(Slot *slot) noexcept {
  const std::size_t block_size = class_sizes[slot->size_class];
  while (quarantine_count == quarantine_slots ||
         (quarantine_count > 0 && quarantine_held + block_size > quarantine_bytes)) {
    Slot *oldest = quarantine[quarantine_first];
    quarantine_first = (quarantine_first + 1) % quarantine_slots;
    --quarantine_count;
    quarantine_held -= class_sizes[oldest->size_class];
    oldest->state = SlotState::free;
    SizeClass &sizes = classes[oldest->size_class];
    oldest->next_free = sizes.free_list;
    sizes.free_list = oldest;
  }
  quarantine[(quarantine_first + quarantine_count) % quarantine_slots] = slot;
  ++quarantine_count;
  quarantine_held += block_size;
  slot->state = SlotState::quarantined;
}

namespace {

std::size_t large_home(const void *p, std::size_t capacity) noexcept {
  auto key = reinterpret_cast<std::uintptr_t>(p) >> 12;
  return static_cast<std::size_t>(key * 0x9E3779B97F4A7C15ull >> 20) & (capacity - 1);
}

} // namespace

Large *CheckedAllocator::State::find_large(const void *p) const noexcept {
  if (large_capacity == 0 || p == nullptr) return nullptr;
  for (std::size_t i = large_home(p, large_capacity);; i = (i + 1) & (large_capacity - 1)) {
    if (large[i].address == p) return &large[i];
    if (large[i].address == nullptr) return nullptr;
  }
}

bool CheckedAllocator::State::reserve_large() noexcept {
  if ((large_count + 1) * 4 <= large_capacity * 3) return true;
  std::size_t capacity = large_capacity == 0 ? large_table_initial : large_capacity * 2;
  auto *table = static_cast<Large *>(map_pages(round_up(capacity * sizeof(Large), page_size)));
  if (table == nullptr) return false;
  Large *old_table = std::exchange(large, table);
  std::size_t old_capacity = std::exchange(large_capacity, capacity);
  large_count = 0;
  for (std::size_t i = 0; i < old_capacity; ++i)
    if (old_table[i].address != nullptr) insert_large(old_table[i]);
  if (old_table != nullptr) ::munmap(old_table, round_up(old_capacity * sizeof(Large), page_size));
  return true;
}

void CheckedAllocator::State::insert_large(const Large &record) noexcept {
  std::size_t i = large_home(record.address, large_capacity);
  while (large[i].address != nullptr) i = (i + 1) & (large_capacity - 1);
  large[i] = record;
  ++large_count;
}

// Linear probing: later records of the same run move back into the hole.
void CheckedAllocator::State::erase_large(Large *record) noexcept {
  std::size_t hole = static_cast<std::size_t>(record - large);
  std::size_t mask = large_capacity - 1;
  for (std::size_t i = (hole + 1) & mask; large[i].address != nullptr; i = (i + 1) & mask) {
    std::size_t home = large_home(large[i].address, large_capacity);
    // Move it when its home is not between the hole (exclusive) and its slot (inclusive).
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      large[hole] = large[i];
      hole = i;
    }
  }
  large[hole].address = nullptr;
  --large_count;
}

std::pair<void *, std::size_t> CheckedAllocator::State::quarantine_large(Large *record) noexcept {
  // The range stays reserved, so no mapping can take the address, but its memory goes back.
  ::mmap(record->address, record->length, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  record->freed = true;
  std::byte *address = record->address; // the erase below may move the record
  std::pair<void *, std::size_t> released{nullptr, 0};
  if (large_quarantine_count == large_quarantine_blocks) {
    std::byte *oldest = large_quarantine[large_quarantine_first];
    large_quarantine_first = (large_quarantine_first + 1) % large_quarantine_blocks;
    --large_quarantine_count;
    if (Large *old = find_large(oldest)) {
      released = {old->address, old->length};
      erase_large(old);
    }
  }
  large_quarantine[(large_quarantine_first + large_quarantine_count) % large_quarantine_blocks] = address;
  ++large_quarantine_count;
  return released;
}

// ---- the allocator ---------------------------------------------------------------------

std::size_t CheckedAllocator::live_count() const noexcept {
  std::size_t live = 0;
  for (const Shard &shard : shards_) {
    std::lock_guard hold(shard.lock);
    if (const State *state = shard.state.load(std::memory_order_acquire)) live += state->live;
  }
  return live;
}

namespace {

// Threads bound to each shard index, so that a new thread takes the least used one, also when
// threads come and go.
constinit std::atomic<std::uint32_t> shard_users[8]{};

struct ShardBinding {
  std::uint32_t index = UINT32_MAX;
  std::uint32_t bind() noexcept {
    std::uint32_t least = 0;
    for (std::uint32_t i = 1; i < std::size(shard_users); ++i)
      if (shard_users[i].load(std::memory_order_relaxed) < shard_users[least].load(std::memory_order_relaxed)) least = i;
    shard_users[least].fetch_add(1, std::memory_order_relaxed);
    return index = least;
  }
  ~ShardBinding() {
    if (index != UINT32_MAX) shard_users[index].fetch_sub(1, std::memory_order_relaxed);
  }
};

thread_local ShardBinding this_thread_shard;

} // namespace

CheckedAllocator::Shard &CheckedAllocator::own_shard() noexcept {
  static_assert(std::size(shard_users) == shard_count);
  const std::uint32_t index = this_thread_shard.index;
  return shards_[index != UINT32_MAX ? index : this_thread_shard.bind()];
}

// Called with the shard's lock held.
CheckedAllocator::State *CheckedAllocator::books(Shard &shard) noexcept {
  State *state = shard.state.load(std::memory_order_relaxed);
  if (state == nullptr && (state = State::create()) != nullptr) shard.state.store(state, std::memory_order_release);
  return state;
}

// The freeing thread's own shard is asked first: the others' lines hold their busy locks.
CheckedAllocator::Shard *CheckedAllocator::shard_holding(const void *p) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  auto holds = [address](const Shard &shard) {
    const State *state = shard.state.load(std::memory_order_acquire);
    return state != nullptr && address - reinterpret_cast<std::uintptr_t>(state->arena) < arena_size;
  };
  Shard &own = own_shard();
  if (holds(own)) return &own;
  for (Shard &shard : shards_)
    if (&shard != &own && holds(shard)) return &shard;
  return nullptr;
}

void *CheckedAllocator::do_allocate(std::size_t bytes, std::size_t alignment) {
  Trace trace;
  capture_trace(trace, __builtin_frame_address(0));
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) panic("allocator: alignment is not a power of two");

  std::size_t size_class = class_count;
  if (bytes <= largest_small && alignment <= largest_small) {
    size_class = class_of(std::max(bytes, alignment > 16 ? alignment : 0));
    while (size_class < class_count && class_sizes[size_class] % alignment != 0) ++size_class;
  }
  if (size_class == class_count) return allocate_large(bytes, alignment, trace);

  Shard &shard = own_shard();
  std::lock_guard hold(shard.lock);
  State *state = books(shard);
  if (state == nullptr) throw std::bad_alloc();
  Slot *slot = state->take_slot(size_class);
  if (slot == nullptr) throw std::bad_alloc();
  std::copy_n(trace, depth, slot->allocation);
  slot->size = static_cast<std::uint32_t>(bytes);
  slot->alignment_shift = static_cast<std::uint8_t>(std::countr_zero(alignment));
  slot->state = SlotState::live;
  ++state->live;
  return slot->block;
}

void *CheckedAllocator::allocate_large(std::size_t bytes, std::size_t alignment, void *const *trace) {
  // The mapping is made before taking the lock; above a page, the alignment is cut out of a
  // larger one.
  const std::size_t slack = alignment > page_size ? alignment : 0;
  if (bytes > SIZE_MAX - slack - page_size) throw std::bad_alloc();
  const std::size_t length = round_up(std::max<std::size_t>(bytes, 1), page_size);
  auto *mapped = static_cast<std::byte *>(map_pages(length + slack));
  if (mapped == nullptr) throw std::bad_alloc();
  std::byte *address = mapped;
  if (slack != 0) {
    address = reinterpret_cast<std::byte *>(round_up(reinterpret_cast<std::uintptr_t>(mapped), alignment));
    if (address != mapped) ::munmap(mapped, static_cast<std::size_t>(address - mapped));
    std::size_t after = slack - static_cast<std::size_t>(address - mapped);
    if (after != 0) ::munmap(address + length, after);
  }

  Large record{.address = address, .length = length, .size = bytes, .alignment = alignment,
               .freed = false, .allocation = {}, .last_free = {}};
  std::copy_n(trace, depth, record.allocation);
  {
    Shard &shard = shards_[0];
    std::lock_guard hold(shard.lock);
    State *state = books(shard);
    if (state != nullptr && state->reserve_large()) {
      state->insert_large(record);
      ++state->live;
      return address;
    }
  }
  ::munmap(address, length);
  throw std::bad_alloc();
}

void CheckedAllocator::do_deallocate(void *p, std::size_t bytes, std::size_t alignment) {
  Trace free_trace;
  capture_trace(free_trace, __builtin_frame_address(0));

  BadFree found;
  std::pair<void *, std::size_t> release{nullptr, 0};
  {
    // A block of a shard's range is a small one of that shard; any other is large or none.
    Shard *shard = shard_holding(p);
    const bool small = shard != nullptr;
    if (!small) shard = &shards_[0];
    std::lock_guard hold(shard->lock);
    State *state = shard->state.load(std::memory_order_relaxed);
    if (state == nullptr) {
      // Nothing was ever allocated here.
    } else if (Slot *slot = small ? state->find_slot(p) : nullptr) {
      const std::size_t slot_alignment = std::size_t{1} << slot->alignment_shift;
      switch (slot->state) {
      case SlotState::live:
        if (slot->size == bytes && slot_alignment == alignment) {
          std::copy_n(free_trace, depth, slot->last_free);
          state->quarantine_slot(slot);
          --state->live;
          return;
        }
        found.take(BadFree::Kind::wrong_size, *slot, slot->size, slot_alignment);
        break;
      case SlotState::quarantined:
      case SlotState::free:
        found.take(BadFree::Kind::double_free, *slot, slot->size, slot_alignment);
        break;
      case SlotState::unused: break;
      }
    } else if (Large *large = small ? nullptr : state->find_large(p)) {
      if (large->freed) found.take(BadFree::Kind::double_free, *large, large->size, large->alignment);
      else if (large->size != bytes || large->alignment != alignment)
        found.take(BadFree::Kind::wrong_size, *large, large->size, large->alignment);
      else {
        std::copy_n(free_trace, depth, large->last_free);
        release = state->quarantine_large(large);
        --state->live;
        found.kind = BadFree::Kind::none;
      }
    }
  }
  if (found.kind == BadFree::Kind::none) {
    if (release.first != nullptr) ::munmap(release.first, release.second);
    return;
  }
  // A bad free is reported and not passed on: the block stays as it is.
  report(found, p, bytes, alignment, free_trace);
}

bool CheckedAllocator::do_is_equal(const std::pmr::memory_resource &other) const noexcept {
  // Each allocator knows just its own blocks, so one cannot free what another allocated.
  return this == &other;
}

} // namespace runtime
