// The check of a request head before anything acts on it: which heads are refused with which
// answer, and for the others, how the request goes on.
//
// One function over what the parser recorded, with no socket and no state, so every rule
// can be read here and tested as a table.
#pragma once

#include "request_parser.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace engine {

/// How an accepted request goes on.
struct HeadPlan {
  /// The target's path, as received (not decoded, no query); "/" for an absolute-form target
  /// without one.
  std::string_view path;
  /// What follows the first "?"; none without a "?".
  std::optional<std::string_view> query;
  /// The connection stays open after the answer.
  bool keep_alive = true;
  /// The request asks for another protocol ("sse" for an event stream): it goes to on_upgrade.
  std::optional<std::string_view> upgrade;
  /// "Expect: 100-continue" in HTTP/1.1: the client waits for an interim answer.
  bool expect_continue = false;
};

/// Checks a complete head, in this order:
/// - the target: origin-form, absolute-form (which counts as the Host) or "*" for OPTIONS,
///   else 400;
/// - Host: more than one, one that is not a host, or none in HTTP/1.1 without an
///   absolute-form target: 400;
/// - Transfer-Encoding: a final coding other than chunked, or chunked twice: 400; another
///   coding before chunked: 501; in HTTP/1.0 the connection closes after the answer;
/// - Connection: the token "close" closes; HTTP/1.0 stays open only with "keep-alive";
/// - Upgrade (any value beginning "h2" always 400) or Accept of exactly "text/event-stream":
///   to on_upgrade when `upgrade_handled`, else 400.
std::expected<HeadPlan, RequestFault> check_head(const RequestParser &head, bool upgrade_handled) noexcept;

} // namespace engine
