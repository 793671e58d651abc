// Reading one HTTP/1.1 request from bytes: the head as views into the caller's buffer,
// the body as pieces handed to a sink.
//
// The head is read as it arrives: the bytes `feed` reports consumed hold the views below,
// so the caller keeps them until it is done with the request (moving them only together
// with `rebase`). Body bytes may be dropped once consumed. A parser reads one message;
// `begin` starts the next.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace engine {

/// One header field as received.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

/// Why a request cannot be served; each has the status of the engine's error answer.
enum class RequestFault : unsigned {
  bad_request = 400,
  body_too_large = 413,
  header_too_large = 431,
  server_error = 500,
  version_not_supported = 505,
};

/// Where the body goes. A false result stops the parse with `server_error`.
class BodySink {
public:
  /// Once, before the first piece; `length` is known unless the body is chunked.
  virtual bool on_body_start(std::optional<std::uint64_t> length) noexcept = 0;
  virtual bool on_body_data(std::string_view piece) noexcept = 0;

protected:
  ~BodySink() = default;
};

struct ParserLimits {
  /// The request line plus all header names and values.
  std::size_t max_header_size = 32768;
  std::size_t max_body_size = 52428800;
  std::size_t max_fields = 128;
};

class RequestParser {
public:
  static constexpr std::size_t field_capacity = 128;

  RequestParser() noexcept;
  ~RequestParser();
  RequestParser(const RequestParser &) = delete;
  RequestParser &operator=(const RequestParser &) = delete;

  /// Starts a new message.
  void begin(const ParserLimits &limits, BodySink &sink) noexcept;

  /// Parses from `input`, which starts at the first byte not yet consumed. Returns the
  /// number of bytes consumed; stops after the head so the caller can look at it first.
  std::expected<std::size_t, RequestFault> feed(std::string_view input) noexcept;

  /// The head's bytes moved from `from` (`size` bytes) to `to`: the views follow them.
  void rebase(const char *from, std::size_t size, const char *to) noexcept;

  /// The largest head the parser waits for; more unparsed bytes without an end is a fault.
  std::size_t head_buffer_limit() const noexcept { return head_buffer_limit_; }

  bool head_done() const noexcept;
  bool message_done() const noexcept;

  std::string_view method() const noexcept { return method_; }
  std::string_view target() const noexcept { return target_; }
  /// "HTTP/1.1" and the like, as received.
  std::string_view version_text() const noexcept { return {version_text_.data(), 8}; }
  unsigned version() const noexcept { return version_; } // 10 for 1.0, 11 for 1.1
  std::span<const HeaderField> fields() const noexcept { return {fields_.data(), field_count_}; }
  bool chunked() const noexcept;
  /// The body's length when stated by Content-Length.
  std::optional<std::uint64_t> content_length() const noexcept;

private:
  friend struct BeastAdapter;
  struct Impl;
  Impl *impl() noexcept;
  const Impl *impl() const noexcept;
  void destroy_impl() noexcept;
  bool names_other_version(std::string_view input) noexcept;

  alignas(16) std::array<std::byte, 256> storage_{};
  bool has_impl_ = false;
  ParserLimits limits_{};
  BodySink *sink_ = nullptr;
  std::size_t head_buffer_limit_ = 0;
  std::size_t head_bytes_ = 0; // request line plus names and values so far
  std::optional<RequestFault> fault_;
  std::string_view method_;
  std::string_view target_;
  std::array<char, 8> version_text_{'H', 'T', 'T', 'P', '/', '1', '.', '1'};
  unsigned version_ = 11;
  std::array<HeaderField, field_capacity> fields_{};
  std::size_t field_count_ = 0;
  bool head_done_flag_ = false;
  std::string_view input_; // what the current feed reads
};

} // namespace engine
