// The engine in-process, through the harness's loop and a clock the test moves: the bytes of
// answers, requests, keep-alive and pipelining, limits and bad input, time-outs, the access log,
// and large answers to a slow reader. What needs a process of its own is in process_test.cpp.
#include "test_routes.hpp"
#include "text_shape.hpp"

#include <gtest/gtest.h>
#include <testkit/engine_harness.hpp>
#include <testkit/process.hpp>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/socket.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using engine_test::match;
using testkit::EngineClient;
using testkit::EngineHarness;
using testkit::EngineSettings;

/// The test routes, with the rest of `settings`.
EngineSettings routes(EngineSettings settings = {}) {
  settings.on_request = engine_test::on_request;
  return settings;
}

/// `request` on a fresh connection, and its answer.
std::optional<testkit::Response> round_trip(EngineHarness &engine, std::string_view request, bool head_only = false) {
  EngineClient client = engine.connect();
  if (!client.send(request)) return std::nullopt;
  return client.read_response(head_only);
}

// `extra` is whole header lines, each ending in CRLF; the last CRLF here is the blank line that
// ends the head.
std::string get_request(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

bool logged(const EngineHarness &engine, std::string_view text) {
  return engine.log().find(text) != std::string::npos;
}

TEST(Answers, SendBodyHeadIsExact) {
  EngineHarness engine(routes());
  auto r = round_trip(engine, get_request("/body"));
  ASSERT_TRUE(r);
  auto dates = match(r->head, "HTTP/1.1 200 OK\r\nconnection:keep-alive\r\ncontent-length:5\r\n"
                              "date:<date>\r\nlast-modified:<date>\r\n\r\n");
  ASSERT_TRUE(dates) << r->head;
  EXPECT_EQ((*dates)[0], (*dates)[1]);
  EXPECT_EQ(r->body, "hello");
}

TEST(Answers, UnansweredRequestGetsAnEmptyAnswerOfItsStatus) {
  EngineHarness engine(routes());
  auto r = round_trip(engine, get_request("/none"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(match(r->head, "HTTP/1.1 200 OK\r\nconnection:keep-alive\r\ncontent-length:0\r\n"
                             "date:<date>\r\nlast-modified:<date>\r\n\r\n"))
      << r->head;
  EXPECT_EQ(r->body, "");
}

TEST(Answers, StatusLinesUseTheKnownPhraseOr500) {
  EngineHarness engine(routes());
  const std::vector<std::pair<int, std::string>> cases = {
      {404, "404 Not Found"},      {418, "418 I'm a Teapot"},
      {451, "451 Unavailable For Legal Reasons"},
      {306, "306 Unused"},         {425, "425 Too Early"},
      {299, "500 Internal Server Error"}, {999, "500 Internal Server Error"}};
  for (const auto &[status, line] : cases) {
    auto r = round_trip(engine, get_request("/set-status?" + std::to_string(status)));
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->head.substr(0, r->head.find("\r\n")), "HTTP/1.1 " + line) << status;
    EXPECT_EQ(r->body, "status");
  }
  // The log keeps the number that was set.
  EXPECT_TRUE(logged(engine, "\"GET /set-status HTTP/1.1\" 299 6b")) << engine.log();
}

TEST(Answers, OnlyTheFirstAnswerGoesOut) {
  engine_test::Reports reports;
  EngineHarness engine(routes({.udata = &reports}));
  EngineClient c = engine.connect();
  ASSERT_TRUE(c.send(get_request("/twice") + get_request("/body")));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200); // the later store into status reached nothing
  EXPECT_EQ(first->body, "first");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello"); // nothing of the second answer came in between
  // The second send was refused, and the request's texts were still readable after it.
  EXPECT_EQ(reports.lines, "twice second=-1 path=/twice\n");
}

TEST(Answers, HeadRequestGetsLengthWithoutBody) {
  EngineHarness engine(routes());
  EngineClient c = engine.connect();
  ASSERT_TRUE(c.send("HEAD /body HTTP/1.1\r\nHost: x\r\n\r\n" + get_request("/body")));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "5");
  // Had HEAD sent a body, it would stand where the next answer's status line must be.
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->head.substr(0, next->head.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "hello");
  // The log gives the length the head announced.
  EXPECT_TRUE(logged(engine, "\"HEAD /body HTTP/1.1\" 200 5b")) << engine.log();
}

TEST(Answers, LargeAnswersReachASlowReaderWhole) {
  EngineHarness engine(routes());
  EngineClient c = engine.connect();
  c.stop_reading(); // the socket fills and the engine waits for room
  ASSERT_TRUE(c.send(get_request("/big?8000000") + get_request("/body")));
  auto big = c.read_response();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 8000000u);
  EXPECT_EQ(big->body.find_first_not_of('x'), std::string::npos);
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST(Requests, TargetsPathsAndQueries) {
  EngineHarness engine(routes());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {get_request("/target"), "path=/target query=(none)"},
      {get_request("/target?"), "path=/target query="},
      {get_request("/target?a=1?b=%20"), "path=/target query=a=1?b=%20"},
      // An absolute-form target counts as the Host.
      {"GET http://example.com/target?x=1 HTTP/1.1\r\n\r\n", "path=/target query=x=1"},
  };
  for (const auto &[request, body] : cases) {
    auto r = round_trip(engine, request);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 200) << request;
    EXPECT_EQ(r->body, body) << request;
  }
  auto bare = round_trip(engine, "GET http://example.com HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  EXPECT_TRUE(logged(engine, "\"GET / HTTP/1.1\" 200 --")) << engine.log();
}

TEST(Requests, UpgradesAndEventStreamsGoToOnUpgrade) {
  EngineHarness engine(routes({.on_upgrade = engine_test::on_upgrade}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Upgrade: websocket\r\n", "upgrade:websocket"},
      {"Accept: text/event-stream\r\n", "upgrade:sse"},
      {"Accept: text/event-stream, text/html\r\n", "path=/target query=(none)"}, // not exactly
  };
  for (const auto &[header, body] : cases) {
    auto r = round_trip(engine, get_request("/target", header));
    ASSERT_TRUE(r) << header;
    EXPECT_EQ(r->status, 200) << header;
    EXPECT_EQ(r->body, body) << header;
  }
  for (std::string refused : {"Upgrade: h2c\r\n", "Upgrade: h2\r\n"}) {
    auto r = round_trip(engine, get_request("/target", refused));
    ASSERT_TRUE(r) << refused;
    EXPECT_EQ(r->status, 400) << refused;
  }
}

TEST(Requests, HeadsAndBodiesArrivingInPiecesAreReadWhole) {
  EngineHarness engine(routes());
  EngineClient c = engine.connect();
  // Pieces that end after the request line, inside a name, inside a value, between fields.
  // Each send settles the loop: the engine reads every piece before the next is sent.
  const std::vector<std::string> pieces = {"POST /ec", "ho?x HTTP/1.1\r\n", "Ho", "st: local", "host\r\n",
                                           "X-Long: " + std::string(20000, 'v'), "\r\nContent-Length: 6\r\n",
                                           "\r\n", "abc", "def"};
  for (const std::string &piece : pieces) ASSERT_TRUE(c.send(piece));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdef");
  ASSERT_TRUE(c.send(get_request("/header?x-long", "X-Long: " + std::string(20000, 'w') + "\r\n")));
  auto header = c.read_response();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->body, std::string(20000, 'w'));
}

TEST(Requests, ALargeHeadStaysReadableWhileAChunkedBodyStreamsIn) {
  EngineHarness engine(routes());
  std::string body;
  for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i * 7 % 26);
  std::string chunks;
  for (std::size_t at = 0; at < body.size(); at += 3000) {
    const std::string piece = body.substr(at, 3000);
    char size[96];
    std::snprintf(size, sizeof size, "%zx;ext=%s\r\n", piece.size(), std::string(50, 'e').c_str());
    chunks += size + piece + "\r\n";
  }
  // Heads that leave the read buffer nearly full, or make it grow.
  for (std::size_t pad : {16300u, 16370u, 20000u}) {
    EngineClient c = engine.connect();
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(pad, 'p') +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n" +
                       get_request("/header?x-pad", "X-Pad: q\r\n")));
    auto echo = c.read_response();
    ASSERT_TRUE(echo) << pad;
    EXPECT_TRUE(echo->body == body) << pad;
    auto next = c.read_response();
    ASSERT_TRUE(next) << pad;
    EXPECT_EQ(next->body, "q") << pad;
  }
}

TEST(Requests, HeadersAreReadWithoutCase) {
  EngineHarness engine(routes());
  const std::string extra = "X-Thing: first\r\nx-thing: second\r\nEmpty:\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-THING", "first"}, {"host", "localhost"}, {"empty", ""}, {"missing", "(none)"}};
  for (const auto &[name, value] : cases) {
    auto r = round_trip(engine, get_request("/header?" + name, extra));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->body, value) << name;
  }
}

// TMPDIR, where the engine puts the bodies it keeps in a file, for one test.
class TemporaryFolder {
public:
  TemporaryFolder() { ::setenv("TMPDIR", dir_.path().c_str(), 1); }
  ~TemporaryFolder() { ::unsetenv("TMPDIR"); }
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder &operator=(const TemporaryFolder &) = delete;
  const std::string &path() const { return dir_.path(); }

private:
  testkit::ScratchDir dir_;
};

TEST(Requests, BodiesInMemoryChunkedAndInAFileComeBackWhole) {
  TemporaryFolder tmp;
  EngineHarness engine(routes());
  EngineClient c = engine.connect();
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  auto small = c.read_response();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "abc");

  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: t\r\n\r\n"));
  auto chunked = c.read_response();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abcde");

  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(large.size()) +
                     "\r\n\r\n" + large));
  auto big = c.read_response();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->body == large) << big->body.size();

  std::string chunks;
  for (std::size_t at = 0; at < large.size(); at += 10000) {
    std::string piece = large.substr(at, 10000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunks += size + piece + "\r\n";
  }
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n"));
  auto big_chunked = c.read_response();
  ASSERT_TRUE(big_chunked);
  EXPECT_TRUE(big_chunked->body == large) << big_chunked->body.size();

  // No body is left behind in the temporary folder.
  DIR *dir = ::opendir(tmp.path().c_str());
  ASSERT_NE(dir, nullptr);
  int entries = 0;
  while (dirent *e = ::readdir(dir))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++entries;
  ::closedir(dir);
  EXPECT_EQ(entries, 0);
}

TEST(Requests, ExpectContinueComesBeforeTheBody) {
  EngineHarness engine(routes({.max_body_size = 100}));
  EngineClient c = engine.connect();
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("data"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data");

  EngineClient over = engine.connect();
  ASSERT_TRUE(over.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n"));
  auto refused = over.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

// Requests that look unusual but are served (RFC 9110 2.5, RFC 9112 2.2, 3.2 and 6.1).
TEST(Requests, UnusualButValidRequestsAreServed) {
  EngineHarness engine(routes());
  struct Case {
    std::string name;
    std::string request;
    std::string body;
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 without Host", "GET /body HTTP/1.0\r\n\r\n", "hello", false},
      {"a later 1.x minor is served as 1.1", "GET /body HTTP/1.2\r\nHost: x\r\n\r\n", "hello", true},
      {"1.9 without Host is 1.1 without Host", "GET /body HTTP/1.9\r\n\r\n", "", false},
      {"empty lines before the request line", "\r\n\r\n\nGET /body HTTP/1.1\r\nHost: x\r\n\r\n", "hello", true},
      {"HTTP/1.0 with Transfer-Encoding closes after its answer",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc", false},
      {"chunked with a parameter", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked ; q=1\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok", true},
  };
  for (const Case &c : cases) {
    EngineClient connection = engine.connect();
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    auto r = connection.read_response();
    ASSERT_TRUE(r) << c.name;
    if (c.body.empty()) {
      EXPECT_EQ(r->status, 400) << c.name; // 1.1 requires Host
      continue;
    }
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->header("connection"), c.stays_open ? "keep-alive" : "close") << c.name;
    EXPECT_EQ(connection.closed(), !c.stays_open) << c.name;
  }
  // The version is logged as received.
  EXPECT_TRUE(logged(engine, "\"GET /body HTTP/1.2\" 200 5b")) << engine.log();
}

TEST(KeepAlive, VersionAndConnectionTokensDecide) {
  EngineHarness engine(routes());
  struct Case {
    std::string request;
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"GET /body HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /body HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false},
      {"GET /body HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", false},
      {"GET /body HTTP/1.0\r\nHost: x\r\n\r\n", false},
      {"GET /body HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /none HTTP/1.0\r\nHost: x\r\n\r\n", false},
  };
  for (const Case &c : cases) {
    EngineClient connection = engine.connect();
    ASSERT_TRUE(connection.send(c.request));
    auto r = connection.read_response();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->version, "HTTP/1.1") << c.request;
    EXPECT_EQ(r->headers.front(), (std::pair<std::string, std::string>(
                                      "connection", c.stays_open ? "keep-alive" : "close")))
        << c.request;
    EXPECT_EQ(connection.closed(), !c.stays_open) << c.request;
  }
}

TEST(KeepAlive, PipelinedRequestsAreAnsweredInOrderUntilAClose) {
  EngineHarness engine(routes());
  EngineClient c = engine.connect();
  ASSERT_TRUE(c.send(get_request("/target?1") + get_request("/slow") + get_request("/target?3") +
                     get_request("/target?4", "Connection: close\r\n") + get_request("/target?5")));
  for (std::string expected : {"path=/target query=1", "slow", "path=/target query=3", "path=/target query=4"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << expected;
    EXPECT_EQ(r->body, expected);
  }
  EXPECT_EQ(c.read_until_close(), ""); // the request after the close is dropped
  EXPECT_TRUE(c.closed());
}

TEST(KeepAlive, EmptyLinesBetweenPipelinedRequestsAreSkipped) {
  EngineHarness engine(routes());
  EngineClient c = engine.connect();
  ASSERT_TRUE(c.send(get_request("/target?1") + "\r\n\r\n" + get_request("/target?2") + "\r\n"));
  for (std::string expected : {"path=/target query=1", "path=/target query=2"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << expected;
    EXPECT_EQ(r->body, expected);
  }
  EXPECT_FALSE(c.closed()); // a trailing empty line begins no request
}

// `name` labels a failing row, since several requests here look nearly alike; `status` is the code
// the server must refuse with.
struct BadInput {
  std::string name;
  std::string request;
  int status;
};

// Numbered names keep the fields distinct, so what is tested is their count and not how repeats
// are treated.
std::string many_fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  return fields;
}

TEST(Limits, BadInputGetsItsErrorAnswerAndCloses) {
  EngineHarness engine(routes({.max_header_size = 2000, .max_body_size = 100}));
  const std::vector<BadInput> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"folded header value", "GET / HTTP/1.1\r\nHost: x\r\nX-Fold: a\r\n b\r\n\r\n", 400},
      {"fold after an empty length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 5\r\n\r\nabcde", 400},
      {"fold after an empty coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"fold after an empty host", "GET /body HTTP/1.1\r\nHost:\r\n x\r\n\r\n", 400},
      {"fold with a tab", "GET /body HTTP/1.1\r\nHost: x\r\nX-Fold:\r\n\tb\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"no host", "GET /body HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /body HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"length and chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"differing lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"invalid length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nabc", 400},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk without its line end", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
      // A bare LF ends no chunk line: refused when it arrives, not at the time-out.
      {"chunk line ending in a bare LF", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc", 400},
      {"trailer ending in a bare LF", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: x\n", 400},
      {"final coding not chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"coding before chunked over two fields", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"h2c upgrade", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n\r\n", 400},
      {"upgrade without on_upgrade", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n", 400},
      {"event stream without on_upgrade", "GET / HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n", 400},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"version 3.1", "GET / HTTP/3.1\r\nHost: x\r\n\r\n", 505},
      {"version 0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
      {"bare line feed after 1.1", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"malformed version", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400},
      {"129 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields(128) + "\r\n", 431},
      {"request line over the size", "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"unfinished request line over the size", "GET /" + std::string(8000, 'a'), 414},
      {"head over the size", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"unfinished head over the size", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a'), 431},
      {"body over the size", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", 413},
      {"chunked body over the size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "40\r\n" + std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'a') + "\r\n0\r\n\r\n", 413},
  };
  for (const BadInput &c : cases) {
    EngineClient connection = engine.connect();
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    auto r = connection.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("connection"), "close") << c.name;
    EXPECT_EQ(r->header("content-type"), "text/plain") << c.name;
    EXPECT_EQ(r->body, r->reason) << c.name;
    EXPECT_TRUE(connection.closed()) << c.name;
  }
  // At the limits themselves the request is served.
  auto fields = round_trip(engine, "GET /body HTTP/1.1\r\nHost: x\r\n" + many_fields(127) + "\r\n");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->status, 200);
  auto body = round_trip(engine, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                                     std::string(100, 'b'));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, std::string(100, 'b'));
}

TEST(Limits, HeadSizeCountsTheRequestLineNamesAndValues) {
  EngineHarness engine(routes({.max_header_size = 100}));
  // "GET" + "/body" + "HTTP/1.1" = 16, "Host" + "x" = 5, "X-Pad" = 5: 26 bytes before the value.
  auto at_limit = round_trip(engine, "GET /body HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(74, 'p') + "\r\n\r\n");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  auto over = round_trip(engine, "GET /body HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(75, 'p') + "\r\n\r\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 431);
}

TEST(Limits, ConnectionsOverMaxClientsGet503) {
  EngineHarness engine(routes({.max_clients = 2}));
  EngineClient first = engine.connect(), second = engine.connect();
  for (EngineClient *c : {&first, &second}) {
    ASSERT_TRUE(c->send(get_request("/body")));
    ASSERT_TRUE(c->read_response());
  }
  EngineClient third = engine.connect();
  auto r = third.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Service Unavailable");
  EXPECT_TRUE(third.closed());
  // The two served before it are still served.
  ASSERT_TRUE(first.send(get_request("/body")));
  EXPECT_TRUE(first.read_response());
}

// A time-out is due `timeout` after the last activity the sweep saw, and the sweep runs once a
// second: it comes at the first sweep at or after that.
void expect_on_time(std::optional<std::chrono::milliseconds> after, std::chrono::seconds timeout, const char *what) {
  ASSERT_TRUE(after) << what << ": never";
  EXPECT_GE(*after, timeout) << what << ": early";
  EXPECT_LE(*after, timeout + 1s) << what << ": late";
}

TEST(Timeouts, IdleConnectionsCloseAndSlowHeadsGet408) {
  constexpr auto timeout = 3s;
  EngineHarness engine(routes({.timeout = timeout}));
  EngineClient idle = engine.connect();
  EngineClient partial = engine.connect();
  ASSERT_TRUE(partial.send("GET /body HTTP/1.1\r\nHo"));
  // A head that keeps arriving, a byte every 100 ms, is still timed from its first byte.
  EngineClient trickle = engine.connect();
  const std::string slow_head = "GET /body HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefgh";
  ASSERT_GT(slow_head.size() * 100ms, timeout + 1s);
  // A head begun after a while of idling is timed from its first byte, not from the connection.
  EngineClient late = engine.connect();
  constexpr auto late_start = 2s;
  // A connection in use is not idle: a request every two seconds keeps it.
  EngineClient busy = engine.connect();

  std::optional<std::chrono::milliseconds> idle_closed, partial_answered, trickle_answered, late_answered;
  std::optional<testkit::Response> partial_answer, trickle_answer, late_answer;
  for (std::size_t step = 0; engine.elapsed() < late_start + timeout + 1s; ++step) {
    const auto now = engine.elapsed();
    if (!trickle_answer && step < slow_head.size()) {
      ASSERT_TRUE(trickle.send(slow_head.substr(step, 1)));
    }
    if (now == late_start) {
      ASSERT_TRUE(late.send("GET /body HTTP/1.1\r\n"));
    }
    if (now % 2s == 0ms) {
      ASSERT_TRUE(busy.send(get_request("/body"))) << now.count();
      ASSERT_TRUE(busy.read_response()) << now.count();
    }
    if (!idle_closed && idle.closed()) idle_closed = now;
    if (!partial_answer && (partial_answer = partial.read_response())) partial_answered = now;
    if (!trickle_answer && (trickle_answer = trickle.read_response())) trickle_answered = now;
    if (!late_answer && (late_answer = late.read_response())) late_answered = now - late_start;
    engine.advance(100ms);
  }
  expect_on_time(idle_closed, timeout, "idle close");
  expect_on_time(partial_answered, timeout, "partial head's 408");
  ASSERT_TRUE(partial_answer);
  EXPECT_EQ(partial_answer->status, 408);
  EXPECT_TRUE(partial.closed());
  expect_on_time(trickle_answered, timeout, "trickling head's 408");
  ASSERT_TRUE(trickle_answer);
  EXPECT_EQ(trickle_answer->status, 408);
  EXPECT_TRUE(trickle.closed());
  expect_on_time(late_answered, timeout, "late head's 408");
  ASSERT_TRUE(late_answer);
  EXPECT_EQ(late_answer->status, 408);
  EXPECT_FALSE(busy.closed());
}

TEST(Timeouts, ABodyIsTimedFromItsLastBytes) {
  constexpr auto timeout = 3s;
  EngineHarness engine(routes({.timeout = timeout}));
  // A body that arrives slowly but steadily is served, however long it takes in all...
  EngineClient steady = engine.connect();
  ASSERT_TRUE(steady.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n"));
  for (char c : std::string("abcdef")) {
    engine.advance(timeout - 1s);
    ASSERT_TRUE(steady.send(std::string(1, c)));
  }
  auto echoed = steady.read_response();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "abcdef");

  // ...and one that stalls gets 408 once the time-out has passed since its last bytes.
  EngineClient stalled = engine.connect();
  ASSERT_TRUE(stalled.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
  engine.advance(timeout - 1s);
  EXPECT_FALSE(stalled.read_response());
  engine.advance(1s);
  auto refused = stalled.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 408);
  EXPECT_TRUE(stalled.closed());
}

TEST(Timeouts, AnAnswerGoingOutIsTimedFromWhatTheClientLastTook) {
  constexpr auto timeout = 3s;
  EngineHarness engine(routes({.timeout = timeout}));
  EngineClient slow = engine.connect();
  slow.stop_reading();
  ASSERT_TRUE(slow.send(get_request("/big?8000000")));
  // Taking what has arrived now and then keeps the answer going, past any time-out...
  for (int i = 0; i < 4; ++i) {
    engine.advance(timeout - 1s);
    std::size_t taken = 0;
    char some[65536];
    for (ssize_t n; (n = ::recv(slow.descriptor(), some, sizeof some, MSG_DONTWAIT)) > 0;) taken += static_cast<std::size_t>(n);
    ASSERT_GT(taken, 0u) << i;
  }
  const auto last_taken = engine.elapsed();
  // ...and once nothing is taken, the connection goes when the time-out has passed.
  std::optional<std::chrono::milliseconds> closed_after;
  while (!closed_after && engine.elapsed() < last_taken + 2 * timeout) {
    engine.advance(1s);
    if (engine.connections() == 0) closed_after = engine.elapsed() - last_taken;
  }
  expect_on_time(closed_after, timeout, "the answer's time-out");
}

TEST(AccessLog, OneLinePerAnswerInItsFormat) {
  EngineHarness engine(routes());
  EngineClient c = engine.connect();
  ASSERT_TRUE(c.send(get_request("/body?q=1") + get_request("/none") +
                     "POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz" + get_request("/slow")));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.read_response());
  const std::string log =
      "127.0.0.1 - - [<date>] \"GET /body HTTP/1.1\" 200 5b 0ms\r\n"
      "127.0.0.1 - - [<date>] \"GET /none HTTP/1.1\" 200 -- 0ms\r\n"
      "127.0.0.1 - - [<date>] \"POST /status HTTP/1.1\" 404 4b 0ms\r\n"
      "127.0.0.1 - - [<date>] \"GET /slow HTTP/1.1\" 200 4b 3<digit><digit>ms\r\n";
  EXPECT_TRUE(match(engine.log(), log)) << engine.log();
}

TEST(AccessLog, TheLineFollowsTheWholeAnswerIntoTheSocket) {
  EngineHarness engine(routes());
  EngineClient c = engine.connect();
  constexpr std::size_t size = 32 << 20; // more than the socket buffers hold
  c.stop_reading();
  ASSERT_TRUE(c.send(get_request("/big?" + std::to_string(size))));
  EXPECT_FALSE(logged(engine, "/big")); // not while the answer waits
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), size);
  EXPECT_TRUE(logged(engine, "\"GET /big HTTP/1.1\" 200 " + std::to_string(size) + "b ")) << engine.log();
}

} // namespace
