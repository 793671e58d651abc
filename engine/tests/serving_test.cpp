// The engine over loopback: the bytes of answers, keep-alive, pipelining, limits, bad
// input, time-outs, the access log, stopping and workers.
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <optional>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using engine_test::TestServer;
using testkit::Connection;

// Matches `text` against `pattern`, in which "<date>" stands for an IMF-fixdate and "<digit>"
// for one digit. Gives the dates found, in order, or no value.
std::optional<std::vector<std::string>> match(std::string_view text, std::string_view pattern) {
  constexpr std::string_view date_shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  auto fits = [](char c, char shape) {
    if (shape == 'A') return c >= 'A' && c <= 'Z';
    if (shape == 'a') return c >= 'a' && c <= 'z';
    if (shape == '0') return c >= '0' && c <= '9';
    return c == shape;
  };
  std::vector<std::string> dates;
  while (!pattern.empty()) {
    if (pattern.starts_with("<date>")) {
      if (text.size() < date_shape.size()) return std::nullopt;
      for (std::size_t i = 0; i < date_shape.size(); ++i)
        if (!fits(text[i], date_shape[i])) return std::nullopt;
      dates.emplace_back(text.substr(0, date_shape.size()));
      text.remove_prefix(date_shape.size());
      pattern.remove_prefix(6);
    } else if (pattern.starts_with("<digit>")) {
      if (text.empty() || !fits(text[0], '0')) return std::nullopt;
      text.remove_prefix(1);
      pattern.remove_prefix(7);
    } else {
      if (text.empty() || text[0] != pattern[0]) return std::nullopt;
      text.remove_prefix(1);
      pattern.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return dates;
}

std::string get_request(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) + "\r\n";
}

TEST(Answers, SendBodyHeadIsExact) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  auto r = testkit::get(server.port(), "/body");
  ASSERT_TRUE(r);
  auto dates = match(r->head, "HTTP/1.1 200 OK\r\nconnection:keep-alive\r\ncontent-length:5\r\n"
                              "date:<date>\r\nlast-modified:<date>\r\n\r\n");
  ASSERT_TRUE(dates) << r->head;
  EXPECT_EQ((*dates)[0], (*dates)[1]);
  EXPECT_EQ(r->body, "hello");
}

TEST(Answers, UnansweredRequestGetsAnEmptyAnswerOfItsStatus) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  auto r = testkit::get(server.port(), "/none");
  ASSERT_TRUE(r);
  EXPECT_TRUE(match(r->head, "HTTP/1.1 200 OK\r\nconnection:keep-alive\r\ncontent-length:0\r\n"
                             "date:<date>\r\nlast-modified:<date>\r\n\r\n"))
      << r->head;
  EXPECT_EQ(r->body, "");
}

TEST(Answers, StatusLinesUseTheKnownPhraseOr500) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  const std::vector<std::pair<int, std::string>> cases = {
      {404, "404 Not Found"},      {418, "418 I'm a Teapot"},
      {451, "451 Unavailable For Legal Reasons"},
      {306, "306 Unused"},         {425, "425 Too Early"},
      {299, "500 Internal Server Error"}, {999, "500 Internal Server Error"}};
  for (const auto &[status, line] : cases) {
    auto r = testkit::get(server.port(), "/set-status?" + std::to_string(status));
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->head.substr(0, r->head.find("\r\n")), "HTTP/1.1 " + line) << status;
    EXPECT_EQ(r->body, "status");
  }
  // The log keeps the number that was set.
  EXPECT_TRUE(server.process().wait_for_stderr("\"GET /set-status HTTP/1.1\" 299 6b", 2s));
}

TEST(Answers, OnlyTheFirstAnswerGoesOut) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  ASSERT_TRUE(c.send(get_request("/twice") + get_request("/body")));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200); // the later store into status reached nothing
  EXPECT_EQ(first->body, "first");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello"); // nothing of the second answer came in between
  server.process().signal(SIGTERM);
  ASSERT_TRUE(server.process().wait(2s));
  // The second send was refused, and the request's texts were still readable after it.
  EXPECT_NE(server.process().stdout_text().find("twice second=-1 path=/twice"), std::string::npos);
}

TEST(Answers, HeadRequestGetsLengthWithoutBody) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  ASSERT_TRUE(c.send("HEAD /body HTTP/1.1\r\nHost: x\r\n\r\n" + get_request("/body")));
  auto head = c.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "5");
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
  // The log gives the length the head announced.
  EXPECT_TRUE(server.process().wait_for_stderr("\"HEAD /body HTTP/1.1\" 200 5b", 2s));
}

TEST(Requests, TargetsPathsAndQueries) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {get_request("/target"), "path=/target query=(none)"},
      {get_request("/target?"), "path=/target query="},
      {get_request("/target?a=1?b=%20"), "path=/target query=a=1?b=%20"},
      // An absolute-form target counts as the Host.
      {"GET http://example.com/target?x=1 HTTP/1.1\r\n\r\n", "path=/target query=x=1"},
  };
  for (const auto &[request, body] : cases) {
    auto r = testkit::round_trip(server.port(), request);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 200) << request;
    EXPECT_EQ(r->body, body) << request;
  }
  auto bare = testkit::round_trip(server.port(), "GET http://example.com HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  EXPECT_TRUE(server.process().wait_for_stderr("\"GET / HTTP/1.1\" 200 --", 2s));
}

TEST(Requests, UpgradesAndEventStreamsGoToOnUpgrade) {
  TestServer server(engine_test::Settings{{"ENGINE_TEST_UPGRADE", "1"}});
  ASSERT_TRUE(server.ready());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Upgrade: websocket\r\n", "upgrade:websocket"},
      {"Accept: text/event-stream\r\n", "upgrade:sse"},
      {"Accept: text/event-stream, text/html\r\n", "path=/target query=(none)"}, // not exactly
  };
  for (const auto &[header, body] : cases) {
    auto r = testkit::round_trip(server.port(), get_request("/target", header));
    ASSERT_TRUE(r) << header;
    EXPECT_EQ(r->status, 200) << header;
    EXPECT_EQ(r->body, body) << header;
  }
  for (std::string refused : {"Upgrade: h2c\r\n", "Upgrade: h2\r\n"}) {
    auto r = testkit::round_trip(server.port(), get_request("/target", refused));
    ASSERT_TRUE(r) << refused;
    EXPECT_EQ(r->status, 400) << refused;
  }
}

TEST(Requests, HeadsAndBodiesArrivingInPiecesAreReadWhole) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  // Pieces that end after the request line, inside a name, inside a value, between fields.
  const std::vector<std::string> pieces = {"POST /ec", "ho?x HTTP/1.1\r\n", "Ho", "st: local", "host\r\n",
                                           "X-Long: " + std::string(20000, 'v'), "\r\nContent-Length: 6\r\n",
                                           "\r\n", "abc", "def"};
  for (const std::string &piece : pieces) {
    ASSERT_TRUE(c.send(piece));
    std::this_thread::sleep_for(20ms);
  }
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdef");
  ASSERT_TRUE(c.send(get_request("/header?x-long", "X-Long: " + std::string(20000, 'w') + "\r\n")));
  auto header = c.read_response();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->body, std::string(20000, 'w'));
}

TEST(Requests, ALargeHeadStaysReadableWhileAChunkedBodyStreamsIn) {
  TestServer server;
  ASSERT_TRUE(server.ready());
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
    Connection c(server.port());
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
  TestServer server;
  ASSERT_TRUE(server.ready());
  const std::string extra = "X-Thing: first\r\nx-thing: second\r\nEmpty:\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-THING", "first"}, {"host", "localhost"}, {"empty", ""}, {"missing", "(none)"}};
  for (const auto &[name, value] : cases) {
    auto r = testkit::round_trip(server.port(), get_request("/header?" + name, extra));
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->body, value) << name;
  }
}

TEST(Requests, BodiesInMemoryChunkedAndInAFileComeBackWhole) {
  testkit::ScratchDir tmp;
  TestServer server(engine_test::Settings{{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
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
  TestServer server(engine_test::Settings{{"ENGINE_TEST_MAX_BODY", "100"}});
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = c.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("data"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data");

  Connection over(server.port());
  ASSERT_TRUE(over.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n"));
  auto refused = over.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST(KeepAlive, VersionAndConnectionTokensDecide) {
  TestServer server;
  ASSERT_TRUE(server.ready());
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
    Connection connection(server.port());
    ASSERT_TRUE(connection.send(c.request));
    auto r = connection.read_response();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->version, "HTTP/1.1") << c.request;
    EXPECT_EQ(r->headers.front(), (std::pair<std::string, std::string>(
                                      "connection", c.stays_open ? "keep-alive" : "close")))
        << c.request;
    EXPECT_EQ(connection.closed_by_peer(c.stays_open ? 300ms : 2000ms), !c.stays_open) << c.request;
  }
}

TEST(KeepAlive, PipelinedRequestsAreAnsweredInOrderUntilAClose) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  ASSERT_TRUE(c.send(get_request("/target?1") + get_request("/slow") + get_request("/target?3") +
                     get_request("/target?4", "Connection: close\r\n") + get_request("/target?5")));
  for (std::string expected : {"path=/target query=1", "slow", "path=/target query=3", "path=/target query=4"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << expected;
    EXPECT_EQ(r->body, expected);
  }
  EXPECT_EQ(c.read_until_close(2s), ""); // the request after the close is dropped
}

struct BadInput {
  std::string name;
  std::string request;
  int status;
};

std::string many_fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  return fields;
}

TEST(Limits, BadInputGetsItsErrorAnswerAndCloses) {
  TestServer server(engine_test::Settings{{"ENGINE_TEST_MAX_HEADER", "2000"}, {"ENGINE_TEST_MAX_BODY", "100"}});
  ASSERT_TRUE(server.ready());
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
    Connection connection(server.port());
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    auto r = connection.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("connection"), "close") << c.name;
    EXPECT_EQ(r->header("content-type"), "text/plain") << c.name;
    EXPECT_EQ(r->body, r->reason) << c.name;
    EXPECT_TRUE(connection.closed_by_peer(2s)) << c.name;
  }
  // At the limits themselves the request is served.
  auto fields = testkit::round_trip(server.port(), "GET /body HTTP/1.1\r\nHost: x\r\n" + many_fields(127) + "\r\n");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->status, 200);
  auto body = testkit::round_trip(server.port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                                                     std::string(100, 'b'));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, std::string(100, 'b'));
}

// Requests that look unusual but are served (RFC 9110 2.5, RFC 9112 2.2, 3.2 and 6.1).
TEST(Requests, UnusualButValidRequestsAreServed) {
  TestServer server;
  ASSERT_TRUE(server.ready());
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
    Connection connection(server.port());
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
    EXPECT_EQ(connection.closed_by_peer(c.stays_open ? 200ms : 2000ms), !c.stays_open) << c.name;
  }
  // The version is logged as received.
  EXPECT_TRUE(server.process().wait_for_stderr("\"GET /body HTTP/1.2\" 200 5b", 2s));
}

TEST(KeepAlive, EmptyLinesBetweenPipelinedRequestsAreSkipped) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  ASSERT_TRUE(c.send(get_request("/target?1") + "\r\n\r\n" + get_request("/target?2") + "\r\n"));
  for (std::string expected : {"path=/target query=1", "path=/target query=2"}) {
    auto r = c.read_response();
    ASSERT_TRUE(r) << expected;
    EXPECT_EQ(r->body, expected);
  }
  EXPECT_FALSE(c.closed_by_peer(200ms)); // a trailing empty line begins no request
}

TEST(Limits, HeadSizeCountsTheRequestLineNamesAndValues) {
  TestServer server(engine_test::Settings{{"ENGINE_TEST_MAX_HEADER", "100"}});
  ASSERT_TRUE(server.ready());
  // "GET" + "/body" + "HTTP/1.1" = 16, "Host" + "x" = 5, "X-Pad" = 5: 26 bytes before the value.
  auto at_limit = testkit::round_trip(server.port(), "GET /body HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(74, 'p') + "\r\n\r\n");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  auto over = testkit::round_trip(server.port(), "GET /body HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(75, 'p') + "\r\n\r\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 431);
}

TEST(Limits, ConnectionsOverMaxClientsGet503) {
  TestServer server(engine_test::Settings{{"ENGINE_TEST_MAX_CLIENTS", "2"}});
  ASSERT_TRUE(server.ready());
  Connection first(server.port()), second(server.port());
  for (Connection *c : {&first, &second}) {
    ASSERT_TRUE(c->send(get_request("/body")));
    ASSERT_TRUE(c->read_response());
  }
  Connection third(server.port());
  auto r = third.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Service Unavailable");
  EXPECT_TRUE(third.closed_by_peer(2s));
}

TEST(Timeouts, IdleConnectionsCloseAndSlowHeadsGet408) {
  TestServer server(engine_test::Settings{{"ENGINE_TEST_TIMEOUT", "1"}});
  ASSERT_TRUE(server.ready());
  const auto start = std::chrono::steady_clock::now();
  Connection idle(server.port());
  Connection partial(server.port());
  ASSERT_TRUE(partial.send("GET /body HTTP/1.1\r\nHo"));
  Connection trickle(server.port());
  std::atomic<bool> answered{false};
  std::thread dribbler([&trickle, &answered] {
    for (char c : std::string("GET /body HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefgh")) {
      if (answered || !trickle.send(std::string(1, c))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(idle.closed_by_peer(4s));
  auto r = partial.read_response(false, 4s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(partial.closed_by_peer(2s));
  auto slow = trickle.read_response(false, 4s);
  answered = true;
  dribbler.join();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // A connection in use is not idle.
  Connection busy(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(busy.send(get_request("/body")));
    ASSERT_TRUE(busy.read_response());
    std::this_thread::sleep_for(500ms);
  }
}

TEST(AccessLog, OneLinePerAnswerInItsFormat) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  ASSERT_TRUE(c.send(get_request("/body?q=1") + get_request("/none") +
                     "POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz" + get_request("/slow")));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.read_response());
  ASSERT_TRUE(server.process().wait_for_stderr("/slow", 2s));
  server.process().signal(SIGINT);
  ASSERT_TRUE(server.process().wait(2s));
  const std::string log =
      "127.0.0.1 - - [<date>] \"GET /body HTTP/1.1\" 200 5b 0ms\r\n"
      "127.0.0.1 - - [<date>] \"GET /none HTTP/1.1\" 200 -- 0ms\r\n"
      "127.0.0.1 - - [<date>] \"POST /status HTTP/1.1\" 404 4b 0ms\r\n"
      "127.0.0.1 - - [<date>] \"GET /slow HTTP/1.1\" 200 4b 3<digit><digit>ms\r\n"
      "\n"; // the exit newline, once
  EXPECT_TRUE(match(server.process().stderr_text(), log)) << server.process().stderr_text();
}

TEST(AccessLog, TheLineFollowsTheWholeAnswerIntoTheSocket) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  constexpr std::size_t size = 32 << 20; // more than the socket buffers hold
  ASSERT_TRUE(c.send(get_request("/big?" + std::to_string(size))));
  EXPECT_FALSE(server.process().wait_for_stderr("/big", 300ms)); // not while the answer waits
  auto r = c.read_response(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), size);
  EXPECT_TRUE(server.process().wait_for_stderr("\"GET /big HTTP/1.1\" 200 " + std::to_string(size) + "b ", 2s));
}

TEST(Process, NothingButTheExitNewlineOnStandardError) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  server.process().signal(SIGTERM);
  auto status = server.process().wait(2s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(server.process().stderr_text(), "\n");
  EXPECT_EQ(server.process().stdout_text(), "finish\nstopped\n");
}

TEST(Process, ListenFailureStillWritesTheExitNewline) {
  TestServer holder;
  ASSERT_TRUE(holder.ready());
  testkit::ChildProcess second({.program = ENGINE_TEST_SERVER, .args = {std::to_string(holder.port())}});
  auto status = second.wait(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(second.stdout_text(), "finish\nlisten failed\n"); // on_finish came first
  EXPECT_EQ(second.stderr_text(), "\n");
}

class Stopping : public ::testing::TestWithParam<int> {};

TEST_P(Stopping, SignalEndsServingWithinASecondDeliveringAnswersInProgress) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection idle(server.port());
  Connection busy(server.port());
  ASSERT_TRUE(busy.send(get_request("/slow")));
  std::this_thread::sleep_for(100ms);
  const auto signalled = std::chrono::steady_clock::now();
  server.process().signal(GetParam());
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  auto status = server.process().wait(2s);
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(idle.closed_by_peer(100ms));
  EXPECT_EQ(server.process().stdout_text(), "finish\nstopped\n");
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, Stopping, ::testing::Values(SIGINT, SIGTERM));

TEST(Process, FioStopEndsServing) {
  TestServer server(engine_test::Settings{{"ENGINE_TEST_THREADS", "3"}});
  ASSERT_TRUE(server.ready());
  auto r = testkit::get(server.port(), "/stop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "stopping");
  EXPECT_TRUE(server.process().wait(2s));
}

TEST(Process, SigusrOneChangesNothingWithOneWorker) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  server.process().signal(SIGUSR1);
  std::this_thread::sleep_for(100ms);
  auto r = testkit::get(server.port(), "/body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(Process, LargeAnswersReachASlowReaderWhole) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  Connection c(server.port());
  ASSERT_TRUE(c.send(get_request("/big?8000000") + get_request("/body")));
  std::this_thread::sleep_for(200ms); // the socket fills and the engine waits for room
  auto big = c.read_response(false, 10s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 8000000u);
  EXPECT_EQ(big->body.find_first_not_of('x'), std::string::npos);
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

std::string pid_of_answer(Connection &c) {
  if (!c.send(get_request("/pid"))) return {};
  auto r = c.read_response();
  return r ? r->body : std::string();
}

TEST(Workers, TwoWorkersBothServeAndADeadOneIsReplaced) {
  TestServer server(engine_test::Settings{{"ENGINE_TEST_WORKERS", "2"}, {"ENGINE_TEST_THREADS", "1"}});
  ASSERT_TRUE(server.ready());
  // While one worker sleeps in a callback, only the other can take a new connection.
  Connection held(server.port());
  ASSERT_TRUE(held.send(get_request("/slow")));
  std::this_thread::sleep_for(50ms);
  Connection other(server.port());
  const std::string second = pid_of_answer(other);
  ASSERT_TRUE(held.read_response());
  const std::string first = pid_of_answer(held);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::to_string(server.process().pid()));

  ::kill(std::stoi(second), SIGKILL);
  bool replaced = false;
  for (int attempt = 0; attempt < 50 && !replaced; ++attempt) {
    Connection c(server.port());
    const std::string pid = pid_of_answer(c);
    replaced = !pid.empty() && pid != first && pid != second;
    if (!replaced) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(replaced);

  // SIGUSR1 restarts the workers: the ones answering before stop answering.
  std::set<std::string> before;
  for (int i = 0; i < 6; ++i) {
    Connection c(server.port());
    before.insert(pid_of_answer(c));
  }
  server.process().signal(SIGUSR1);
  bool restarted = false;
  for (int attempt = 0; attempt < 50 && !restarted; ++attempt) {
    Connection c(server.port());
    const std::string pid = pid_of_answer(c);
    restarted = !pid.empty() && !before.contains(pid);
    if (!restarted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(restarted);

  server.process().signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  auto status = server.process().wait(2s);
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1500ms);
  EXPECT_EQ(server.process().stderr_text().back(), '\n');
  EXPECT_EQ(server.process().stdout_text().find("stopped"), server.process().stdout_text().rfind("stopped"));
}

} // namespace
