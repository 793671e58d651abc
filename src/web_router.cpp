/*
 * Answers the server's requests: home sends a short text from a temporary allocation, index sends
 * a file, and not_found sets the status before its text.
 */
#include "web_router.hpp"

#include <runtime/log.hpp>

#include <cstring>
#include <new>
#include <string_view>

namespace server {

WebRouter WebRouter::init(std::pmr::memory_resource *allocator) { return WebRouter{allocator}; }

void WebRouter::home(kalto::Request req) {
  runtime::log::warning<"home">();

  constexpr std::string_view text = "HOME!!!";
  void *copy = nullptr;
  try {
    copy = allocator->allocate(text.size(), 1);
  } catch (const std::bad_alloc &) {
    return;
  }
  std::memcpy(copy, text.data(), text.size());
  (void)req.sendBody(std::string_view(static_cast<const char *>(copy), text.size()));
  // Released only after sendBody has returned, with the same size and alignment as the allocation,
  // as memory_resource requires.
  allocator->deallocate(copy, text.size(), 1);
}

void WebRouter::index(kalto::Request req) {
  runtime::log::warning<"index">();
  (void)req.sendFile("src/public/index.html");
}

void not_found(kalto::Request req) {
  req.setStatus(kalto::http::StatusCode::not_found);
  (void)req.sendBody("404 - Not Found");
}

} // namespace server
