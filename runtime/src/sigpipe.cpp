#include "runtime/signals.hpp"

#include <csignal>

namespace runtime {
namespace {

void on_sigpipe(int) {}

} // namespace

void install_noop_sigpipe_handler() noexcept {
  struct sigaction action{};
  action.sa_handler = on_sigpipe;
  // A SIGPIPE sent from outside then does not cut another thread's wait short either.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace runtime
