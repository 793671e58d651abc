// check_head over a table of heads read by the real parser: which are refused with which
// answer, and how the others go on.
#include "head_check.hpp"
#include "request_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using engine::RequestFault;

// What an accepted head should give.
struct Plan {
  std::string path{};
  // Empty when the target has no question mark, but an empty string when nothing follows the mark,
  // so /a and /a? stay apart.
  std::optional<std::string> query{};
  bool keep_alive = true;
  // The protocol as the client wrote it, or "sse" for an event stream.
  std::optional<std::string> upgrade{};
  bool expect_continue = false;
};

struct Case {
  std::string name{};
  std::string request_line{};
  std::string fields{}; // each ending in CRLF
  // When set, the plan of the row is not looked at.
  std::optional<RequestFault> fault{};
  Plan plan{};                  // when there is no fault
  bool upgrade_handled = false; // the server has an on_upgrade
};

// A head as a connection holds it: its bytes, and the parser that read them.
class ParsedHead {
public:
  // The bytes are moved into the member before they are fed, because the parser's views point into
  // the buffer it was given. For the same reason a ParsedHead has to stay where it was built:
  // moving a short string would change the address of its bytes.
  explicit ParsedHead(std::string bytes) : bytes_(std::move(bytes)) {
    parser_.begin({.max_header_size = 32768, .max_body_size = 1000, .max_fields = 64}, sink_);
    auto used = parser_.feed({bytes_.data(), bytes_.size()});
    // Feeding without an error is not enough, since a head cut short could also pass; the parser
    // must have seen its end.
    read_ = used && parser_.head_done();
  }
  bool read() const { return read_; }
  const engine::RequestParser &parser() const { return parser_; }
  // Compares addresses, not text: true only when the view lies wholly inside bytes_. An equal
  // string stored elsewhere gives false, which is how the test tells a view into the head from a
  // literal.
  bool holds(std::string_view view) const {
    return view.data() >= bytes_.data() && view.data() + view.size() <= bytes_.data() + bytes_.size();
  }

private:
  // Accepts any body. The rows send heads only, but begin() wants a sink, and a refusal here could
  // be mistaken for a fault in the head.
  struct : engine::BodySink {
    bool on_body_start(std::optional<std::uint64_t>) noexcept override { return true; }
    bool on_body_data(std::string_view) noexcept override { return true; }
  } sink_;
  std::string bytes_;
  // Declared after sink_ and bytes_, so it is destroyed before the two things it was given.
  engine::RequestParser parser_;
  bool read_ = false;
};

// The plain outcome: the connection stays open, with no upgrade and no 100-continue. The helpers
// below each start from it and change one field.
Plan served(std::string path, std::optional<std::string> query = std::nullopt) {
  return {.path = std::move(path), .query = std::move(query)};
}
Plan closing(std::string path) {
  Plan plan = served(std::move(path));
  plan.keep_alive = false;
  return plan;
}
Plan upgrading(std::string to) {
  Plan plan = served("/");
  plan.upgrade = std::move(to);
  return plan;
}
Plan continuing() {
  Plan plan = served("/");
  plan.expect_continue = true;
  return plan;
}

// A refused row stops at its fault and leaves the rest at the defaults. An accepted row gives {}
// for the fault and then its plan; a trailing true means the server has an upgrade handler.
std::vector<Case> cases() {
  using enum RequestFault;
  // Target rules the rows pin down: the path goes on undecoded, and the first question mark alone
  // splits off the query, so /a/b?x=1&y=?2 gives x=1&y=?2. An absolute target loses its scheme and
  // authority, and a missing path becomes "/".
  const std::string get = "GET / HTTP/1.1";
  // For Transfer-Encoding, all fields are read as one list in which chunked must stand once and
  // last. "chunked, gzip" breaks that and is a bad request; "gzip, chunked" is well formed but
  // names a coding the server does not decode, so it is not implemented.
  const std::string post = "POST / HTTP/1.1";
  // From 1.1 on a request needs one Host unless its target is absolute, while 1.0 may leave it
  // out. Two are refused even when equal, and a malformed one is refused even beside an absolute
  // target. An empty one passes.
  const std::string host = "Host: x\r\n";
  // Where rules meet, close beats keep-alive, and a 1.0 request with Transfer-Encoding closes in
  // spite of keep-alive. Upgrade goes before an event stream, and h2c is refused even with a
  // handler. An event stream counts only when the first Accept is exactly that type: the row with
  // it in the second Accept has no handler, yet is served rather than refused. Expect has no
  // effect in 1.0.
  return {
      // Targets.
      {"origin-form with a query", "GET /a/b?x=1&y=?2 HTTP/1.1", host, {}, served("/a/b", "x=1&y=?2")},
      {"origin-form with an empty query", "GET /a? HTTP/1.1", host, {}, served("/a", "")},
      {"origin-form, not decoded", "GET /%2e%2E/a%20b HTTP/1.1", host, {}, served("/%2e%2E/a%20b")},
      {"absolute-form, no Host needed", "GET http://example.com/p?q HTTP/1.1", "", {}, served("/p", "q")},
      {"absolute-form https in any case", "GET HtTpS://EXAMPLE.com:8443/p HTTP/1.1", "", {}, served("/p")},
      {"absolute-form without a path", "GET http://example.com HTTP/1.1", "", {}, served("/")},
      {"absolute-form with a query and no path", "GET http://example.com?q=1 HTTP/1.1", "", {}, served("/", "q=1")},
      {"absolute-form with a Host", "GET http://a/p HTTP/1.1", "Host: b\r\n", {}, served("/p")},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1", host, {}, served("*")},
      {"asterisk for GET", "GET * HTTP/1.1", host, bad_request},
      {"a path without its slash", "GET a/b HTTP/1.1", host, bad_request},
      {"a query alone", "GET ?q HTTP/1.1", host, bad_request},
      {"another scheme", "GET ftp://example.com/p HTTP/1.1", host, bad_request},
      {"http with one slash", "GET http:/example.com/p HTTP/1.1", host, bad_request},
      {"authority-form", "CONNECT example.com:443 HTTP/1.1", "Host: example.com:443\r\n", bad_request},

      // Host.
      {"no Host in 1.1", get, "", bad_request},
      {"no Host in a later 1.x", "GET / HTTP/1.2", "", bad_request},
      {"no Host in 1.0", "GET / HTTP/1.0", "", {}, closing("/")},
      {"two Host fields", get, "Host: a\r\nhost: a\r\n", bad_request},
      {"two Host fields in absolute-form", "GET http://a/ HTTP/1.1", "Host: a\r\nHost: a\r\n", bad_request},
      {"Host with a blank inside", get, "Host: a b\r\n", bad_request},
      {"Host with a path", get, "Host: x/../y\r\n", bad_request},
      {"Host with user information", get, "Host: user@x\r\n", bad_request},
      {"Host that is not a host in absolute-form", "GET http://a/ HTTP/1.1", "Host: a\"b\r\n", bad_request},
      {"Host with a port", get, "Host: example.com:4000\r\n", {}, served("/")},
      {"Host as an IP literal", get, "Host: [::1]:4000\r\n", {}, served("/")},
      {"empty Host", get, "Host:\r\n", {}, served("/")},

      // Transfer-Encoding.
      {"chunked", post, host + "Transfer-Encoding: chunked\r\n", {}, served("/")},
      {"chunked with a parameter", post, host + "Transfer-Encoding: Chunked ; q=1\r\n", {}, served("/")},
      {"chunked after an empty element", post, host + "Transfer-Encoding: , chunked\r\n", {}, served("/")},
      {"gzip alone", post, host + "Transfer-Encoding: gzip\r\n", bad_request},
      {"chunked, then gzip", post, host + "Transfer-Encoding: chunked, gzip\r\n", bad_request},
      {"chunked twice in one field", post, host + "Transfer-Encoding: chunked, chunked\r\n", bad_request},
      {"chunked twice over two fields", post, host + "Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n",
       bad_request},
      {"a coding that only contains chunked", post, host + "Transfer-Encoding: xchunked\r\n", bad_request},
      {"no coding at all", post, host + "Transfer-Encoding: ,\r\n", bad_request},
      {"gzip before chunked", post, host + "Transfer-Encoding: gzip, chunked\r\n", not_implemented},
      {"gzip before chunked over two fields", post, host + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       not_implemented},
      {"1.0 with Transfer-Encoding, even with keep-alive", "POST / HTTP/1.0",
       "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", {}, closing("/")},
      {"the codings before Upgrade", post, host + "Transfer-Encoding: gzip, chunked\r\nUpgrade: h2c\r\n",
       not_implemented},

      // Connection.
      {"close", get, host + "Connection: close\r\n", {}, closing("/")},
      {"close in another case, in a list", get, host + "Connection: Upgrade ,  CLOSE \r\n", {}, closing("/")},
      {"close in a second field", get, host + "Connection: keep-alive\r\nConnection: close\r\n", {}, closing("/")},
      {"a token that only begins with close", get, host + "Connection: closed\r\n", {}, served("/")},
      {"1.0 with keep-alive", "GET / HTTP/1.0", "Connection: Keep-Alive\r\n", {}, served("/")},
      {"1.0 with keep-alive in a list", "GET / HTTP/1.0", "Connection: te, keep-alive\r\n", {}, served("/")},
      {"1.0 with keep-alive and close", "GET / HTTP/1.0", "Connection: keep-alive, close\r\n", {}, closing("/")},
      {"1.0 without Connection", "GET / HTTP/1.0", host, {}, closing("/")},
      {"a later 1.x stays open", "GET / HTTP/1.2", host, {}, served("/")},

      // Upgrade and event streams.
      {"h2c, even with a handler", get, host + "Upgrade: h2c\r\n", bad_request, {}, true},
      {"H2 in capitals", get, host + "Upgrade: H2\r\n", bad_request, {}, true},
      {"websocket without a handler", get, host + "Upgrade: websocket\r\n", bad_request},
      {"websocket with a handler", get, host + "Upgrade: websocket\r\n", {}, upgrading("websocket"), true},
      {"Upgrade before an event stream", get, host + "Accept: text/event-stream\r\nUpgrade: websocket\r\n", {},
       upgrading("websocket"), true},
      {"an event stream with a handler", get, host + "Accept: text/event-stream\r\n", {}, upgrading("sse"), true},
      {"an event stream without a handler", get, host + "Accept: text/event-stream\r\n", bad_request},
      {"an event stream among other types", get, host + "Accept: text/event-stream, */*\r\n", {}, served("/"), true},
      {"an event stream in another case", get, host + "Accept: Text/Event-Stream\r\n", {}, served("/"), true},
      {"an event stream in the second Accept", get, host + "Accept: */*\r\nAccept: text/event-stream\r\n", {},
       served("/")},

      // Expect.
      {"100-continue", get, host + "Expect: 100-continue\r\n", {}, continuing()},
      {"100-continue in another case", get, host + "Expect: 100-Continue\r\n", {}, continuing()},
      {"100-continue in a later 1.x", "GET / HTTP/1.2", host + "Expect: 100-continue\r\n", {}, continuing()},
      {"100-continue in 1.0", "GET / HTTP/1.0", "Expect: 100-continue\r\n", {}, closing("/")},
      {"another expectation", get, host + "Expect: 200-ok\r\n", {}, served("/")},
  };
}

TEST(HeadCheck, EachHeadIsRefusedWithItsAnswerOrGoesOnByItsPlan) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // Each field brings its own CRLF, so the last one added here is the blank line that ends the
    // head.
    const ParsedHead head(c.request_line + "\r\n" + c.fields + "\r\n");
    // The parser must take even the heads that check_head refuses; otherwise the row would test
    // the parser's refusal instead.
    ASSERT_TRUE(head.read());
    // The plan's views point into head, so head must outlive it.
    const auto plan = engine::check_head(head.parser(), c.upgrade_handled);
    if (c.fault) {
      // An ASSERT, because error() may only be asked for when there is no plan.
      ASSERT_FALSE(plan) << "served, path " << plan->path;
      EXPECT_EQ(plan.error(), *c.fault);
      continue;
    }
    ASSERT_TRUE(plan) << "refused with " << static_cast<unsigned>(plan.error());
    EXPECT_EQ(plan->path, c.plan.path);
    // An absent query equals only an absent one, so this also catches an empty query taken for
    // none.
    EXPECT_EQ(plan->query, c.plan.query);
    EXPECT_EQ(plan->keep_alive, c.plan.keep_alive);
    EXPECT_EQ(plan->upgrade, c.plan.upgrade);
    EXPECT_EQ(plan->expect_continue, c.plan.expect_continue);
    // The plan's text is the head's own, but for what it names itself.
    EXPECT_TRUE(head.holds(plan->path) || plan->path == "/");
    EXPECT_TRUE(!plan->query || head.holds(*plan->query));
    // "sse" is the check's own name and stands nowhere in the request; a protocol such as
    // websocket must be the client's bytes.
    EXPECT_TRUE(!plan->upgrade || head.holds(*plan->upgrade) || plan->upgrade == "sse");
    // A coding the check lets through is one the parser reads the body by.
    EXPECT_TRUE(head.parser().count(engine::KnownHeader::transfer_encoding) == 0 || head.parser().chunked())
        << "the check and the parser frame the body differently";
  }
}

} // namespace
