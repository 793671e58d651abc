// Reading one HTTP/1.1 request from bytes: the head as views into the caller's buffer,
// the body as pieces handed to a sink.
//
// The head is read as it arrives: the bytes `feed` reports consumed hold the views below,
// so the caller keeps them until it is done with the request (moving them only together
// with `rebase`). Body bytes may be dropped once consumed. A parser reads one message;
// `begin` starts the next.
//
// The headers the engine acts on are recorded once, while the head is read: each field
// carries its `KnownHeader`, and `count`/`first` answer without a scan by name.
//
// What the parser refuses, beyond the grammar: a folded header line in any form, a field
// count or head size over the limits, a chunk line or trailer ending in a bare LF. Empty
// lines before the request line are skipped. A request line naming HTTP/1.x with x above 1
// is read as 1.1 (its version text stays as received).
#pragma once

#include "limits.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace engine {

/// The header fields the engine itself acts on.
enum class KnownHeader : std::uint8_t {
  host,
  connection,
  transfer_encoding,
  upgrade,
  accept,
  expect,
  range,
  if_range,
  if_match,
  if_none_match,
  if_modified_since,
  if_unmodified_since,
  accept_encoding,
  other, ///< any other field
};
inline constexpr std::size_t known_header_count = static_cast<std::size_t>(KnownHeader::other);

/// One header field as received.
struct HeaderField {
  std::string_view name;
  std::string_view value;
  KnownHeader known = KnownHeader::other;
};

/// Why a request cannot be served; each has the status of the engine's error answer.
enum class RequestFault : unsigned {
  bad_request = 400,
  body_too_large = 413,
  uri_too_long = 414,
  header_too_large = 431,
  server_error = 500,
  not_implemented = 501,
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
  std::size_t max_header_size = 0;
  std::size_t max_body_size = 0;
  std::size_t max_fields = 0;
};

class RequestParser {
public:
  static constexpr std::size_t field_capacity = limits::max_header_fields;

  RequestParser() noexcept;
  ~RequestParser();
  RequestParser(const RequestParser &) = delete;
  RequestParser &operator=(const RequestParser &) = delete;

  /// Starts a new message.
  void begin(const ParserLimits &limits, BodySink &sink) noexcept;

  /// Parses from `input`, which starts at the first byte not yet consumed. Returns the
  /// number of bytes consumed; stops after the head so the caller can look at it first.
  /// A minor version digit above 1 is rewritten to 1 in place, before it is consumed.
  std::expected<std::size_t, RequestFault> feed(std::span<char> input) noexcept;

  /// The head's bytes moved from `from` (`size` bytes) to `to`: the views follow them.
  void rebase(const char *from, std::size_t size, const char *to) noexcept;

  /// The largest head the parser waits for; more unparsed bytes without an end is a fault.
  std::size_t head_buffer_limit() const noexcept { return head_buffer_limit_; }
  /// The fault for a head that outgrew what the caller can hold: 414 while the request line
  /// is not complete, else 431.
  RequestFault head_overflow() const noexcept {
    return method_.empty() ? RequestFault::uri_too_long : RequestFault::header_too_large;
  }

  /// A byte of this message other than the empty lines before it has been consumed.
  bool started() const noexcept { return started_; }
  bool head_done() const noexcept;
  bool message_done() const noexcept;

  std::string_view method() const noexcept { return method_; }
  std::string_view target() const noexcept { return target_; }
  /// "HTTP/1.1" and the like, as received.
  std::string_view version_text() const noexcept { return {version_text_.data(), 8}; }
  /// 10 for HTTP/1.0, 11 for HTTP/1.1 and the later 1.x.
  unsigned version() const noexcept { return version_; }
  std::span<const HeaderField> fields() const noexcept { return {fields_.data(), field_count_}; }
  /// How many fields of the head are `header`.
  std::size_t count(KnownHeader header) const noexcept { return known_[index(header)].count; }
  /// The first value of `header`, if the head has it.
  std::optional<std::string_view> first(KnownHeader header) const noexcept;
  bool chunked() const noexcept;
  /// The body's length when stated by Content-Length.
  std::optional<std::uint64_t> content_length() const noexcept;

private:
  friend struct BeastAdapter;
  struct Impl;
  struct Known {
    std::uint8_t first = 0;
    std::uint8_t count = 0;
  };
  static constexpr std::size_t index(KnownHeader header) noexcept { return static_cast<std::size_t>(header); }
  Impl *impl() noexcept;
  const Impl *impl() const noexcept;
  void destroy_impl() noexcept;
  bool names_other_version(std::string_view input) noexcept;
  std::size_t skip_empty_lines(std::string_view input) noexcept;
  void read_later_minor_version(std::span<char> input) noexcept;
  enum class WaitingLine { complete, incomplete, incomplete_last_chunk, bare_line_feed };
  WaitingLine scan_waiting_chunk_line(std::string_view waiting) noexcept;
  struct HeadLines {
    std::size_t ready;   // the bytes Beast may be given
    bool bare_line_feed; // the line after them ends in a bare LF
  };
  HeadLines scan_head_lines(std::string_view text) noexcept;

  alignas(16) std::array<std::byte, 256> storage_{};
  bool has_impl_ = false;
  ParserLimits limits_{};
  BodySink *sink_ = nullptr;
  std::size_t head_buffer_limit_ = 0;
  std::size_t head_bytes_ = 0; // request line plus names and values so far
  std::optional<RequestFault> fault_;
  bool started_ = false;
  // The request line is looked at once, when it has arrived whole.
  bool start_line_seen_ = false;
  std::size_t start_line_scanned_ = 0;
  bool later_minor_version_ = false;
  // A chunk line or the trailers Beast is to read: how much of them was checked already.
  std::size_t chunk_line_scanned_ = 0;
  bool at_chunk_line_ = false; // Beast reads a chunk line (or the last chunk's trailers) next
  // The head's lines after the request line: how far they were checked, and whether the
  // empty line that ends them was seen.
  std::size_t head_line_scanned_ = 0;
  bool head_end_seen_ = false;
  std::string_view method_;
  std::string_view target_;
  std::array<char, 8> version_text_{'H', 'T', 'T', 'P', '/', '1', '.', '1'};
  unsigned version_ = 11;
  std::array<HeaderField, field_capacity> fields_{};
  std::size_t field_count_ = 0;
  std::array<Known, known_header_count> known_{};
  bool head_done_flag_ = false;
  std::string_view input_; // what the current feed reads
};

} // namespace engine
