// The per-request record and the answers given through it.
#pragma once

#include <kalto/http.hpp>

#include <http.h>
#include <runtime/error.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kalto {

namespace request {

/// A per-request user context. The layer leaves it unset.
struct UserContext {
  void *user_context = nullptr;
};

/// The errors of the answers given through a request. The set declares seven names;
/// `sendBody` returns only HttpSendBody and `sendFile` only SendFile.
enum class Error : std::uint8_t {
  HttpSendBody,
  HttpSetContentType,
  HttpSetHeader,
  HttpParseBody,
  HttpIterParams,
  SetCookie,
  SendFile,
};

inline constexpr std::array<std::string_view, 7> error_names_in_order{
    "HttpSendBody",   "HttpSetContentType", "HttpSetHeader", "HttpParseBody",
    "HttpIterParams", "SetCookie",          "SendFile",
};

/// The names `runtime::error_name` prints, in enumerator order.
constexpr std::span<const std::string_view> error_names(Error) noexcept { return error_names_in_order; }

/// A value of type `T` or one of the set's errors.
template <class T = void>
using Result = runtime::Result<T, Error>;

} // namespace request

/// One request as the layer's code sees it: borrowed texts, the engine's handle, and a
/// finished flag.
///
/// The record owns nothing. Its texts borrow the engine's storage and are valid while the
/// engine callback that built it runs, and only until the first answer has been sent. It is
/// passed on by value; every copy shares the texts, `h` and `_is_finished`, which points at
/// the flag inside the record the callback built, so marking any copy marks the request.
struct Request {
  std::optional<std::string_view> path;   ///< without the query; none when the request has none
  std::optional<std::string_view> query;  ///< none when there is no query
  std::optional<std::string_view> body;   ///< none when there is no body
  std::optional<std::string_view> method; ///< as the client sent it
  http_s *h = nullptr;                    ///< the engine request every answer goes through
  request::UserContext *_user_context = nullptr;
  bool *_is_finished = nullptr;             ///< the request's finished flag
  bool _is_finished_request_global = false; ///< storage of the flag in the callback's record

  /// Answers with `body` as the whole body; the engine copies it before returning.
  /// HttpSendBody when the request has already been answered. An empty view sends an empty
  /// body, with or without a pointer; a null pointer with a non-zero length is a fatal error.
  request::Result<> sendBody(std::string_view body);

  /// Answers with the file at `file_path`, relative to the working directory unless it
  /// begins with "/", used as given (no public folder, no decoding). SendFile when no
  /// regular file is there or the request has already been answered.
  request::Result<> sendFile(std::string_view file_path);

  /// Sets the status of the answer sent next (200 unless set).
  void setStatus(http::StatusCode status);

  /// Writes the request's finished flag.
  void markAsFinished(bool finished);
};

} // namespace kalto
