// The server's page handlers: "/home", "/index" and "/", and the answer for every other path.
#pragma once

#include <kalto/request.hpp>

#include <memory_resource>

namespace server {

/// The owner of the server's routes. Holds the program's allocator, which it neither owns
/// nor tears down; keeps nothing from one request to the next.
struct WebRouter {
  std::pmr::memory_resource *allocator;

  static WebRouter init(std::pmr::memory_resource *allocator);

  /// "/home": logs "warning: home" and answers "HOME!!!" from a copy taken from the
  /// allocator. Without memory it answers nothing, and the engine sends an empty 200.
  void home(kalto::Request req);

  /// "/index" and "/": logs "warning: index" and answers with "src/public/index.html",
  /// relative to the working directory; without that file the engine sends an empty 200.
  void index(kalto::Request req);
};

/// Every path without a route: 404 and "404 - Not Found".
void not_found(kalto::Request req);

} // namespace server
