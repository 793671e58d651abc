/*
 * Registers handlers under exact paths and dispatches each request to one of them. The engine side
 * can hold only a plain function pointer, so on_request_handler publishes the router in a static
 * pointer and returns a static entry that reads it back. That entry calls serve, which looks the
 * path up and falls back to the not-found handler or to a 404 of its own.
 */
#include <kalto/router.hpp>

#include <runtime/panic.hpp>

namespace kalto {

router router::init(std::pmr::memory_resource *allocator, Options options) {
  return router(allocator, options);
}

router::router(std::pmr::memory_resource *allocator, Options options)
    : routes(allocator), not_found(options.not_found) {}

void router::deinit() {
  // Built on the table's own allocator, because swapping containers whose allocators differ is
  // undefined here. The old storage goes back when this local is destroyed; clear() could keep the
  // bucket array.
  std::pmr::unordered_map<std::string_view, Callback> empty(routes.get_allocator());
  routes.swap(empty);
}

runtime::Result<void> router::insert(std::string_view path, Callback callback) {
  if (path.empty()) return runtime::fail(runtime::Error::EmptyPath);
  // Checked first because emplace would silently keep the old entry, and the caller is to hear of
  // the duplicate.
  if (routes.contains(path)) return runtime::fail(runtime::Error::AlreadyExists);
  // A failed insertion leaves an unordered map as it was.
  try {
    routes.emplace(path, callback);
  } catch (const std::bad_alloc &) {
    return runtime::fail(runtime::Error::OutOfMemory);
  }
  return {};
}

void (*router::on_request_handler())(Request) {
  _instance = this;
  return &kalto_on_request;
}

void router::kalto_on_request(Request request) {
  // Only on_request_handler hands this entry out, and it publishes a router first.
  if (_instance == nullptr) return;
  _instance->serve(request);
}

void router::serve(Request request) {
  std::string_view path = request.path.value_or("/");
  auto found = routes.find(path);
  if (found != routes.end()) {
    const Callback &entry = found->second;
    switch (entry.tag) {
    case CallbackTag::bound: {
      if (entry.bound.instance == 0 || entry.bound.handler == 0)
        runtime::panic("cast causes pointer to be null");
      auto handler = reinterpret_cast<BoundHandler>(entry.bound.handler);
      handler(entry.bound.instance, request);
      return;
    }
    case CallbackTag::unbound:
      entry.unbound(request);
      return;
    }
    // Reached only when the tag holds neither enumerator, as both cases return.
    runtime::panic("reached unreachable code");
  }
  if (not_found != nullptr) {
    not_found(request);
    return;
  }
  // Must precede sendBody, which sends the answer with whatever status is set by then.
  request.setStatus(http::StatusCode::not_found);
  (void)request.sendBody("404 Not Found");
}

} // namespace kalto
