// An HTTP/1.1 answer as a server wrote it, and the reader that takes one from the bytes a client
// received: kept raw enough that header order and spelling can be checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct Response {
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers; // as sent, in order
  std::string body;
  std::string head; // the raw head, status line to the blank line included

  /// The first header of that name (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

/// Takes one whole answer from the front of `bytes`. A HEAD answer (`head_only`) has no body
/// whatever its content-length; an answer without a content-length ends with the connection,
/// so it is whole only once `ended` says that no more bytes will come. No value while the
/// answer is not whole (or does not begin with a status line): `bytes` are then left as they are.
std::optional<Response> take_response(std::string &bytes, bool head_only, bool ended);

} // namespace testkit
