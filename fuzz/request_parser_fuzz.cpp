// Raw request bytes, possibly several pipelined, through engine::RequestParser, fed the way
// a connection feeds it: from the first byte not yet consumed, in pieces that grow as bytes
// "arrive", the head's bytes kept in place.
//
// Input: byte 0 picks the arrival step (0: everything at once), byte 1 the limits and whether
// the body sink refuses a piece; the rest is the byte stream.
#include "request_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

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

// Checks a finished head against the bytes it was read from.
void check_head(const engine::RequestParser &parser, const engine::ParserLimits &limits,
                const char *head_first, const char *head_last) {
  require(!parser.method().empty(), "empty method");
  require(inside(parser.method(), head_first, head_last), "method outside the head");
  require(inside(parser.target(), head_first, head_last), "target outside the head");
  require(parser.version() == 10 || parser.version() == 11, "version other than 1.0 or 1.1");
  const std::string_view version = parser.version_text();
  require(version == (parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1"), "version text");
  require(parser.fields().size() <= std::min(limits.max_fields, engine::RequestParser::field_capacity),
          "more fields than the limit");
  std::size_t head_bytes = parser.method().size() + parser.target().size() + 8;
  for (const engine::HeaderField &field : parser.fields()) {
    require(!field.name.empty(), "empty field name");
    require(inside(field.name, head_first, head_last), "field name outside the head");
    require(inside(field.value, head_first, head_last), "field value outside the head");
    head_bytes += field.name.size() + field.value.size();
  }
  require(head_bytes <= limits.max_header_size, "head larger than the limit");
  if (parser.chunked()) require(!parser.content_length(), "chunked with a length");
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
    if (position == message_start) return 0; // nothing consumed: no further message can start
  }
  return 0;
}
