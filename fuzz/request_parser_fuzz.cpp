// Raw request bytes, possibly several pipelined, through engine::RequestParser, fed the way
// a connection feeds it: from the first byte not yet consumed, in pieces that grow as bytes
// "arrive", the head's bytes kept in place.
//
// Input: byte 0 picks the arrival step (0: everything at once), byte 1 the limits and whether
// the body sink refuses a piece; the rest is the byte stream.
//
// Checked: what the interface promises (bytes consumed, the buffer limit, the sink's calls, the
// body's length) and each head against the bytes it was read from: tokens, CRLF line ends and
// no fold, the version as read and as received, each field's KnownHeader, count and first.
#include "header_text.hpp"
#include "request_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace {

void require(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "parser invariant broken: %s\n", what);
  std::abort();
}

// Whether `view` lies wholly inside [first, last).
bool inside(std::string_view view, const char *first, const char *last) {
  if (view.empty()) return true;
  return view.data() >= first && view.data() + view.size() <= last;
}

class CountingSink final : public engine::BodySink {
public:
  explicit CountingSink(std::optional<unsigned> refuse_at) : refuse_at_(refuse_at) {}

  bool on_body_start(std::optional<std::uint64_t> length) noexcept override {
    require(!started, "body started twice");
    require(received == 0, "body data before its start");
    started = true;
    announced = length;
    return !refuse_now();
  }
  bool on_body_data(std::string_view piece) noexcept override {
    require(started, "body data without a start");
    received += piece.size();
    if (announced) require(received <= *announced, "more body than Content-Length");
    return !refuse_now();
  }

  bool started = false;
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;

private:
  bool refuse_now() { return refuse_at_ && calls_++ == *refuse_at_; }
  std::optional<unsigned> refuse_at_;
  unsigned calls_ = 0;
};

engine::ParserLimits limits_for(std::uint8_t choice) {
  static constexpr std::size_t header_sizes[] = {32768, 256, 40, 0};
  static constexpr std::size_t body_sizes[] = {52428800, 1000, 10, 0};
  static constexpr std::size_t field_counts[] = {128, 8, 1, 0};
  return {.max_header_size = header_sizes[choice & 3],
          .max_body_size = body_sizes[(choice >> 2) & 3],
          .max_fields = field_counts[(choice >> 4) & 3]};
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Which KnownHeader a name is, read from the name itself.
engine::KnownHeader known_by_name(std::string_view name) {
  static constexpr std::pair<std::string_view, engine::KnownHeader> names[] = {
      {"host", engine::KnownHeader::host},
      {"connection", engine::KnownHeader::connection},
      {"transfer-encoding", engine::KnownHeader::transfer_encoding},
      {"upgrade", engine::KnownHeader::upgrade},
      {"accept", engine::KnownHeader::accept},
      {"expect", engine::KnownHeader::expect},
      {"range", engine::KnownHeader::range},
      {"if-range", engine::KnownHeader::if_range},
      {"if-match", engine::KnownHeader::if_match},
      {"if-none-match", engine::KnownHeader::if_none_match},
      {"if-modified-since", engine::KnownHeader::if_modified_since},
      {"if-unmodified-since", engine::KnownHeader::if_unmodified_since},
      {"accept-encoding", engine::KnownHeader::accept_encoding},
  };
  for (const auto &[known_name, known] : names)
    if (engine::equal_ignoring_case(name, known_name)) return known;
  return engine::KnownHeader::other;
}

// Checks a finished head against the bytes it was read from: [message_first, head_last) holds
// the empty lines skipped before it, then the head itself.
void check_head(const engine::RequestParser &parser, const engine::ParserLimits &limits,
                const char *message_first, const char *head_last) {
  const std::string_view method = parser.method();
  require(!method.empty(), "empty method");
  require(inside(method, message_first, head_last), "method outside the head");
  require(inside(parser.target(), message_first, head_last), "target outside the head");
  require(std::all_of(method.begin(), method.end(), is_token_char), "method not a token");
  // Beast lets bytes above 0x7f through, as it does in values.
  for (unsigned char c : parser.target()) require(c > ' ' && c != 0x7f, "target with a blank or a control");
  for (const char *c = message_first; c < method.data(); ++c)
    require(*c == '\n' || (*c == '\r' && c[1] == '\n'), "skipped bytes other than empty lines");
  // Every line of the head ends in CRLF, and none is folded.
  for (const char *c = method.data(); c < head_last; ++c) {
    if (*c != '\n') continue;
    require(c[-1] == '\r', "head line ending in a bare LF");
    require(c + 1 == head_last || (c[1] != ' ' && c[1] != '\t'), "folded head line");
  }
  require(std::string_view(head_last - 4, 4) == "\r\n\r\n", "head not ending in an empty line");

  require(parser.version() == 10 || parser.version() == 11, "version other than 1.0 or 1.1");
  const std::string_view version = parser.version_text();
  if (parser.version() == 10) {
    require(version == "HTTP/1.0", "1.0 with another version text");
  } else {
    require(version.starts_with("HTTP/1.") && version[7] >= '1' && version[7] <= '9', "version text of 1.1");
  }
  // A later minor is read from the request line as rewritten, in place.
  const char *version_bytes = parser.target().data() + parser.target().size() + 1;
  require(std::string_view(version_bytes, 8) == (parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1"),
          "the request line's version as Beast read it");

  require(parser.fields().size() <= std::min(limits.max_fields, engine::RequestParser::field_capacity),
          "more fields than the limit");
  std::size_t head_bytes = method.size() + parser.target().size() + 8;
  std::array<std::size_t, engine::known_header_count> counts{};
  std::array<std::optional<std::string_view>, engine::known_header_count> firsts{};
  bool has_length = false;
  for (const engine::HeaderField &field : parser.fields()) {
    require(!field.name.empty(), "empty field name");
    require(inside(field.name, message_first, head_last), "field name outside the head");
    require(inside(field.value, message_first, head_last), "field value outside the head");
    require(std::all_of(field.name.begin(), field.name.end(), is_token_char), "field name not a token");
    for (char c : field.value) require(c != '\r' && c != '\n' && c != '\0', "CR, LF or NUL in a value");
    require(field.value.empty() || (field.value.front() != ' ' && field.value.front() != '\t' &&
                                    field.value.back() != ' ' && field.value.back() != '\t'),
            "value with blanks around it");
    require(field.known == known_by_name(field.name), "field with another KnownHeader than its name");
    if (field.known != engine::KnownHeader::other) {
      const auto i = static_cast<std::size_t>(field.known);
      if (counts[i]++ == 0) firsts[i] = field.value;
    }
    has_length = has_length || engine::equal_ignoring_case(field.name, "content-length");
    head_bytes += field.name.size() + field.value.size();
  }
  for (std::size_t i = 0; i < engine::known_header_count; ++i) {
    const auto header = static_cast<engine::KnownHeader>(i);
    require(parser.count(header) == counts[i], "count of a known header");
    const auto first = parser.first(header);
    require(first.has_value() == firsts[i].has_value() && (!first || first->data() == firsts[i]->data()),
            "first of a known header");
  }
  require(head_bytes <= limits.max_header_size, "head larger than the limit");
  if (parser.chunked()) {
    require(!parser.content_length(), "chunked with a length");
    require(counts[static_cast<std::size_t>(engine::KnownHeader::transfer_encoding)] > 0, "chunked without a coding");
  }
  if (parser.content_length()) require(has_length, "a length without a Content-Length field");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = data[0];
  const engine::ParserLimits limits = limits_for(data[1]);
  const std::optional<unsigned> refuse_at =
      (data[1] & 0x40) ? std::optional<unsigned>((data[1] >> 7) * 2) : std::nullopt;
  data += 2;
  size -= 2;

  // An exact-size copy, so that a read past the end is caught.
  auto bytes = std::make_unique<char[]>(size == 0 ? 1 : size);
  std::memcpy(bytes.get(), data, size);
  char *const first = bytes.get(); // the parser may rewrite a version digit in place

  engine::RequestParser parser;
  std::size_t position = 0;             // first byte not consumed
  std::size_t arrived = step == 0 ? size : std::min(size, step);
  while (position < size) {
    const std::size_t message_start = position;
    CountingSink sink(refuse_at);
    parser.begin(limits, sink);
    bool head_checked = false;
    for (;;) {
      const std::span<char> input(first + position, arrived - position);
      auto result = parser.feed(input);
      if (!result) return 0; // a fault ends the connection
      require(*result <= input.size(), "consumed more than given");
      if (!parser.head_done()) {
        // Lines of the head may be consumed one by one; what is left waiting must fit the limit.
        require(input.size() - *result <= parser.head_buffer_limit(), "unfinished head past the buffer limit");
        require(!parser.message_done(), "message done before its head");
      }
      position += *result;
      if (parser.head_done() && !head_checked) {
        check_head(parser, limits, first + message_start, first + position);
        head_checked = true;
      }
      if (parser.message_done()) break;
      if (*result == 0 || position == arrived) {
        if (arrived == size) return 0; // the stream ends inside a message
        arrived = step == 0 ? size : std::min(size, arrived + step);
      }
    }
    require(sink.received <= limits.max_body_size, "body past its limit");
    if (auto length = parser.content_length()) require(sink.received == *length, "body shorter than Content-Length");
    if (sink.started) require(sink.announced == parser.content_length(), "body start with another length");
    // The last chunk's line or the trailers end in an empty line.
    if (parser.chunked())
      require(position - message_start >= 4 && std::string_view(first + position - 4, 4) == "\r\n\r\n",
              "chunked body not ending in an empty line");
    if (position == message_start) return 0; // nothing consumed: no further message can start
  }
  return 0;
}
