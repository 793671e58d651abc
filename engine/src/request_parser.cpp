// The one place that sees Boost.Beast: its strict HTTP/1 parser, storing views instead of
// a fields container so that a small request costs no allocation.
#include "request_parser.hpp"

// Beast's templates are instantiated at the end of this file, so the one false alarm they
// raise under the sanitizers (boost::optional "maybe uninitialized") is off for the file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <new>

namespace engine {

namespace http = boost::beast::http;
using boost::beast::error_code;

// Holds the parser's reactions to the request line and to each field, as static functions that
// Impl forwards to. They store views into the bytes given to feed, so those bytes must stay in
// place, or rebase must follow a move. A callback refuses a request by setting fault_ for feed to
// report and ec to stop Beast.
struct BeastAdapter {
  static void on_request(RequestParser &p, std::string_view method, std::string_view target,
                         int version, error_code &ec) noexcept {
    p.method_ = method;
    p.target_ = target;
    p.version_ = static_cast<unsigned>(version);
    p.version_text_[5] = static_cast<char>('0' + version / 10 % 10);
    p.version_text_[7] = static_cast<char>('0' + version % 10);
    // Eight is the length of "HTTP/1.1": "GET" and "/a" make 3 + 2 + 8 = 13. Spaces and line ends
    // are not counted.
    p.head_bytes_ = method.size() + target.size() + 8;
    if (version != 10 && version != 11) {
      p.fault_ = RequestFault::version_not_supported;
      ec = http::error::bad_version;
      return;
    }
    // The request line counts on its own too: a head may have no fields at all.
    if (p.head_bytes_ > p.limits_.max_header_size) {
      p.fault_ = RequestFault::header_too_large;
      ec = http::error::header_limit;
    }
  }

  static void on_field(RequestParser &p, std::string_view name, std::string_view value,
                       error_code &ec) noexcept {
    if (p.head_done_flag_) return; // a trailer: its bytes are not kept
    // A folded value is unfolded by Beast into its own temporary buffer; such a value
    // cannot be kept, and folding is obsolete: the request is refused.
    const char *begin = p.input_.data();
    const char *end = begin + p.input_.size();
    // A value outside the current input sits in that temporary buffer. An empty one is exempt,
    // since nothing is read through its pointer.
    if (!value.empty() && (value.data() < begin || value.data() + value.size() > end)) {
      p.fault_ = RequestFault::bad_request;
      ec = http::error::bad_value;
      return;
    }
    p.head_bytes_ += name.size() + value.size();
    if (p.field_count_ >= p.limits_.max_fields || p.field_count_ >= p.fields_.size() ||
        p.head_bytes_ > p.limits_.max_header_size) {
      p.fault_ = RequestFault::header_too_large;
      ec = http::error::header_limit;
      return;
    }
    p.fields_[p.field_count_++] = {name, value};
  }
};

// Beast reports a well-formed version other than 1.0 and 1.1 as it does a malformed one;
// the first answers 505, the second 400.
bool RequestParser::names_other_version(std::string_view input) noexcept {
  const std::size_t line_end = input.find("\r\n");
  if (line_end == std::string_view::npos) return false;
  const std::string_view line = input.substr(0, line_end);
  const std::size_t first_space = line.find(' ');
  const std::size_t last_space = line.rfind(' ');
  // For "GET / HTTP/2.0" the spaces are at 3 and 5. Neighbouring spaces mean an empty target, and
  // a single space means no version.
  if (first_space == 0 || first_space == std::string_view::npos || last_space == first_space + 1 ||
      last_space == first_space)
    return false;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  // Works for either signedness of char: a byte from 0x80 up is negative and fails the first test,
  // or is large and fails the second.
  auto visible = [](char c) { return c > ' ' && c < 0x7f; };
  if (!std::all_of(method.begin(), method.end(), visible) ||
      !std::all_of(target.begin(), target.end(), visible))
    return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7]))
    return false;
  if (version == "HTTP/1.0" || version == "HTTP/1.1") return false;
  // Beast stops at the version before it reports the request line, so method and target are filled
  // in here.
  method_ = method;
  target_ = target;
  std::copy(version.begin(), version.end(), version_text_.begin());
  return true;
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
  void on_field_impl(http::field, boost::core::string_view name, boost::core::string_view value,
                     error_code &ec) override {
    BeastAdapter::on_field(owner, name, value, ec);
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
  void on_chunk_header_impl(std::uint64_t, boost::core::string_view, error_code &) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::core::string_view body,
                                 error_code &ec) override {
    if (!owner.sink_->on_body_data(body)) fail_server(ec);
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

// Builds a new Impl for each message, because a Beast parser cannot be used again after one. The
// limits are copied, while the sink is kept by address and must outlive the parsing.
void RequestParser::begin(const ParserLimits &limits, BodySink &sink) noexcept {
  destroy_impl();
  limits_ = limits;
  sink_ = &sink;
  head_bytes_ = 0;
  fault_.reset();
  method_ = {};
  target_ = {};
  version_ = 11;
  field_count_ = 0;
  head_done_flag_ = false;
  // Beast counts every byte of the head, separators included; the exact measure is ours,
  // Beast's limit only bounds how much an unfinished head may buffer.
  const std::size_t separators = 4 * (limits.max_fields + 2) + 1024;
  // With 100 fields the allowance is 4 * 102 + 1024 = 1432 bytes, so a header size of 16384 gives
  // a limit of 17816.
  std::size_t limit = limits.max_header_size + separators;
  // Beast takes a 32-bit limit; a larger value would be cut to its low bits by the cast below and
  // could become tiny.
  if (limit > std::numeric_limits<std::uint32_t>::max()) limit = std::numeric_limits<std::uint32_t>::max();
  head_buffer_limit_ = limit;
  static_assert(sizeof(Impl) <= sizeof(storage_), "parser storage too small");
  static_assert(alignof(Impl) <= 16, "parser storage misaligned");
  Impl *parser = new (storage_.data()) Impl(*this);
  has_impl_ = true;
  parser->header_limit(static_cast<std::uint32_t>(limit));
  parser->body_limit(static_cast<std::uint64_t>(limits.max_body_size));
  // Makes put stop at the end of the head, so the caller can judge it before a body byte reaches
  // the sink.
  parser->eager(false);
}

// Returns how many bytes were used, which may be fewer than given, or zero. Needing more input is
// no error: the caller must offer the unused bytes again, followed by the new ones.
std::expected<std::size_t, RequestFault> RequestParser::feed(std::string_view input) noexcept {
  if (!has_impl_) return std::unexpected(RequestFault::server_error);
  Impl &parser = *impl();
  // Bytes after a finished message are left for the caller, as they may begin the next request.
  if (parser.is_done()) return 0;
  error_code ec;
  std::size_t used = 0;
  // on_field compares pointers against input_, so it must be set before put.
  input_ = input;
  try {
    used = parser.put(boost::asio::const_buffer(input.data(), input.size()), ec);
  } catch (...) {
    return std::unexpected(RequestFault::server_error);
  }
  // Set only after put returns, so fields of the head find the flag clear and trailers, which come
  // in a later call, find it set. Eager parsing then lets one call take as much of the body as is
  // there.
  if (parser.is_header_done() && !head_done_flag_) {
    head_done_flag_ = true;
    parser.eager(true);
  }
  if (ec == http::error::need_more) return used;
  if (ec) {
    if (fault_) return std::unexpected(*fault_);
    if (ec == http::error::header_limit) return std::unexpected(RequestFault::header_too_large);
    if (ec == http::error::body_limit) return std::unexpected(RequestFault::body_too_large);
    if (ec == http::error::bad_version && names_other_version(input))
      return std::unexpected(RequestFault::version_not_supported);
    return std::unexpected(RequestFault::bad_request);
  }
  return used;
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
