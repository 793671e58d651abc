// The one place that sees Boost.Beast: its strict HTTP/1 parser, storing views instead of
// a fields container so that a small request costs no allocation.
//
// Beast's own assertions stay on in every build: the adapter keeps client input away from
// every state they guard, and a fuzzer checks that it does.
#undef NDEBUG
#include "request_parser.hpp"

// Beast's templates are instantiated at the end of this file, so the one false alarm they
// raise under the sanitizers (boost::optional "maybe uninitialized") is off for the file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace engine {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// The fields the engine acts on, recorded as the head is read.
constexpr std::pair<http::field, KnownHeader> known_fields[] = {
    {http::field::host, KnownHeader::host},
    {http::field::connection, KnownHeader::connection},
    {http::field::transfer_encoding, KnownHeader::transfer_encoding},
    {http::field::upgrade, KnownHeader::upgrade},
    {http::field::accept, KnownHeader::accept},
    {http::field::expect, KnownHeader::expect},
    {http::field::range, KnownHeader::range},
    {http::field::if_range, KnownHeader::if_range},
    {http::field::if_match, KnownHeader::if_match},
    {http::field::if_none_match, KnownHeader::if_none_match},
    {http::field::if_modified_since, KnownHeader::if_modified_since},
    {http::field::if_unmodified_since, KnownHeader::if_unmodified_since},
    {http::field::accept_encoding, KnownHeader::accept_encoding},
};
static_assert(std::size(known_fields) == known_header_count);

KnownHeader known_header(http::field field) noexcept {
  for (const auto &[beast_field, known] : known_fields)
    if (beast_field == field) return known;
  return KnownHeader::other;
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

struct BeastAdapter {
  static void on_request(RequestParser &p, std::string_view method, std::string_view target,
                         int version, error_code &ec) noexcept {
    p.method_ = method;
    p.target_ = target;
    // Beast reads only 1.0 and 1.1; a later 1.x arrives here rewritten to 1.1.
    p.version_ = static_cast<unsigned>(version);
    if (!p.later_minor_version_) p.version_text_[7] = static_cast<char>('0' + version % 10);
    p.head_bytes_ = method.size() + target.size() + 8;
    // The request line counts on its own too: a head may have no fields at all.
    if (p.head_bytes_ > p.limits_.max_header_size) {
      p.fault_ = RequestFault::uri_too_long;
      ec = http::error::header_limit;
    }
  }

  static void on_field(RequestParser &p, http::field field, std::string_view name,
                       std::string_view value, error_code &ec) noexcept {
    if (is_folded(p, name, value)) {
      p.fault_ = RequestFault::bad_request;
      ec = http::error::bad_value;
      return;
    }
    if (p.head_done_flag_) return; // a trailer: its bytes are not kept
    p.head_bytes_ += name.size() + value.size();
    if (p.field_count_ >= p.limits_.max_fields || p.field_count_ >= p.fields_.size() ||
        p.head_bytes_ > p.limits_.max_header_size) {
      p.fault_ = RequestFault::header_too_large;
      ec = http::error::header_limit;
      return;
    }
    const KnownHeader known = known_header(field);
    if (known != KnownHeader::other) {
      RequestParser::Known &slot = p.known_[RequestParser::index(known)];
      if (slot.count == 0) slot.first = static_cast<std::uint8_t>(p.field_count_);
      ++slot.count;
    }
    p.fields_[p.field_count_++] = {name, value, known};
  }

  // Folding is obsolete, and Beast unfolds a value out of place: a field whose line is
  // followed by one that starts with a blank is refused, whatever its first line held.
  static bool is_folded(const RequestParser &p, std::string_view name, std::string_view value) noexcept {
    const char *begin = p.input_.data();
    const char *end = begin + p.input_.size();
    if (!value.empty() && (value.data() < begin || value.data() + value.size() > end)) return true;
    const char *line_end = static_cast<const char *>(
        std::memchr(name.data() + name.size(), '\n', static_cast<std::size_t>(end - (name.data() + name.size()))));
    return line_end != nullptr && line_end + 1 < end && (line_end[1] == ' ' || line_end[1] == '\t');
  }
};

// Beast reports a well-formed version other than 1.x as it does a malformed one; the first
// answers 505, the second 400.
bool RequestParser::names_other_version(std::string_view input) noexcept {
  const std::size_t line_end = input.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  const std::string_view line = input.substr(0, line_end);
  const std::size_t first_space = line.find(' ');
  const std::size_t last_space = line.rfind(' ');
  if (first_space == 0 || first_space == std::string_view::npos || last_space == first_space + 1 ||
      last_space == first_space)
    return false;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (!std::all_of(method.begin(), method.end(), visible) ||
      !std::all_of(target.begin(), target.end(), visible))
    return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7]) || version[5] == '1')
    return false;
  method_ = method;
  target_ = target;
  std::copy(version.begin(), version.end(), version_text_.begin());
  return true;
}

// Empty lines before a request line are ignored (RFC 9112, 2.2).
std::size_t RequestParser::skip_empty_lines(std::string_view input) noexcept {
  std::size_t at = 0;
  for (;;) {
    if (at < input.size() && input[at] == '\n') {
      ++at;
    } else if (at + 1 < input.size() && input[at] == '\r' && input[at + 1] == '\n') {
      at += 2;
    } else {
      break;
    }
  }
  // A lone CR at the end may still become an empty line.
  if (at < input.size() && !(at + 1 == input.size() && input[at] == '\r')) started_ = true;
  return at;
}

// HTTP/1.x with x above 1 is served as 1.1 (RFC 9110, 2.5). Beast reads only 1.0 and 1.1,
// so the digit is rewritten before Beast sees the line; the version text keeps the original.
void RequestParser::read_later_minor_version(std::span<char> input) noexcept {
  const std::string_view text(input.data(), input.size());
  const std::size_t line_end = text.find('\n', start_line_scanned_);
  if (line_end == std::string_view::npos) {
    start_line_scanned_ = text.size();
    return;
  }
  start_line_seen_ = true;
  if (line_end < 10 || text[line_end - 1] != '\r') return;
  const std::size_t at = line_end - 9; // the version's first byte
  const std::string_view version = text.substr(at, 8);
  if (text[at - 1] != ' ' || !version.starts_with("HTTP/1.") || version[7] < '2' || version[7] > '9') return;
  later_minor_version_ = true;
  std::copy(version.begin(), version.end(), version_text_.begin());
  input[at + 7] = '1';
}

// Beast waits for a chunk line (or the trailers after the last chunk) to end in CRLF and
// scans past a bare LF. Such a line is refused as soon as its LF is here. While the last
// chunk's trailers are incomplete, Beast is not called again: it requires them whole.
RequestParser::WaitingLine RequestParser::scan_waiting_chunk_line(std::string_view waiting) noexcept {
  // The CRLF that ends the previous chunk's data comes first, unless this is the first chunk.
  const std::size_t line = waiting.starts_with("\r\n") ? 2 : 0;
  std::size_t digits = line;
  while (digits < waiting.size() && waiting[digits] == '0') ++digits;
  const bool last_chunk = digits > line && (digits == waiting.size() || !is_hex_digit(waiting[digits]));
  for (std::size_t i = std::max(chunk_line_scanned_, line); i < waiting.size(); ++i) {
    if (waiting[i] != '\n') continue;
    if (i == 0 || waiting[i - 1] != '\r') return WaitingLine::bare_line_feed;
    // A chunk line ends at its CRLF, the last chunk's trailers at an empty line.
    if (!last_chunk || (i >= 3 && waiting.substr(i - 3, 4) == "\r\n\r\n")) return WaitingLine::complete;
  }
  chunk_line_scanned_ = waiting.size();
  return last_chunk ? WaitingLine::incomplete_last_chunk : WaitingLine::incomplete;
}

// Beast looks again at a field line it has seen a part of only once the head's empty line is
// here, and scans past a bare LF while it waits. So it is given the head's lines only once
// they are whole (and the next line's first byte, which tells it the line before is not
// folded), and each line is checked first: the answer does not depend on how the bytes arrive,
// and a fault of an earlier line still comes before a line ending in a bare LF.
RequestParser::HeadLines RequestParser::scan_head_lines(std::string_view text) noexcept {
  if (head_end_seen_) return {text.size(), false};
  // The request line, whole, still leads the input until Beast has read it; its end is checked.
  std::size_t request_line_end = 0;
  if (method_.empty()) {
    request_line_end = text.find('\n');
    if (request_line_end == std::string_view::npos) return {text.size(), false};
    ++request_line_end;
  }
  std::size_t at = std::max(head_line_scanned_, request_line_end);
  for (;;) {
    const std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) break;
    if (line_end == at || text[line_end - 1] != '\r') {
      head_line_scanned_ = at;
      return {at + 1, true};
    }
    if (line_end == at + 1) { // the empty line: the head ends here, what follows is the body
      head_end_seen_ = true;
      return {text.size(), false};
    }
    at = line_end + 1;
  }
  head_line_scanned_ = at;
  if (at < text.size() || at == request_line_end) return {std::min(at + 1, text.size()), false};
  // Nothing after the last whole field line yet: it waits for the byte that follows it, and
  // its own first byte is the line before's.
  const std::size_t last_line = text.rfind('\n', at - 2) + 1;
  return {last_line + 1, false};
}

struct RequestParser::Impl final : http::basic_parser<true> {
  explicit Impl(RequestParser &owner) noexcept : owner(owner) {}
  RequestParser &owner;

  void on_request_impl(http::verb, boost::core::string_view method,
                       boost::core::string_view target, int version, error_code &ec) override {
    BeastAdapter::on_request(owner, method, target, version, ec);
  }
  void on_response_impl(int, boost::core::string_view, int, error_code &ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field field, boost::core::string_view name, boost::core::string_view value,
                     error_code &ec) override {
    BeastAdapter::on_field(owner, field, name, value, ec);
  }
  void on_header_impl(error_code &) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t> &length, error_code &ec) override {
    std::optional<std::uint64_t> known;
    if (length) known = *length;
    if (!owner.sink_->on_body_start(known)) fail_server(ec);
  }
  std::size_t on_body_impl(boost::core::string_view body, error_code &ec) override {
    if (!owner.sink_->on_body_data(body)) fail_server(ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, boost::core::string_view, error_code &) override {
    if (size > 0) owner.at_chunk_line_ = false;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::core::string_view body,
                                 error_code &ec) override {
    if (!owner.sink_->on_body_data(body)) fail_server(ec);
    // The chunk's last byte: its CRLF and the next chunk line come next.
    if (body.size() == remain) owner.at_chunk_line_ = true;
    return body.size();
  }
  void on_finish_impl(error_code &) override {}

  // bad_value only makes Beast stop; feed looks at fault_ first and so reports server_error
  // instead of bad_request.
  void fail_server(error_code &ec) {
    owner.fault_ = RequestFault::server_error;
    ec = http::error::bad_value;
  }
};

RequestParser::RequestParser() noexcept = default;

RequestParser::~RequestParser() { destroy_impl(); }

// The Impl is built inside storage_, so it needs no allocation of its own; call this only while
// has_impl_ is true.
RequestParser::Impl *RequestParser::impl() noexcept {
  return std::launder(reinterpret_cast<Impl *>(storage_.data()));
}
const RequestParser::Impl *RequestParser::impl() const noexcept {
  return std::launder(reinterpret_cast<const Impl *>(storage_.data()));
}

void RequestParser::destroy_impl() noexcept {
  if (has_impl_) impl()->~Impl();
  has_impl_ = false;
}

void RequestParser::begin(const ParserLimits &limits, BodySink &sink) noexcept {
  destroy_impl();
  limits_ = limits;
  sink_ = &sink;
  head_bytes_ = 0;
  fault_.reset();
  started_ = false;
  start_line_seen_ = false;
  start_line_scanned_ = 0;
  later_minor_version_ = false;
  chunk_line_scanned_ = 0;
  at_chunk_line_ = false;
  head_line_scanned_ = 0;
  head_end_seen_ = false;
  method_ = {};
  target_ = {};
  version_text_ = {'H', 'T', 'T', 'P', '/', '1', '.', '1'};
  version_ = 11;
  field_count_ = 0;
  known_ = {};
  head_done_flag_ = false;
  // Beast counts every byte of the head, separators included; the exact measure is ours,
  // Beast's limit only bounds how much an unfinished head may buffer.
  const std::size_t separators = 4 * (limits.max_fields + 2) + 1024;
  std::size_t limit = limits.max_header_size + separators;
  if (limit > std::numeric_limits<std::uint32_t>::max()) limit = std::numeric_limits<std::uint32_t>::max();
  head_buffer_limit_ = limit;
  static_assert(sizeof(Impl) <= sizeof(storage_), "parser storage too small");
  static_assert(alignof(Impl) <= 16, "parser storage misaligned");
  Impl *parser = new (storage_.data()) Impl(*this);
  has_impl_ = true;
  parser->header_limit(static_cast<std::uint32_t>(limit));
  parser->body_limit(static_cast<std::uint64_t>(limits.max_body_size));
  parser->eager(false);
}

std::expected<std::size_t, RequestFault> RequestParser::feed(std::span<char> input) noexcept {
  if (!has_impl_) return std::unexpected(RequestFault::server_error);
  Impl &parser = *impl();
  if (parser.is_done()) return 0;

  std::size_t skipped = 0;
  if (!started_) {
    skipped = skip_empty_lines({input.data(), input.size()});
    if (!started_) return skipped;
    input = input.subspan(skipped);
  }
  if (!start_line_seen_) {
    // Beast judges a version before the line's end is here, and looks again at a line it has
    // seen a part of only once the head's empty line is here: it sees the request line whole.
    read_later_minor_version(input);
    if (!start_line_seen_) {
      if (input.size() >= head_buffer_limit_) return std::unexpected(RequestFault::uri_too_long);
      return skipped;
    }
    const std::size_t line_end = std::string_view(input.data(), input.size()).find('\n');
    if (line_end < head_buffer_limit_ && (line_end == 0 || input[line_end - 1] != '\r'))
      return std::unexpected(RequestFault::bad_request);
  }

  const std::string_view whole(input.data(), input.size());
  const HeadLines head = head_done_flag_ ? HeadLines{whole.size(), false} : scan_head_lines(whole);
  const std::string_view text = whole.substr(0, head.ready);
  // One step of Beast's at a time: a chunk line is checked before Beast reads it.
  std::size_t used = 0;
  while (!parser.is_done()) {
    const std::string_view rest = text.substr(used);
    if (at_chunk_line_) {
      const WaitingLine line = scan_waiting_chunk_line(rest);
      if (line == WaitingLine::bare_line_feed) return std::unexpected(RequestFault::bad_request);
      if (line == WaitingLine::incomplete_last_chunk) break;
    }
    if (rest.empty()) break;
    error_code ec;
    std::size_t step = 0;
    input_ = rest;
    try {
      step = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    } catch (...) {
      return std::unexpected(RequestFault::server_error);
    }
    used += step;
    if (step > 0) chunk_line_scanned_ = 0;
    head_line_scanned_ -= std::min(step, head_line_scanned_);
    if (parser.is_header_done() && !head_done_flag_) {
      head_done_flag_ = true;
      at_chunk_line_ = parser.chunked();
      // The caller looks at the head before the body is read.
      if (!ec) return skipped + used;
    }
    if (ec == http::error::need_more) break;
    if (ec) {
      if (fault_) return std::unexpected(*fault_);
      if (ec == http::error::header_limit) return std::unexpected(head_overflow());
      if (ec == http::error::body_limit) return std::unexpected(RequestFault::body_too_large);
      if (ec == http::error::bad_version && names_other_version(rest))
        return std::unexpected(RequestFault::version_not_supported);
      return std::unexpected(RequestFault::bad_request);
    }
    if (step == 0) break;
  }
  // Beast took the lines before it: the line ending in a bare LF is next.
  if (head.bare_line_feed) return std::unexpected(RequestFault::bad_request);
  // What waits of an unfinished head is bounded as Beast bounds what it buffers.
  if (!head_done_flag_ && whole.size() - used >= head_buffer_limit_) return std::unexpected(head_overflow());
  return skipped + used;
}

// Repoints the kept views after the bytes moved to another buffer: a view at offset 4 of the old
// one ends up at offset 4 of the new. Empty views and those into other memory stay as they are.
void RequestParser::rebase(const char *from, std::size_t size, const char *to) noexcept {
  auto move = [from, size, to](std::string_view &view) {
    if (view.data() >= from && view.data() + view.size() <= from + size && !view.empty())
      view = std::string_view(to + (view.data() - from), view.size());
  };
  move(method_);
  move(target_);
  for (std::size_t i = 0; i < field_count_; ++i) {
    move(fields_[i].name);
    move(fields_[i].value);
  }
}

std::optional<std::string_view> RequestParser::first(KnownHeader header) const noexcept {
  const Known &known = known_[index(header)];
  if (known.count == 0) return std::nullopt;
  return fields_[known.first].value;
}

// storage_ holds raw bytes until begin has run, so has_impl_ is tested before impl() is used.
bool RequestParser::head_done() const noexcept { return has_impl_ && impl()->is_header_done(); }
bool RequestParser::message_done() const noexcept { return has_impl_ && impl()->is_done(); }
bool RequestParser::chunked() const noexcept { return head_done() && impl()->chunked(); }

std::optional<std::uint64_t> RequestParser::content_length() const noexcept {
  if (!head_done() || impl()->chunked()) return std::nullopt;
  auto length = impl()->content_length();
  if (!length) return std::nullopt;
  return *length;
}

} // namespace engine
