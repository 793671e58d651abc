// The error-return trace: the path an error took on its way out, innermost place first.
//
// The place that first returns an error calls `fail`, which starts a fresh trace on the
// calling thread; every caller that passes the error on calls `pass`, which adds its place:
//
//     runtime::Result<> open_listener() {
//       if (::bind(fd, addr, len) != 0) return runtime::fail(runtime::Error::ListenError);
//       ...
//     }
//     runtime::Result<> listen() {
//       if (auto r = open_listener(); !r) return runtime::pass(r.error());
//       ...
//     }
//
// and the program reports it with "error: {name}" followed by `write_error_trace(2)`.
// Each thread keeps room for 32 places; later ones are counted, not kept.
#pragma once

#include "runtime/error.hpp"

#include <expected>
#include <source_location>

namespace runtime {

/// The most places one trace keeps.
inline constexpr int error_trace_capacity = 32;

namespace detail {
void start_error_trace(std::source_location where) noexcept;
void add_to_error_trace(std::source_location where) noexcept;
} // namespace detail

/// Returns `error` and starts this thread's trace afresh at `where`. Errors of every set share
/// the thread's one trace.
template <ErrorSet E>
std::unexpected<E> fail(E error, std::source_location where = std::source_location::current()) noexcept {
  detail::start_error_trace(where);
  return std::unexpected(error);
}

/// Returns `error` and adds `where` to this thread's trace.
template <ErrorSet E>
std::unexpected<E> pass(E error, std::source_location where = std::source_location::current()) noexcept {
  detail::add_to_error_trace(where);
  return std::unexpected(error);
}

/// Writes this thread's trace to `fd`, innermost place first, one line each
/// ("  at src/file.cpp:123 in name"), then a "  (N more)" line for places that did not fit,
/// and clears the trace. On standard error the trace is written whole under `stderr_lock()`.
void write_error_trace(int fd) noexcept;

} // namespace runtime
