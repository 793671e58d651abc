// Deciding a file answer: which file, which status, which header lines, which bytes.
//
// This module holds no socket and writes nothing: the connection executes the answer it
// returns (status line, "connection", the header lines here, "content-length", "date",
// then the body), so every rule of the file answer can be tested without a network.
#pragma once

#include "descriptor.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace engine {

/// What of the request a file answer depends on. Header values are as received;
/// a header sent more than once is given as its values joined by ", ".
struct FileRequest {
  std::string_view method = {};
  std::optional<std::string_view> if_match = std::nullopt;
  std::optional<std::string_view> if_unmodified_since = std::nullopt;
  std::optional<std::string_view> if_none_match = std::nullopt;
  std::optional<std::string_view> if_modified_since = std::nullopt;
  std::optional<std::string_view> if_range = std::nullopt;
  std::optional<std::string_view> range = std::nullopt;
  std::optional<std::string_view> accept_encoding = std::nullopt;
  /// The status a plain full answer carries (the request's current status, 200 unless set).
  unsigned status = 200;
};

/// The header lines of an answer, each "name:value\r\n", in the order they go out.
class HeaderLines {
public:
  /// Appends "name:value\r\n"; false (and nothing appended) when it does not fit.
  bool add(std::string_view name, std::string_view value) noexcept;
  std::string_view text() const noexcept { return {buffer_.data(), size_}; }

private:
  std::array<char, 768> buffer_{};
  std::size_t size_ = 0;
};

class FileCache;

/// A decided file answer.
struct FileAnswer {
  unsigned status = 200;
  /// The lines between "connection" and "content-length", e.g. last-modified, cache-control,
  /// etag, content-range, accept-ranges, allow, content-type, content-encoding, vary.
  HeaderLines headers;
  /// The value of "content-length" (for HEAD, that of GET's answer). None: the head has no
  /// content-length line, as for 304, which sends no content and need not announce the
  /// length of the 200 it stands for (RFC 9110 8.6).
  std::optional<std::uint64_t> content_length = 0;
  /// The body, when one goes out: `length` bytes of `file` from `offset`...
  FileDescriptor file;
  off_t offset = 0;
  std::uint64_t length = 0;
  /// ...or this text: the phrase of the engine's error answers (403, 412, 416, 500), which
  /// lives for ever, or bytes of a file the cache holds, valid until the next call into that
  /// cache on its thread (a look-up, `on_watch_ready`, or its end): the connection copies or
  /// sends them before it asks for anything else.
  std::string_view text_body;
};

/// Decides the answer for the file named by `prefix` joined with the percent-decoded
/// `encoded` (when given). No value: nothing is to be sent (a rejected or missing name).
///
/// Order: the name (file_name.hpp); the file, its ".gz" twin in its place when the request
/// accepts gzip (a twin also gets "vary:accept-encoding"); OPTIONS (200, "allow") and other
/// methods than GET and HEAD (403); the open file (500 when it cannot be opened); then, for
/// an answer that would be 2xx, the preconditions of RFC 9110 13.2.2: a failing If-Match, or
/// without it a failing If-Unmodified-Since, gets 412; a matching If-None-Match 304 for GET
/// and HEAD and 412 otherwise; without If-None-Match, If-Modified-Since not older than the
/// file gets 304 for GET and HEAD. Dates are IMF-fixdates compared to the second; one that
/// cannot be read is ignored. Last, Range (GET only, not for an empty file) and If-Range.
///
/// With a `cache` (file_cache.hpp), what it knows is not looked at again: a name it knows to
/// be missing, and a HEAD, OPTIONS, 304, 412 or 403 for a file it knows, or a GET of a file it
/// holds, make no system call; the bytes of a held file come as `text_body`. Without one, a
/// missing name costs one look when gzip is not accepted, two when it is.
std::optional<FileAnswer> answer_file(const FileRequest &request, std::string_view prefix,
                                      std::optional<std::string_view> encoded,
                                      FileCache *cache = nullptr);

} // namespace engine
