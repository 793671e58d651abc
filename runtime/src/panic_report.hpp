// What the panic and the fault handlers share: the report itself.
#pragma once

#include <cstddef>

namespace runtime::detail {

/// Writes "thread {tid} panic: {message}" and the calling thread's stack, starting at the frame
/// whose address is `first_frame` when the stack holds it, then aborts. `first_frame` is a return
/// address for a panic and the faulting instruction itself for a fault. Async-signal-safe as far
/// as `backtrace` and `dladdr` are: nothing is allocated once `backtrace` has been called once.
[[noreturn]] void report_and_abort(const char *message, std::size_t length,
                                   const void *first_frame, bool first_is_return_address) noexcept;

} // namespace runtime::detail
