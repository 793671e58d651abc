// The fault handlers: a fault becomes a panic naming the signal and the address.
// Signal-handler code: like panic.cpp, it uses nothing from the C++ library.
#include "runtime/signals.hpp"

#include "panic_report.hpp"
#include "report_text.hpp"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <execinfo.h>
#include <ucontext.h>

namespace runtime {
namespace {

struct FaultName {
  int signo;
  const char *name;
};

constexpr FaultName fault_names[] = {
    {SIGSEGV, "Segmentation fault"},
    {SIGILL, "Illegal instruction"},
    {SIGBUS, "Bus error"},
    {SIGFPE, "Arithmetic exception"},
};

// Room for the report after the stack overflowed; the handler formats on this stack.
constexpr std::size_t alternate_stack_size = 64 * 1024;
alignas(16) constinit char alternate_stack[alternate_stack_size];

using detail::append_hex;
using detail::append_text;

void on_fault(int signo, siginfo_t *info, void *context) noexcept {
  const char *name = "Fatal signal";
  for (const FaultName &fault : fault_names)
    if (fault.signo == signo) name = fault.name;

  char message[96];
  std::size_t at = append_text(message, 0, sizeof message, name);
  at = append_text(message, at, sizeof message, " at address ");
  at = append_hex(message, at, sizeof message, reinterpret_cast<std::uintptr_t>(info->si_addr));

  // The trace starts where the fault happened, not in this handler.
  const void *fault_pc = nullptr;
#if defined(__x86_64__)
  fault_pc = reinterpret_cast<const void *>(
      static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
#endif
  detail::report_and_abort(message, at, fault_pc, false);
}

} // namespace

void install_fault_report() noexcept {
  // The first backtrace loads the unwinder, which allocates: do it now, not inside a fault.
  void *warm_up[1];
  ::backtrace(warm_up, 1);

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action{};
  action.sa_sigaction = on_fault;
  // SA_NODEFER: a fault inside the report reaches the handler again and ends as a nested panic.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const FaultName &fault : fault_names) ::sigaction(fault.signo, &action, nullptr);
}

} // namespace runtime
