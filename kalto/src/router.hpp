// The exact-path router: maps a request's path to the handler registered for it, and hands
// every other request to a not-found handler, or answers it with 404 itself.
//
// Usage:
//   auto r = router::init(allocator, {.not_found = my_not_found});
//   r.handle_func<&Pages::home>("/home", &pages);   // any owner type
//   settings.on_request = r.on_request_handler();
//
// Only the path is consulted: not the method, the query, the headers or the body. Keys match
// by exact byte equality and are borrowed: the text behind each registered path must outlive
// the router. The table is written before the engine starts and only read while it runs, so
// routing takes no lock and allocates nothing.
#pragma once

#include <kalto/request.hpp>

#include <runtime/error.hpp>
#include <runtime/error_trace.hpp>

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace kalto {

struct router {
  /// The settings of `init`.
  struct Options {
    void (*not_found)(Request) = nullptr; ///< unset: the router answers 404 itself
  };

  enum class CallbackTag : std::uint8_t { bound = 0, unbound = 1 };

  /// A route entry: a handler bound to its owner, or a plain function of a request.
  struct Callback {
    /// `handler` is the address of a function taking `instance` and a Request.
    struct Bound {
      std::uintptr_t instance;
      std::uintptr_t handler;
    };

    CallbackTag tag;
    union {
      Bound bound;
      void (*unbound)(Request);
    };
  };

  /// The route table: borrowed path text to entry, with storage from the router's allocator.
  std::pmr::unordered_map<std::string_view, Callback> routes;
  void (*not_found)(Request) = nullptr;

  /// The router whose `on_request_handler` ran last; `kalto_on_request` routes through it.
  static inline router *_instance = nullptr;

  /// An empty router on `allocator`. Allocates nothing.
  static router init(std::pmr::memory_resource *allocator, Options options);

  router(std::pmr::memory_resource *allocator, Options options);
  router(const router &) = delete; // the published address must stay valid
  router &operator=(const router &) = delete;

  /// Returns the table's storage to the allocator; the key texts are not touched.
  void deinit();

  /// Registers `Handler` (a member function of `Owner` taking a Request, or a function of an
  /// `Owner*` and a Request) for the exact `path`, called with `instance`.
  /// EmptyPath for an empty path, AlreadyExists when the path is registered (the first
  /// entry stays), OutOfMemory when the table cannot grow (the table stays as it was).
  template <auto Handler, class Owner>
    requires std::is_invocable_v<decltype(Handler), Owner *, Request>
  runtime::Result<void> handle_func(std::string_view path, Owner *instance);

  /// Publishes this router in `_instance` and returns the request entry for `on_request`.
  void (*on_request_handler())(Request);

  /// The request entry: serves the request on the published router.
  static void kalto_on_request(Request request);

  /// Dispatches one request: an absent path counts as "/".
  void serve(Request request);

private:
  using BoundHandler = void (*)(std::uintptr_t instance, Request request);

  template <auto Handler, class Owner>
  static void invokeBound(std::uintptr_t instance, Request request) {
    std::invoke(Handler, reinterpret_cast<Owner *>(instance), request);
  }

  runtime::Result<void> insert(std::string_view path, Callback callback);
};

template <auto Handler, class Owner>
  requires std::is_invocable_v<decltype(Handler), Owner *, Request>
runtime::Result<void> router::handle_func(std::string_view path, Owner *instance) {
  // The handler word is a trampoline that knows the owner's type, so the call through it
  // is made with the function's own type.
  BoundHandler trampoline = &invokeBound<Handler, Owner>;
  Callback entry{.tag = CallbackTag::bound,
                 .bound = {.instance = reinterpret_cast<std::uintptr_t>(instance),
                           .handler = reinterpret_cast<std::uintptr_t>(trampoline)}};
  if (auto stored = insert(path, entry); !stored) return runtime::pass(stored.error());
  return {};
}

} // namespace kalto
