// The request parser over one table of requests. Each is fed whole, in two pieces cut at
// every byte, and one byte at a time, the way a connection feeds it: from the first byte not
// yet consumed, the head's bytes kept in place, body bytes dropped once consumed. Every way
// of feeding must give the same heads, bodies and fault as the table says.
//
// A faulty input ends where its fault can be known, so "the fault is out once the last byte
// has arrived, however the bytes were cut" means it comes as soon as its bytes are there: a
// request line's, a field line's and a chunk line's at its LF.
#include "header_text.hpp"
#include "request_parser.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace std::string_literals;
using engine::KnownHeader;
using engine::ParserLimits;
using engine::RequestFault;

// Small enough that the table reaches every limit with short inputs: a head measuring 201, a ninth
// field or a 65th body byte is over. It is the default in Setup, so a case that needs more room
// has to carry limits of its own, and changing a number here moves the edge that the cases below
// are written against.
constexpr ParserLimits small_limits{.max_header_size = 200, .max_body_size = 64, .max_fields = 8};

// Gets the limit from a parser that has begun but been fed nothing, so the table can place inputs
// exactly at that edge without repeating how the parser derives it. The sink exists only because
// begin takes one; it accepts everything, and nothing is sent to it here.
std::size_t buffer_limit(const ParserLimits &limits) {
  struct : engine::BodySink {
    bool on_body_start(std::optional<std::uint64_t>) noexcept override { return true; }
    bool on_body_data(std::string_view) noexcept override { return true; }
  } sink;
  engine::RequestParser parser;
  parser.begin(limits, sink);
  return parser.head_buffer_limit();
}

// Which KnownHeader a name is, read from the name itself rather than from the parser.
KnownHeader known_by_name(std::string_view name) {
  static constexpr std::pair<std::string_view, KnownHeader> names[] = {
      {"host", KnownHeader::host},
      {"connection", KnownHeader::connection},
      {"transfer-encoding", KnownHeader::transfer_encoding},
      {"upgrade", KnownHeader::upgrade},
      {"accept", KnownHeader::accept},
      {"expect", KnownHeader::expect},
      {"range", KnownHeader::range},
      {"if-range", KnownHeader::if_range},
      {"if-match", KnownHeader::if_match},
      {"if-none-match", KnownHeader::if_none_match},
      {"if-modified-since", KnownHeader::if_modified_since},
      {"if-unmodified-since", KnownHeader::if_unmodified_since},
      {"accept-encoding", KnownHeader::accept_encoding},
  };
  for (const auto &[known_name, known] : names)
    if (engine::equal_ignoring_case(name, known_name)) return known;
  return KnownHeader::other;
}

// Makes failure output readable on one line per item: a NUL becomes \x00 and a byte 0x7f becomes
// \x7f, while printable characters pass unchanged.
std::string escaped(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and c >> 4
  // stays within 0 to 15. With a signed char they would be negative and index outside the digit
  // string.
  for (unsigned char c : bytes) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c >= 0x7f) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else out += static_cast<char>(c);
  }
  return out;
}

// One message as it came out of the parser, copied out of the buffer.
struct Seen {
  // Owned strings, not views: a Seen is compared and printed after the buffer's bytes have been
  // moved or freed. The defaulted equality covers every member, so a member added here takes part
  // in the comparison of heads in feed, but it also has to be printed in describe to count in the
  // table's comparison.
  std::string method{}, target{}, version_text{};
  unsigned version = 0;
  std::vector<std::tuple<std::string, std::string, KnownHeader>> fields{};
  // One entry for each KnownHeader value, in enum order, including headers that did not occur,
  // which hold a count of 0 and no first value. head_of and expected must both fill it to that
  // full length, or two equal heads would compare as different.
  std::vector<std::pair<std::size_t, std::optional<std::string>>> known{}; // count and first, by KnownHeader
  bool chunked = false;
  std::optional<std::uint64_t> content_length{};
  // on_body_start's argument, if it was called.
  std::optional<std::optional<std::uint64_t>> body_start{};
  std::string body{};
  bool operator==(const Seen &) const = default;
};

// Reads the whole head through the parser's accessors. body_start and body are left empty because
// they come from the sink; feed adds them only after comparing two of these snapshots.
Seen head_of(const engine::RequestParser &parser) {
  Seen seen{.method = std::string(parser.method()),
            .target = std::string(parser.target()),
            .version_text = std::string(parser.version_text()),
            .version = parser.version(),
            .chunked = parser.chunked(),
            .content_length = parser.content_length()};
  for (const engine::HeaderField &field : parser.fields())
    seen.fields.emplace_back(std::string(field.name), std::string(field.value), field.known);
  for (std::size_t i = 0; i < engine::known_header_count; ++i) {
    const auto header = static_cast<KnownHeader>(i);
    const auto first = parser.first(header);
    // Count and first value are recorded separately, so a parser that counts a repeated header
    // correctly but keeps the wrong occurrence, or the other way round, still shows a difference.
    seen.known.emplace_back(parser.count(header), first ? std::optional<std::string>(*first) : std::nullopt);
  }
  return seen;
}

// The outcome of feeding one input in one way.
struct Outcome {
  // Only completed messages are listed. A fault or the end of the input leaves an unfinished
  // message out, but those completed before it stay, which is how a case can expect a good request
  // followed by a bad one.
  std::vector<Seen> messages;
  std::optional<RequestFault> fault;
  bool waiting = false;             // the bytes ended inside a message, with no fault
  std::vector<std::string> broken;  // promises of the parser's interface that did not hold
};

// The table is judged by comparing this text for the wanted and the actual outcome, so it must
// show everything that matters: something left out here could differ without failing a case. A
// failure then prints both texts in full.
std::string describe(const Outcome &run) {
  std::ostringstream out;
  for (const Seen &m : run.messages) {
    out << "message: " << escaped(m.method) << " " << escaped(m.target) << " " << escaped(m.version_text)
        << " (" << m.version << ")\n";
    for (const auto &[name, value, known] : m.fields)
      out << "  " << escaped(name) << ": " << escaped(value) << " [" << static_cast<int>(known) << "]\n";
    // Headers that are absent are skipped to keep the text short, but an entry is printed if
    // either half is set. A count of 0 with a first value, or a count of 2 without one, therefore
    // still appears.
    for (std::size_t i = 0; i < m.known.size(); ++i)
      if (m.known[i].first != 0 || m.known[i].second)
        out << "  known " << i << ": " << m.known[i].first << " first "
            << (m.known[i].second ? escaped(*m.known[i].second) : "(none)") << "\n";
    out << "  chunked " << m.chunked << ", length "
        << (m.content_length ? std::to_string(*m.content_length) : "(none)") << ", body start ";
    // There are three distinct states: the sink was not called, it was called without a length, as
    // for chunked, or it was called with a number. Merging the first two would hide a chunked body
    // that was never started.
    if (!m.body_start) out << "(none)";
    else if (!*m.body_start) out << "(unknown length)";
    else out << **m.body_start;
    out << ", body \"" << escaped(m.body) << "\"\n";
  }
  if (run.fault) out << "fault " << static_cast<unsigned>(*run.fault) << "\n";
  if (run.waiting) out << "waiting inside a message\n";
  for (const std::string &what : run.broken) out << "broken: " << what << "\n";
  return out.str();
}

// The client's bytes as the connection holds them: an exact-size buffer, filled as bytes
// arrive; whatever has not arrived (or was dropped) is poisoned under the address sanitizer.
class Arrivals {
public:
  // The spare byte at the end is never filled, so at least one poisoned byte follows the data even
  // when everything has arrived, and a read one past the end is reported. Only a view of the
  // source is kept, so the source bytes must outlive this object.
  explicit Arrivals(std::string_view bytes) : bytes_(bytes), buffer_(new char[bytes.size() + 1]) { guard(); }
  // The poison has to be lifted before buffer_ is released, since the marks belong to the memory
  // and not to this object.
  ~Arrivals() { unguard(); }
  Arrivals(const Arrivals &) = delete;
  Arrivals &operator=(const Arrivals &) = delete;

  char *data() { return buffer_.get(); }
  std::size_t held() const { return held_; }
  // Copies the source bytes from next_ up to end behind what is held. The end is a position in the
  // whole input, not a count, and must not be below next_, or the subtraction wraps. After 10
  // bytes have arrived and 4 were dropped, held_ is 6 and next_ is 10; arriving up to 12 puts
  // source bytes 10 and 11 at offsets 6 and 7.
  void arrive_up_to(std::size_t end) {
    unguard();
    std::memcpy(buffer_.get() + held_, bytes_.data() + next_, end - next_);
    held_ += end - next_;
    next_ = end;
    guard();
  }
  // Closes the gap by sliding the later bytes down, with memmove because the ranges can overlap.
  // With 10 bytes held, dropping 3 at offset 4 moves the last 3 to offset 4 and leaves 7. Bytes
  // before the offset keep their addresses, which views of the head rely on. at + count must not
  // exceed held_.
  void drop(std::size_t at, std::size_t count) {
    unguard();
    std::memmove(buffer_.get() + at, buffer_.get() + at + count, held_ - at - count);
    held_ -= count;
    guard();
  }

private:
  // Marks everything from held_ to the end of the allocation. After a drop this takes in the
  // vacated tail, so a parser that still reads there is caught. Without the address sanitizer both
  // helpers do nothing and the bytes are compared only by value.
  void guard() {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(buffer_.get() + held_, bytes_.size() + 1 - held_);
#endif
  }
  void unguard() {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(buffer_.get(), bytes_.size() + 1);
#endif
  }
  std::string_view bytes_;
  std::unique_ptr<char[]> buffer_;
  // Bytes now in the buffer. It equals next_ until the first drop and lags behind it by the number
  // of bytes dropped from then on.
  std::size_t held_ = 0;
  std::size_t next_ = 0;
};

// Keeps the body and checks the order of the calls; may refuse its n-th call.
class Sink final : public engine::BodySink {
public:
  // Broken promises are written straight into the caller's Outcome, so that must outlive the sink.
  Sink(std::optional<unsigned> refuse_call, Outcome &run) : refuse_call_(refuse_call), run_(run) {}
  bool on_body_start(std::optional<std::uint64_t> length) noexcept override {
    if (start) run_.broken.push_back("body started twice");
    start = length;
    return !refuse_now();
  }
  bool on_body_data(std::string_view piece) noexcept override {
    if (!start) run_.broken.push_back("body data before its start");
    body += piece;
    // Checked only when a length was announced; a chunked body has none to compare with. The piece
    // is appended first, so the total includes the bytes just delivered.
    if (start && *start && body.size() > **start) run_.broken.push_back("more body than announced");
    return !refuse_now();
  }
  std::optional<std::optional<std::uint64_t>> start;
  std::string body;

private:
  // Start and data calls share one counter, which runs only when a refusal is set. With
  // refuse_call 1 the start compares 0 and is accepted, and the first data call compares 1 and is
  // refused. A message without a body makes no calls and so uses up no index.
  bool refuse_now() { return refuse_call_ && calls_++ == *refuse_call_; }
  std::optional<unsigned> refuse_call_;
  unsigned calls_ = 0;
  Outcome &run_;
};

struct Setup {
  ParserLimits limits = small_limits;
  std::optional<unsigned> refuse_call{}; // the sink refuses its call of this index (0: the start)
};

// Feeds `bytes` arriving in pieces that end at `piece_ends`, as the connection does.
Outcome feed(std::string_view bytes, const std::vector<std::size_t> &piece_ends, const Setup &setup) {
  Outcome run;
  Arrivals arrivals(bytes);
  engine::RequestParser parser;
  auto sink = std::make_unique<Sink>(setup.refuse_call, run);
  parser.begin(setup.limits, *sink);
  // While a head is being read this moves forward and its bytes stay where they are, because the
  // parser's views point at them. Once the head is known it stays put for later calls and consumed
  // body bytes are removed from under it. It starts the next message without going back to 0, so
  // earlier heads remain in the buffer.
  std::size_t position = 0; // the first byte not consumed
  std::optional<Seen> head;
  for (std::size_t end : piece_ends) {
    arrivals.arrive_up_to(end);
    // One arrival can hold several messages or several steps of one, so the parser is called again
    // on what is left until it either runs out of bytes or asks for more.
    while (position < arrivals.held()) {
      const std::span<char> input(arrivals.data() + position, arrivals.held() - position);
      const auto result = parser.feed(input);
      if (!result) {
        run.fault = result.error();
        return run;
      }
      const std::size_t used = *result;
      if (used > input.size()) {
        run.broken.push_back("consumed more than given");
        return run;
      }
      if (head) {
        // Body bytes go as soon as they are consumed, which puts the next unread byte back at the
        // same position. The branch depends on whether the head was known before this call: bytes
        // consumed by the call that finishes the head are stepped over instead, since they include
        // the head itself.
        arrivals.drop(position, used);
      } else {
        position += used;
        if (parser.head_done()) head = head_of(parser);
      }
      if (!parser.head_done()) {
        if (parser.message_done()) run.broken.push_back("message done before its head");
        // What the parser declines to consume must stay buffered by the connection. If more than
        // the limit could wait without a fault, a connection sizing its buffer by that limit could
        // fill it and make no progress.
        if (input.size() - used > parser.head_buffer_limit()) run.broken.push_back("waiting head past the buffer limit");
      }
      if (parser.message_done()) {
        Seen seen = head_of(parser);
        // The second reading is taken after body bytes were dropped and new ones arrived over
        // them. A view pointing into the moved region, rather than at the head, would now read
        // different text. The comparison comes before the sink's results are added, as the first
        // snapshot has none.
        if (seen != *head) run.broken.push_back("the head changed while its body was read");
        seen.body_start = sink->start;
        seen.body = sink->body;
        run.messages.push_back(std::move(seen));
        head.reset();
        // A fresh sink gives the next message an empty body and a refusal counter starting at 0.
        // Replacing it destroys the one the parser was using, so begin must follow before any
        // further feed.
        sink = std::make_unique<Sink>(setup.refuse_call, run);
        parser.begin(setup.limits, *sink);
        continue;
      }
      // Nothing consumed and no message finished means the parser needs more bytes. Without this
      // exit the loop would offer it the same bytes forever; the next arrival offers them again
      // with more behind them.
      if (used == 0) break;
    }
  }
  // Separates an input that stops inside a message from one that stops between messages. Empty
  // lines, or a lone CR after a finished request, have begun nothing and must leave this false.
  run.waiting = parser.started();
  return run;
}

// What a message of the table should come out as.
enum class Framing { none, length, chunked };
// Holds names spelled as they were sent, values without the blanks around them, and the body after
// chunk framing is removed. The framing is stated separately because expected derives the length
// and the sink's start from it, not from the fields.
struct Message {
  std::string method{}, target{}, version_text{};
  std::vector<std::pair<std::string, std::string>> fields{};
  Framing framing = Framing::none;
  std::string body{};
};

// Builds the wanted result from the table alone, without asking the parser, so a mistake there
// cannot also be in the expectation. The version number is 10 only for HTTP/1.0 and 11 for every
// other text, which is what HTTP/1.2 and HTTP/1.9 should read as.
Seen expected(const Message &m) {
  Seen seen{.method = m.method,
            .target = m.target,
            .version_text = m.version_text,
            .version = m.version_text == "HTTP/1.0" ? 10u : 11u,
            .known = std::vector<std::pair<std::size_t, std::optional<std::string>>>(engine::known_header_count),
            .chunked = m.framing == Framing::chunked,
            .body = m.body};
  for (const auto &[name, value] : m.fields) {
    const KnownHeader known = known_by_name(name);
    seen.fields.emplace_back(name, value, known);
    if (known == KnownHeader::other) continue;
    // Repeats raise the count but leave the first value alone: Accept with a, then b, then c ends
    // as a count of 3 and "a".
    auto &[count, first] = seen.known[static_cast<std::size_t>(known)];
    if (count++ == 0) first = value;
  }
  // A length of zero is still recorded here although no body starts, so "Content-Length: 0" is
  // told apart from a request with no length at all.
  if (m.framing == Framing::length) seen.content_length = m.body.size();
  // The sink hears of a body only when there is one: chunked, or a length above zero.
  if (m.framing == Framing::chunked) seen.body_start = std::optional<std::uint64_t>();
  if (m.framing == Framing::length && !m.body.empty()) seen.body_start = m.body.size();
  return seen;
}

// With a fault, messages holds only what completes before it, and waiting stays false because feed
// returns before setting it. broken has no counterpart: no case expects a broken promise.
struct Case {
  std::string name{};
  std::string bytes{};
  std::vector<Message> messages{}; // what comes out, in order
  std::optional<RequestFault> fault{};
  bool waiting = false; // the bytes end inside a message that may still complete
  Setup setup = {};
};

Message get(std::string target, std::vector<std::pair<std::string, std::string>> fields = {{"Host", "x"}},
            std::string version = "HTTP/1.1") {
  return {"GET", std::move(target), std::move(version), std::move(fields)};
}

// The names X-0, X-1 and so on are not known headers and do not repeat. fields_list must produce
// the same names and values, as one is the input and the other the expectation.
std::string fields_text(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
  return text;
}
std::vector<std::pair<std::string, std::string>> fields_list(int count) {
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 0; i < count; ++i) list.emplace_back("X-" + std::to_string(i), "v");
  return list;
}

// A head whose request line, names and values measure exactly `size`: "POST / HTTP/1.1",
// "Content-Length: 0" and eight fields padded to fit.
std::pair<std::string, Message> head_measuring(std::size_t size) {
  Message m{"POST", "/", "HTTP/1.1", {{"Content-Length", "0"}}, Framing::length, ""};
  // Counts "POST", "/", "HTTP/1.1", "Content-Length" and "0", giving 28; blanks, colons and line
  // ends are left out. The seven names add 14 and six values of 20 add 120, so 162 is reached
  // before the last value. For 200 that value gets 38 bytes, for 201 it gets 39. A size below 162
  // would wrap the subtraction.
  std::size_t measure = 4 + 1 + 8 + 14 + 1;
  for (int i = 0; i < 7; ++i) {
    m.fields.emplace_back("X" + std::to_string(i), i < 6 ? std::string(20, 'p') : std::string());
    measure += 2 + m.fields.back().second.size();
  }
  m.fields.back().second = std::string(size - measure, 'q');
  std::string text = "POST / HTTP/1.1\r\n";
  for (const auto &[name, value] : m.fields) text += name + ": " + value + "\r\n";
  return {text + "\r\n", m};
}

// Most entries stop after the expected messages and fault, leaving the rest to defaults. Entries
// are positional, so an empty message list or fault has to be written out when a later member is
// set.
std::vector<Case> cases() {
  using enum RequestFault;
  // Deliberately an unfinished head: each case adds its own framing fields and the blank line. The
  // chunked variant below is a finished head, so what is added to it is chunk data.
  const std::string post = "POST /up HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const Message chunked_post{"POST", "/up", "HTTP/1.1", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, Framing::chunked};
  auto chunked_with = [&](std::string body) {
    Message m = chunked_post;
    m.body = std::move(body);
    return m;
  };
  // Used to build inputs on both sides of the edge: "GET /" is 5 bytes, so limit - 6 more gives
  // one byte less than the limit and waits, while limit - 5 more reaches it and faults.
  const std::size_t limit = buffer_limit(small_limits);
  const auto [at_limit_text, at_limit] = head_measuring(200);
  // Raises the size and field limits far enough that 129 fields break neither, so the fault in
  // that case can come only from the parser's own capacity.
  const ParserLimits wide{.max_header_size = 32768, .max_body_size = 64, .max_fields = 1000};

  // Chunk sizes are hexadecimal: 40 is the full 64 bytes allowed and 41 is 65. The NUL case needs
  // its s suffix, since converting a plain literal would end the input at the NUL.
  return {
      // Requests that are read.
      {"a plain request", "GET /home?x=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t/1\r\n\r\n",
       {get("/home?x=1", {{"Host", "example.com"}, {"User-Agent", "t/1"}})}},
      {"every known header, names in any case",
       "POST /up HTTP/1.1\r\nhost: x\r\nCONNECTION: keep-alive\r\nUpgrade: websocket\r\nAccept: */*\r\n"
       "Expect: 100-continue\r\nRange: bytes=0-1\r\nIf-Range: \"e\"\r\nif-match: *\r\nIf-None-Match: \"e\"\r\n"
       "If-Modified-Since: d\r\nIf-Unmodified-Since: d\r\nAccept-Encoding: gzip\r\nTransfer-encoding: chunked\r\n"
       "Accept-Language: en\r\nContent-Type: a/b\r\n\r\n0\r\n\r\n",
       {{"POST", "/up", "HTTP/1.1",
         {{"host", "x"}, {"CONNECTION", "keep-alive"}, {"Upgrade", "websocket"}, {"Accept", "*/*"},
          {"Expect", "100-continue"}, {"Range", "bytes=0-1"}, {"If-Range", "\"e\""}, {"if-match", "*"},
          {"If-None-Match", "\"e\""}, {"If-Modified-Since", "d"}, {"If-Unmodified-Since", "d"},
          {"Accept-Encoding", "gzip"}, {"Transfer-encoding", "chunked"}, {"Accept-Language", "en"},
          {"Content-Type", "a/b"}},
         Framing::chunked}},
       {},
       false,
       {.limits = {.max_header_size = 1000, .max_body_size = 64, .max_fields = 16}}},
      {"repeated known headers: each counted, the first kept",
       "GET / HTTP/1.1\r\nAccept: a\r\nHost: x\r\naccept: b\r\nConnection: close\r\nACCEPT: c\r\nConnection: te\r\n\r\n",
       {get("/", {{"Accept", "a"}, {"Host", "x"}, {"accept", "b"}, {"Connection", "close"}, {"ACCEPT", "c"},
                  {"Connection", "te"}})}},
      {"values without the blanks around them, empty values",
       "GET / HTTP/1.1\r\nHost:x\r\nX-Pad: \t a  b \t\r\nX-Empty:\r\nX-Blank:   \r\n\r\n",
       {get("/", {{"Host", "x"}, {"X-Pad", "a  b"}, {"X-Empty", ""}, {"X-Blank", ""}})}},
      {"a body by Content-Length", post + "Content-Length: 11\r\n\r\nhello world",
       {{"POST", "/up", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "11"}}, Framing::length, "hello world"}}},
      {"Content-Length 0: no body", post + "Content-Length: 0\r\n\r\n",
       {{"POST", "/up", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "0"}}, Framing::length}}},
      {"chunks with extensions, a last chunk of zeros, trailers that are not fields",
       chunked + "5;name=value;q=\"a b\"\r\nhello\r\nA\r\n, chunked!\r\n000;end\r\nTrailer-A: 1\r\nHost: t\r\n\r\n",
       {chunked_with("hello, chunked!")}},
      {"chunk sizes in either case", chunked + "a\r\n0123456789\r\n1F\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\n",
       {chunked_with("0123456789" + std::string(31, 'z'))}},
      {"chunked with a parameter", post + "Transfer-Encoding: Chunked ; q=1\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {{"POST", "/up", "HTTP/1.1", {{"Host", "x"}, {"Transfer-Encoding", "Chunked ; q=1"}}, Framing::chunked, "ok"}}},
      {"pipelined requests with bodies",
       post + "Content-Length: 3\r\n\r\nabc" + chunked + "3\r\ndef\r\n0\r\n\r\n" + "GET /last HTTP/1.1\r\nHost: x\r\n\r\n",
       {{"POST", "/up", "HTTP/1.1", {{"Host", "x"}, {"Content-Length", "3"}}, Framing::length, "abc"},
        chunked_with("def"),
        get("/last")}},
      {"empty lines before, between and after requests",
       "\r\n\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n\r\n\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r",
       {get("/a"), get("/b")}},
      {"only empty lines", "\r\n\n\r\n", {}},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", {get("/", {}, "HTTP/1.0")}},
      {"later 1.x minors read as 1.1, their text kept",
       "GET /2 HTTP/1.2\r\nHost: x\r\n\r\nGET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /9 HTTP/1.9\r\n\r\nGET /0 HTTP/1.0\r\n\r\n",
       {get("/2", {{"Host", "x"}}, "HTTP/1.2"), get("/1"), get("/9", {}, "HTTP/1.9"), get("/0", {}, "HTTP/1.0")}},
      {"absolute-form and asterisk targets",
       "GET http://example.com/a?b HTTP/1.1\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       {get("http://example.com/a?b", {}), {"OPTIONS", "*", "HTTP/1.1", {{"Host", "x"}}}}},
      {"a head, a field count and a body at their limits", at_limit_text, {at_limit}},
      {"eight fields and 64 bytes of body",
       "POST / HTTP/1.1\r\nContent-Length: 64\r\n" + fields_text(7) + "\r\n" + std::string(64, 'b'),
       {[] {
         // Content-Length and the seven numbered fields make eight, the most small_limits allows,
         // and the body is exactly 64 bytes. A limit compared one too strictly would refuse this
         // request.
         Message m{"POST", "/", "HTTP/1.1", {{"Content-Length", "64"}}, Framing::length, std::string(64, 'b')};
         for (auto &field : fields_list(7)) m.fields.push_back(field);
         return m;
       }()}},
      {"a request line one byte short of the buffer limit waits", "GET /" + std::string(limit - 6, 'a'), {}, {}, true},
      {"a chunk line's CR alone waits", chunked + "3\r", {}, {}, true},
      {"the last chunk's line alone waits", chunked + "0\r\n", {}, {}, true},
      {"a lone CR after a request begins nothing", "GET / HTTP/1.1\r\nHost: x\r\n\r\n\r", {get("/")}},

      // Request lines.
      {"garbage", "GARBAGE\r\n", {}, bad_request},
      {"a lone CR then a byte", "\r\r\n", {}, bad_request},
      {"method with a separator", "G@T / HTTP/1.1\r\n", {}, bad_request},
      {"two blanks after the method", "GET  / HTTP/1.1\r\n", {}, bad_request},
      {"no version", "GET /\r\n", {}, bad_request},
      {"version with two minor digits", "GET / HTTP/1.10\r\n", {}, bad_request},
      {"version in lower case", "GET / http/1.1\r\n", {}, bad_request},
      {"a later minor with a blank after it", "GET / HTTP/1.2 \r\n", {}, bad_request},
      {"version 2.0", "GET / HTTP/2.0\r\n", {}, version_not_supported},
      {"version 0.9", "GET / HTTP/0.9\r\n", {}, version_not_supported},
      {"version 3.1 after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/3.1\r\n", {get("/")},
       version_not_supported},
      {"version 2.0 ending in a bare LF", "GET / HTTP/2.0\n", {}, bad_request},
      {"request line over the size", "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n", {}, uri_too_long},
      {"request line over the size, no fields", "GET http://x/" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n", {},
       uri_too_long},
      {"unfinished request line at the buffer limit", "GET /" + std::string(limit - 5, 'a'), {}, uri_too_long},

      // Field lines.
      {"field line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", {}, bad_request},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", {}, bad_request},
      {"empty field name", "GET / HTTP/1.1\r\n: v\r\n\r\n", {}, bad_request},
      {"field name with a separator", "GET / HTTP/1.1\r\nX@Y: 1\r\n\r\n", {}, bad_request},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", {}, bad_request},
      {"NUL inside a value", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, {}, bad_request},
      {"a ninth field", "GET / HTTP/1.1\r\n" + fields_text(9) + "\r\n", {}, header_too_large},
      {"more fields than the parser holds", "GET / HTTP/1.1\r\n" + fields_text(129) + "\r\n", {}, header_too_large,
       false, {.limits = wide}},
      {"a head one byte over the size", head_measuring(201).first, {}, header_too_large},
      {"unfinished head past the buffer limit", "GET / HTTP/1.1\r\nX: " + std::string(limit, 'a'), {},
       header_too_large},

      // Folded lines, whatever the line before held.
      {"folded value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", {}, bad_request},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", {}, bad_request},
      {"folded line of blanks", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n \r\n\r\n", {}, bad_request},
      {"fold before another field", "GET / HTTP/1.1\r\nX: a\r\n b\r\nHost: x\r\n\r\n", {}, bad_request},
      {"fold after an empty value", "GET / HTTP/1.1\r\nHost: x\r\nX:\r\n b\r\n\r\n", {}, bad_request},
      {"fold after an empty Host", "GET / HTTP/1.1\r\nHost:\r\n x\r\n\r\n", {}, bad_request},
      {"fold after an empty Content-Length", post + "Content-Length:\r\n 5\r\n\r\nabcde", {}, bad_request},
      {"fold after an empty Transfer-Encoding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", {},
       bad_request},
      {"fold after empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nX:\r\n b\r\n\r\n", {}, bad_request},
      {"blank before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", {}, bad_request},
      {"folded trailer", chunked + "0\r\nT: a\r\n b\r\n\r\n", {}, bad_request},
      {"a fold after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nX:\r\n\tb\r\n\r\n", {get("/")},
       bad_request},

      // Lines ending in a bare LF.
      {"request line ending in a bare LF", "GET / HTTP/1.1\n", {}, bad_request},
      {"every line ending in a bare LF", "GET / HTTP/1.1\nHost: x\n\n", {}, bad_request},
      {"chunk line ending in a bare LF", chunked + "3\n", {}, bad_request},
      {"second chunk line ending in a bare LF", chunked + "3\r\nabc\r\n4;e=1\n", {}, bad_request},
      {"chunk data ending in a bare LF", chunked + "3\r\nabc\n", {}, bad_request},
      {"last chunk line ending in a bare LF", chunked + "0\n", {}, bad_request},
      {"trailer ending in a bare LF", chunked + "0\r\nT: x\n", {}, bad_request},
      {"trailers ending in a bare LF", chunked + "0\r\nT: x\r\n\n", {}, bad_request},
      {"last chunk then a bare LF", chunked + "1\r\na\r\n0\r\n\n", {}, bad_request},
      {"field line ending in a bare LF", "GET / HTTP/1.1\r\nHost: x\n\r\n", {}, bad_request},
      {"head ending in a bare LF", "GET / HTTP/1.1\r\nHost: x\r\n\n", {}, bad_request},
      // Lines are judged in order, each as it arrives: a field over the limit before a line
      // ending in a bare LF gets its 431...
      {"a ninth field, then a line ending in a bare LF", "GET / HTTP/1.1\r\n" + fields_text(9) + "Host: x\n\r\n", {},
       header_too_large},
      {"a line ending in a bare LF, then a ninth field", "GET / HTTP/1.1\r\nHost: x\n" + fields_text(9) + "\r\n", {},
       bad_request},
      // ...and a chunk line ending in a bare LF its 400 before the size it holds is read.
      {"a chunk line over the body limit ending in a bare LF", chunked + "41\nabc\r\n", {}, bad_request},

      // Framing and chunks.
      {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", {}, bad_request},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", {}, bad_request},
      {"two differing lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", {}, bad_request},
      {"a list of differing lengths", post + "Content-Length: 3, 4\r\n\r\n", {}, bad_request},
      {"length with a sign", post + "Content-Length: +3\r\n\r\n", {}, bad_request},
      {"chunked in two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", {},
       bad_request},
      {"bad chunk size", chunked + "zz\r\n", {}, bad_request},
      {"chunk size with a blank before it", chunked + " 4\r\n", {}, bad_request},
      {"chunk size past 64 bits", chunked + "10000000000000000\r\n", {}, bad_request},
      {"chunk extension with a control byte", chunked + "4;\x01\r\n", {}, bad_request},
      {"chunk longer than its size", chunked + "3\r\nabcde\r\n", {}, bad_request},

      // Bodies over the limit.
      {"Content-Length over the body limit", post + "Content-Length: 65\r\n\r\n", {}, body_too_large},
      {"a chunk size over the body limit", chunked + "41\r\n", {}, body_too_large},
      {"chunks adding up over the body limit", chunked + "40\r\n" + std::string(64, 'a') + "\r\n1\r\n", {},
       body_too_large},
      {"a chunk size of 64 bits", chunked + "ffffffffffffffff\r\n", {}, body_too_large},

      // A sink that refuses the body.
      {"a sink refusing the body's start", post + "Content-Length: 3\r\n\r\na", {}, server_error, false,
       {.refuse_call = 0}},
      {"a sink refusing a chunk, after a request",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + chunked + "3\r\na", {get("/")}, server_error, false, {.refuse_call = 1}},
  };
}

// Every way of cutting `size` bytes that the table is fed in: whole, two pieces at every
// byte, one byte at a time.
std::vector<std::pair<std::string, std::vector<std::size_t>>> feedings(std::size_t size) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> ways;
  ways.emplace_back("whole", std::vector<std::size_t>{size});
  for (std::size_t cut = 1; cut < size; ++cut) ways.emplace_back("cut at " + std::to_string(cut), std::vector{cut, size});
  std::vector<std::size_t> bytes;
  for (std::size_t end = 1; end <= size; ++end) bytes.push_back(end);
  ways.emplace_back("byte by byte", std::move(bytes));
  return ways;
}

// The wanted text is built once and every feeding is held against it, so the feedings are also
// checked against each other. want.broken stays empty, which makes any broken promise a failure
// even if the messages and fault are right.
void expect_the_same_however_it_arrives(const Case &c) {
  SCOPED_TRACE(c.name);
  Outcome want;
  for (const Message &m : c.messages) want.messages.push_back(expected(m));
  want.fault = c.fault;
  want.waiting = c.waiting;
  const std::string wanted = describe(want);
  for (const auto &[way, ends] : feedings(c.bytes.size())) {
    const std::string got = describe(feed(c.bytes, ends, c.setup));
    if (got == wanted) continue;
    // The failure is not fatal, so the remaining cases still run; the return ends only this case.
    ADD_FAILURE() << "fed " << way << ":\n" << got << "wanted:\n" << wanted;
    return; // the first way that differs says enough
  }
}

TEST(RequestParser, EveryInputGivesItsHeadsBodiesAndFaultHoweverItArrives) {
  for (const Case &c : cases()) expect_the_same_however_it_arrives(c);
}

// The version digit is rewritten in the caller's bytes before it is consumed; the rest of the
// head stays as it came.
TEST(RequestParser, ALaterMinorIsRewrittenInPlaceOnly) {
  // The same text also appears as the Host value, so a rewrite that touched more than the request
  // line would show in the comparison of the bytes. The buffer then says 1.1 while version_text
  // still gives 1.7.
  std::string bytes = "GET / HTTP/1.7\r\nHost: HTTP/1.7\r\n\r\n";
  Outcome run;
  Sink sink(std::nullopt, run);
  engine::RequestParser parser;
  parser.begin(small_limits, sink);
  auto used = parser.feed({bytes.data(), bytes.size()});
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, bytes.size());
  EXPECT_EQ(bytes, "GET / HTTP/1.1\r\nHost: HTTP/1.7\r\n\r\n");
  EXPECT_EQ(parser.version_text(), "HTTP/1.7");
  EXPECT_EQ(parser.version(), 11u);
}

// Views follow the head when the caller moves its bytes.
TEST(RequestParser, RebaseMovesEveryView) {
  std::string bytes = "PUT /a?b HTTP/1.1\r\nHost: x\r\nAccept: y\r\n\r\n";
  Outcome run;
  Sink sink(std::nullopt, run);
  engine::RequestParser parser;
  parser.begin(small_limits, sink);
  ASSERT_EQ(parser.feed({bytes.data(), bytes.size()}), bytes.size());
  const Seen before = head_of(parser);
  // The copy is made after feeding, so it holds the head as the parser left it, and before rebase,
  // which needs the new place to point at.
  std::string moved = bytes;
  // The ": y" is found at offset 34, so the Accept value is expected at 36, after the colon and
  // the blank.
  const std::size_t accept_value = bytes.find(": y") + 2;
  parser.rebase(bytes.data(), bytes.size(), moved.data());
  // Overwrites the old bytes so that a view left behind would read '#' and fail the comparison.
  // The address checks below then show that the views lie in the new buffer at their former
  // offsets.
  bytes.assign(bytes.size(), '#');
  EXPECT_EQ(head_of(parser), before);
  EXPECT_EQ(parser.method().data(), moved.data());
  EXPECT_EQ(parser.first(KnownHeader::accept)->data(), moved.data() + accept_value);
}

} // namespace
