// brelk: the web server on port 4000.
#include "web_router.hpp"

#include <kalto/kalto.hpp>
#include <kalto/router.hpp>
#include <runtime/allocator.hpp>
#include <runtime/error_trace.hpp>
#include <runtime/log.hpp>
#include <runtime/signals.hpp>

namespace server {
namespace {

constexpr char public_folder[] = "src/public";

// Releases the route table on every way out of start-up and after the engine stopped.
struct RouteTableRelease {
  // Held by reference, so the router must be declared before this object and outlive it.
  kalto::router &routes;
  ~RouteTableRelease() { routes.deinit(); }
};

runtime::Result<void> main() {
  // Never torn down: its memory goes back to the system with the process.
  runtime::CheckedAllocator gpa;
  std::pmr::memory_resource *allocator = &gpa;

  kalto::router router = kalto::router::init(allocator, {.not_found = not_found});
  // Placed before the first registration, so an early return from any of the registrations or from
  // listen still releases the routes. Locals die in reverse order, so deinit runs while the router
  // still exists.
  RouteTableRelease release{router};
  // The routes are given this object's address, so it has to stay in this frame until the engine
  // has stopped.
  WebRouter web_router = WebRouter::init(allocator);

  if (auto r = router.handle_func<&WebRouter::home>("/home", &web_router); !r)
    return runtime::pass(r.error());
  if (auto r = router.handle_func<&WebRouter::index>("/index", &web_router); !r)
    return runtime::pass(r.error());
  if (auto r = router.handle_func<&WebRouter::index>("/", &web_router); !r)
    return runtime::pass(r.error());

  kalto::HttpListener listener = kalto::HttpListener::init({
      .port = 4000,
      .interface = nullptr,
      .on_request = router.on_request_handler(),
      .on_response = nullptr,
      .on_upgrade = nullptr,
      .on_finish = nullptr,
      .udata = nullptr,
      .public_folder = std::string_view(public_folder),
      .max_clients = 100000,
      .max_body_size = std::nullopt,
      .timeout = std::nullopt,
      .log = true,
      .ws_timeout = 40,
      .ws_max_msg_size = 262144,
      .tls = std::nullopt,
  });
  // Listening comes before the message below, so a failure here returns the error and the server
  // never claims to be listening.
  if (auto r = listener.listen(); !r) return runtime::pass(r.error());

  runtime::write_stderr("Listening on 0.0.0.0:4000\n");
  kalto::start({.threads = 2, .workers = 1});
  return {};
}

} // namespace
} // namespace server

int main() {
  // Both handlers are installed before server::main, so they are already in place during start-up.
  runtime::install_fault_report();
  runtime::install_noop_sigpipe_handler();
  // An error passed up from start-up ends here: its name is logged, the trace goes to descriptor 2
  // and the exit status is 1.
  if (auto result = server::main(); !result) {
    runtime::log::error(runtime::error_name(result.error()));
    runtime::write_error_trace(2);
    return 1;
  }
  return 0;
}
