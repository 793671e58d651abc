// The fatal-error report.
//
// A panic is the end of the process: it writes
//
//     thread {tid} panic: {message}
//
// to standard error (tid is the kernel's id of the calling thread), then a best-effort stack
// trace of that thread, innermost frame first, and ends the process as `abort()` does, by
// SIGABRT. A SIGABRT handler that returns does not save the process.
//
// The report is made with `write(2)` from stack buffers and allocates nothing, so the same path
// serves the fault handlers (runtime/signals.hpp). Function names appear in the trace only where the binary exports
// them: build programs with the ENABLE_EXPORTS target property (-rdynamic); addresses always do.
//
// This part of the runtime needs neither the C++ runtime nor initialisation, so a plain C
// program can carry it (the add library does).
#pragma once

#include <string_view>

namespace runtime {

/// Reports `message` and the calling thread's stack, then ends the process by SIGABRT.
///
/// Reports of several threads never interleave: the first thread to panic writes its report
/// whole while the others wait for the end. A panic raised while the same thread is still
/// reporting writes "Panicked during a panic. Aborting." and aborts at once. When standard
/// error cannot be written the rest of the report is skipped; the process still ends.
[[noreturn]] void panic(std::string_view message) noexcept;

} // namespace runtime
