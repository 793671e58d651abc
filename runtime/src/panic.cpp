// Built without exceptions or RTTI and using nothing from the C++ library at run time: the add
// library carries this file into plain C programs.
#include "runtime/panic.hpp"

#include "panic_report.hpp"
#include "report_text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

namespace runtime {
namespace detail {
namespace {

// Taken for good by the first thread that panics; the process ends before anyone could release it.
constinit std::atomic<bool> report_taken{false};
constinit thread_local bool reporting = false;

constexpr int max_frames = 64;

// False once standard error cannot take more.
bool write_all(const char *text, std::size_t length) noexcept {
  while (length > 0) {
    ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// One line per frame: "module(function+0xoffset)[0xaddress]", or "module(+0xoffset)[...]" when the
// module does not export the function. A return address can lie just past its function (a call
// to a noreturn function is often the last instruction), so it is looked up one byte earlier.
bool write_frame(const void *address, bool is_return_address) noexcept {
  auto pc = reinterpret_cast<std::uintptr_t>(address);
  const void *lookup = reinterpret_cast<const void *>(is_return_address ? pc - 1 : pc);
  char line[512];
  std::size_t at = 0;
  Dl_info info{};
  if (::dladdr(lookup, &info) != 0) {
    if (info.dli_fname != nullptr) at = append_text(line, at, sizeof line, info.dli_fname);
    at = append(line, at, sizeof line, "(", 1);
    if (info.dli_sname != nullptr) {
      at = append_text(line, at, sizeof line, info.dli_sname);
      at = append(line, at, sizeof line, "+", 1);
      at = append_hex(line, at, sizeof line, pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    } else {
      at = append(line, at, sizeof line, "+", 1);
      at = append_hex(line, at, sizeof line, pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    }
    at = append(line, at, sizeof line, ")", 1);
  }
  at = append(line, at, sizeof line - 2, "[", 1);
  at = append_hex(line, at, sizeof line - 2, pc);
  at = append(line, at, sizeof line, "]\n", 2);
  return write_all(line, at);
}

[[noreturn]] void wait_for_the_end() noexcept {
  for (;;) ::pause();
}

} // namespace

void report_and_abort(const char *message, std::size_t length, const void *first_frame,
                      bool first_is_return_address) noexcept {
  if (reporting) {
    static constexpr char nested[] = "Panicked during a panic. Aborting.\n";
    write_all(nested, sizeof nested - 1);
    std::abort();
  }
  reporting = true;
  if (report_taken.exchange(true, std::memory_order_acq_rel)) wait_for_the_end();

  char head[160];
  std::size_t at = 0;
  at = append(head, at, sizeof head, "thread ", 7);
  at = append_decimal(head, at, sizeof head, static_cast<unsigned long>(::gettid()));
  at = append(head, at, sizeof head, " panic: ", 8);
  bool ok;
  if (at + length + 1 <= sizeof head) {
    at = append(head, at, sizeof head, message, length);
    head[at++] = '\n';
    ok = write_all(head, at);
  } else {
    ok = write_all(head, at) && write_all(message, length) && write_all("\n", 1);
  }

  if (ok) {
    void *frames[max_frames];
    int count = ::backtrace(frames, max_frames);
    int first = 0;
    for (int i = 0; i < count; ++i) {
      if (frames[i] == first_frame) {
        first = i;
        break;
      }
    }
    for (int i = first; i < count; ++i)
      if (!write_frame(frames[i], i != first || first_is_return_address)) break;
  }
  std::abort();
}

} // namespace detail

[[gnu::noinline]] void panic(std::string_view message) noexcept {
  detail::report_and_abort(message.data(), message.size(), __builtin_return_address(0), true);
}

} // namespace runtime
