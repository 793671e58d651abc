#include <kalto/request.hpp>

#include <kalto/util.hpp>

#include <runtime/error_trace.hpp>
#include <runtime/panic.hpp>

namespace kalto {

request::Result<> Request::sendBody(std::string_view body) {
  // An empty view may carry no pointer (std::string_view{}): that is an empty body. Only a
  // null pointer with a length, which no valid view has, is a fault.
  if (body.data() == nullptr && body.size() != 0) runtime::panic("cast causes pointer to be null");
  // The engine copies the body, so the cast away from const never lets it write.
  if (http_send_body(h, const_cast<char *>(body.data()), body.size()) == -1)
    return runtime::fail(request::Error::HttpSendBody);
  markAsFinished(true);
  return {};
}

request::Result<> Request::sendFile(std::string_view file_path) {
  if (http_sendfile2(h, util::toCharPtr(file_path), file_path.size(), nullptr, 0) != 0)
    return runtime::fail(request::Error::SendFile);
  markAsFinished(true);
  return {};
}

void Request::setStatus(http::StatusCode status) {
  h->status = static_cast<std::uint64_t>(status);
}

void Request::markAsFinished(bool finished) { *_is_finished = finished; }

} // namespace kalto
