// The server's signal set-up: faults reported as panics, and SIGPIPE made harmless.
//
// Both are called by the program at start, from the main thread, before other threads exist.
// They belong to the server, not to the add library, which carries only the panic report.
#pragma once

namespace runtime {

/// Reports SIGSEGV, SIGILL, SIGBUS and SIGFPE as panics naming the signal and the faulting
/// address, e.g. "Segmentation fault at address 0x0". The handlers run on an alternate signal
/// stack, so a stack overflow of the calling thread is reported too.
void install_fault_report() noexcept;

/// Catches SIGPIPE with a handler that does nothing, so a write to a closed socket or pipe
/// fails with EPIPE instead of ending the process. A caught signal, unlike an ignored one, is
/// back at its default in every program the process starts.
void install_noop_sigpipe_handler() noexcept;

} // namespace runtime
