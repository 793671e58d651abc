/*
 * Keeps a per-thread list of the source locations an error passed through and prints it as
 * indented lines. Starting a trace discards the previous one and records the first place; later
 * calls append until the fixed array is full, after which places are only counted. Writing formats
 * the list into a stack buffer, sends it out and empties it, so a second write prints nothing
 * until more is recorded.
 */
#include "runtime/error_trace.hpp"

#include "runtime/log.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <unistd.h>

namespace runtime {
namespace {

struct Trace {
  std::array<std::source_location, error_trace_capacity> places{};
  int count = 0;
  int dropped = 0;
};

constinit thread_local Trace trace;

void record(std::source_location where) noexcept {
  if (trace.count < error_trace_capacity) trace.places[static_cast<std::size_t>(trace.count++)] = where;
  else ++trace.dropped;
}

// The compiler's function name carries the return type and the parameters
// ("std::expected<void, runtime::Error> kalto::listen(int)"); the trace wants "kalto::listen".
std::string_view bare_name(std::string_view full) noexcept {
  // Operator names can themselves hold '<', '>', '(' or a space, which would upset both scans, so
  // they stay whole.
  if (full.find("operator") != std::string_view::npos) return full;
  std::size_t end = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    // In "std::function<void(int)> make()" the parenthesis after void is at depth 1 and is passed
    // over; the name ends after make.
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return full;
  std::size_t begin = 0;
  depth = 0;
  // Going backwards, '>' opens a bracket pair, so "void f<a, b>(int)" gives "f<a, b>" and not
  // "b>".
  for (std::size_t i = end; i-- > 0;) {
    char c = full[i];
    if (c == '>') ++depth;
    else if (c == '<') --depth;
    else if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  return full.substr(begin, end - begin);
}

class LineBuffer {
public:
  void append(std::string_view text) noexcept {
    // Text past the 16384 bytes is dropped, so a very long trace loses its tail.
    std::size_t n = std::min(text.size(), sizeof text_ - size_);
    std::copy_n(text.data(), n, text_ + size_);
    size_ += n;
  }
  void append(long value) noexcept {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    if (ec == std::errc{}) append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  std::string_view view() const noexcept { return {text_, size_}; }

private:
  char text_[16384];
  std::size_t size_ = 0;
};

void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

} // namespace

void detail::start_error_trace(std::source_location where) noexcept {
  trace.count = 0;
  trace.dropped = 0;
  record(where);
}

void detail::add_to_error_trace(std::source_location where) noexcept { record(where); }

void write_error_trace(int fd) noexcept {
  LineBuffer out;
  for (int i = 0; i < trace.count; ++i) {
    const std::source_location &place = trace.places[static_cast<std::size_t>(i)];
    out.append("  at ");
    out.append(place.file_name());
    out.append(":");
    out.append(static_cast<long>(place.line()));
    out.append(" in ");
    out.append(bare_name(place.function_name()));
    out.append("\n");
  }
  if (trace.dropped > 0) {
    out.append("  (");
    out.append(static_cast<long>(trace.dropped));
    out.append(" more)\n");
  }
  trace.count = 0;
  trace.dropped = 0;
  // Only standard error shares a lock with other writers; other descriptors are written without
  // one.
  if (fd == STDERR_FILENO) write_stderr(out.view());
  else write_all(fd, out.view());
}

} // namespace runtime
