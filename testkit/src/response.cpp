/*
 * Cuts HTTP answers from the front of a byte buffer that grows between calls. Until an answer is
 * complete, take_response returns nothing and leaves the buffer untouched, so the caller can
 * append more and call again.
 */
#include "testkit/response.hpp"

#include <cstdlib>
#include <strings.h>

namespace testkit {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// Ignores the case of names; if a name is repeated, the first one received wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

std::optional<Response> take_response(std::string &bytes, bool head_only, bool ended) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;

  Response r;
  r.head = bytes.substr(0, end + 4);
  std::string_view head(r.head);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const std::size_t sp1 = status_line.find(' ');
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, giving status 200 and reason "OK". With no
  // second space, the status takes the rest of the line.
  const std::size_t sp2 = status_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos) return std::nullopt;
  r.version = std::string(status_line.substr(0, sp1));
  r.status = std::atoi(std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)).c_str());
  if (sp2 != std::string_view::npos) r.reason = std::string(status_line.substr(sp2 + 1));
  std::size_t at = line_end + 2;
  while (at < end) {
    const std::size_t next = head.find("\r\n", at);
    const std::string_view line = head.substr(at, next - at);
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    at = next + 2;
  }

  // These answers have no body even when they announce a length, as one to HEAD may, so waiting
  // for one would stall.
  const bool no_body = head_only || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
  std::size_t used = end + 4;
  if (!no_body) {
    if (auto length = r.header("content-length")) {
      const std::size_t want = std::strtoull(length->c_str(), nullptr, 10);
      // used never exceeds the buffer's size here, so the subtraction can't wrap.
      if (bytes.size() - used < want) return std::nullopt;
      r.body = bytes.substr(used, want);
      used += want;
    } else {
      // Without a length, only the end of the input marks the end of the body.
      if (!ended) return std::nullopt;
      r.body = bytes.substr(used);
      used = bytes.size();
    }
  }
  bytes.erase(0, used);
  return r;
}

} // namespace testkit
