#include "head_check.hpp"

#include "header_text.hpp"

namespace engine {
namespace {

// uri-host [":" port]: a name, an IPv4 address or a bracketed IP literal (RFC 3986, 3.2.2).
// Checked by its characters only; an empty Host is valid.
bool is_valid_host(std::string_view host) noexcept {
  constexpr std::string_view marks = "-._~%!$&'()*+,;=:[]";
  for (char c : host) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && marks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Calls `each` with every element of a comma-separated list, whitespace trimmed, empty
// elements left out (RFC 9110, 5.6.1); stops early when it returns false.
template <class Each>
void for_each_element(std::string_view list, Each each) noexcept {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trim_whitespace(list.substr(0, comma));
    if (!element.empty() && !each(element)) return;
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A coding's name, without its parameters.
std::string_view coding_name(std::string_view element) noexcept {
  return trim_whitespace(element.substr(0, element.find(';')));
}

struct Target {
  std::string_view path_and_query;
  bool absolute = false;
};

std::optional<Target> read_target(std::string_view target, std::string_view method) noexcept {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!starts_with_ignoring_case(target, scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const std::size_t start = rest.find_first_of("/?");
    return Target{start == std::string_view::npos ? std::string_view() : rest.substr(start), true};
  }
  // A path without its leading "/" must never reach the public folder.
  if (target.starts_with('/') || (target == "*" && method == "OPTIONS")) return Target{target, false};
  return std::nullopt;
}

// The transfer codings over every Transfer-Encoding field, in order: chunked must come last
// and only once (RFC 9112, 6.3); any other coding is one the engine does not implement.
std::optional<RequestFault> check_transfer_codings(const RequestParser &head) noexcept {
  std::size_t codings = 0;
  std::size_t chunked_at = 0; // 1-based position of the last "chunked"; 0: none
  bool chunked_twice = false;
  for (const HeaderField &field : head.fields()) {
    if (field.known != KnownHeader::transfer_encoding) continue;
    for_each_element(field.value, [&](std::string_view element) {
      ++codings;
      if (equal_ignoring_case(coding_name(element), "chunked")) {
        chunked_twice = chunked_twice || chunked_at != 0;
        chunked_at = codings;
      }
      return true;
    });
  }
  if (codings == 0 || chunked_at != codings || chunked_twice) return RequestFault::bad_request;
  if (codings > 1) return RequestFault::not_implemented;
  return std::nullopt;
}

bool has_token(const RequestParser &head, KnownHeader header, std::string_view token) noexcept {
  bool found = false;
  for (const HeaderField &field : head.fields()) {
    if (field.known != header) continue;
    for_each_element(field.value, [&](std::string_view element) {
      found = equal_ignoring_case(element, token);
      return !found;
    });
    if (found) return true;
  }
  return false;
}

} // namespace

std::expected<HeadPlan, RequestFault> check_head(const RequestParser &head, bool upgrade_handled) noexcept {
  const auto target = read_target(head.target(), head.method());
  if (!target) return std::unexpected(RequestFault::bad_request);

  const std::size_t hosts = head.count(KnownHeader::host);
  if (hosts > 1) return std::unexpected(RequestFault::bad_request);
  if (hosts == 0 && !target->absolute && head.version() == 11) return std::unexpected(RequestFault::bad_request);
  if (auto host = head.first(KnownHeader::host); host && !is_valid_host(*host))
    return std::unexpected(RequestFault::bad_request);

  HeadPlan plan;
  const std::size_t question = target->path_and_query.find('?');
  plan.path = target->path_and_query.substr(0, question);
  if (question != std::string_view::npos) plan.query = target->path_and_query.substr(question + 1);
  if (target->absolute && plan.path.empty()) plan.path = "/";

  const bool transfer_coded = head.count(KnownHeader::transfer_encoding) > 0;
  if (transfer_coded) {
    if (auto fault = check_transfer_codings(head)) return std::unexpected(*fault);
  }

  plan.keep_alive = !has_token(head, KnownHeader::connection, "close") &&
                    (head.version() == 11 || has_token(head, KnownHeader::connection, "keep-alive"));
  // An HTTP/1.0 message with Transfer-Encoding has faulty framing: it is answered, and the
  // connection does not carry another (RFC 9112, 6.1).
  if (transfer_coded && head.version() == 10) plan.keep_alive = false;

  if (auto upgrade = head.first(KnownHeader::upgrade)) {
    if (starts_with_ignoring_case(*upgrade, "h2") || !upgrade_handled) return std::unexpected(RequestFault::bad_request);
    plan.upgrade = *upgrade;
  } else if (head.first(KnownHeader::accept) == "text/event-stream") {
    if (!upgrade_handled) return std::unexpected(RequestFault::bad_request);
    plan.upgrade = "sse";
  }

  const auto expect = head.first(KnownHeader::expect);
  plan.expect_continue = expect && equal_ignoring_case(*expect, "100-continue") && head.version() == 11;
  return plan;
}

} // namespace engine
