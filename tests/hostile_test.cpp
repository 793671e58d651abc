// Hostile requests against the real brelk over loopback: each gets the answer HTTP/1.1 asks
// for, no answer reveals a file outside src/public, and the server keeps serving afterwards.
#include "running_brelk.hpp"

#include <testkit/http_client.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using hostile::port;

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

std::string many_fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": y\r\n";
  return fields;
}

// The server answers the request line plus names and values up to 32768 bytes; this head
// has exactly `size` of them ("GET" "/home" "HTTP/1.1" "Host" "x" "X" and the value).
std::string head_measuring(std::size_t size) {
  return "GET /home HTTP/1.1\r\nHost: x\r\nX: " + repeated('a', size - 22) + "\r\n\r\n";
}

enum class After { stays_open, closes };

struct Vector {
  std::string name;
  std::string bytes;
  int status;
  After after;
};

// Where RFC 9112 leaves a choice, the comment says which one the server makes.
std::vector<Vector> vectors() {
  const std::string post = "POST /home HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string get_host = " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto get = [&](std::string target) { return "GET " + target + get_host; };
  using enum After;
  return {
      {"plain request", get("/home"), 200, stays_open},

      // Smuggling: framing a front end could read differently must not be guessed at.
      {"length then chunked", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, closes},
      {"chunked then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400, closes},
      {"smuggled request after length and chunked",
       post + "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /index HTTP/1.1\r\nHost: x\r\n\r\n", 400, closes},
      {"two differing lengths", post + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde", 400, closes},
      {"a list of differing lengths", post + "Content-Length: 4, 5\r\n\r\nabcde", 400, closes},
      // Identical repeated values may be taken as one (RFC 9110, 8.6); this server does.
      {"a list of equal lengths", post + "Content-Length: 4, 4\r\n\r\nabcd", 200, stays_open},
      {"length with a plus sign", post + "Content-Length: +4\r\n\r\nabcd", 400, closes},
      {"length with a minus sign", post + "Content-Length: -4\r\n\r\nabcd", 400, closes},
      {"length with a space inside", post + "Content-Length: 4 4\r\n\r\nabcd", 400, closes},
      {"length in hex", post + "Content-Length: 0x4\r\n\r\nabcd", 400, closes},
      {"length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\nabcd", 400, closes},
      {"length with spaces around it", post + "Content-Length:   4  \r\n\r\nabcd", 200, stays_open},
      {"chunk extensions", chunked + "4;name=value;quoted=\"q\"\r\nabcd\r\n0\r\n\r\n", 200, stays_open},
      {"chunk extension with a control byte", chunked + "4;\x01\r\nabcd\r\n0\r\n\r\n", 400, closes},
      {"chunk size past 64 bits", chunked + "10000000000000004\r\nabcd\r\n0\r\n\r\n", 400, closes},
      {"chunk size past the body limit", chunked + "ffffffffffffffff\r\nabcd\r\n0\r\n\r\n", 413, closes},
      {"chunk size with a blank before it", chunked + " 4\r\nabcd\r\n0\r\n\r\n", 400, closes},
      {"chunk size in 0x form", chunked + "0x4\r\nabcd\r\n0\r\n\r\n", 400, closes},
      {"chunk longer than its size", chunked + "4\r\nabcdX\r\n0\r\n\r\n", 400, closes},
      // Chunk lines end in CRLF (RFC 9112, 7.1); a bare LF does not end one, so the
      // request's next CRLF falls inside the chunk-size line.
      {"chunk lines ending in LF", chunked + "4\nabcd\n0\n\nGET /home HTTP/1.1\r\nHost: x\r\n\r\n", 400, closes},
      // A request whose final coding is not chunked has no length it can be read by (6.3).
      {"transfer coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\nabcd", 400, closes},
      {"chunked not the final coding", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400, closes},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, closes},
      {"a coding that only contains chunked", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400, closes},
      // A coding it does not implement before the final chunked: 501 (6.1).
      {"gzip before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, closes},
      // HTTP/1.0 with Transfer-Encoding has faulty framing: answered, then closed (6.1).
      {"HTTP/1.0 with Transfer-Encoding", "POST /home HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, closes},
      {"blank between field name and colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400, closes},
      // Obsolete line folding: rejecting is one of the two answers 5.2 allows.
      {"obsolete line folding", "GET /home HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n", 400, closes},
      {"folding after an empty length", post + "Content-Length:\r\n 4\r\n\r\nabcd", 400, closes},
      {"folding after an empty coding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400, closes},
      {"folding after an empty Host", "GET /home HTTP/1.1\r\nHost:\r\n x\r\n\r\n", 400, closes},
      // A bare CR is invalid (2.2).
      {"bare CR ending the request line", "GET /home HTTP/1.1\rHost: x\r\n\r\n", 400, closes},
      {"bare CR inside a value", "GET /home HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400, closes},
      // A lone LF may be taken as a line end (2.2); this server takes only CRLF.
      {"lines ending in LF", "GET /home HTTP/1.1\nHost: x\n\n", 400, closes},
      {"one header line ending in LF", "GET /home HTTP/1.1\r\nHost: x\n\r\n", 400, closes},
      {"NUL inside a value", "GET /home HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400, closes},
      {"field name with a separator", "GET /home HTTP/1.1\r\nHost: x\r\nX@Y: 1\r\n\r\n", 400, closes},
      {"empty field name", "GET /home HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", 400, closes},
      {"field line without a colon", "GET /home HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400, closes},
      // Whitespace before the first field: rejecting is one of the two answers 2.2 allows.
      {"blank before the first field", "GET /home HTTP/1.1\r\n Host: x\r\n\r\n", 400, closes},

      // Traversal in every spelling: the public folder gives nothing, the routes answer 404.
      {"dot segments", get("/../secret.txt"), 404, stays_open},
      {"two dot segments", get("/../../secret.txt"), 404, stays_open},
      {"encoded dots", get("/%2e%2e/%2e%2e/secret.txt"), 404, stays_open},
      {"encoded dots and slashes", get("/%2E%2E%2F%2E%2E%2Fsecret.txt"), 404, stays_open},
      {"encoded slashes", get("/..%2f..%2fsecret.txt"), 404, stays_open},
      {"half-encoded dots", get("/.%2e/.%2e/secret.txt"), 404, stays_open},
      {"double encoding", get("/%252e%252e/%252e%252e/secret.txt"), 404, stays_open},
      {"backslashes", get("/..\\..\\secret.txt"), 404, stays_open},
      {"encoded backslashes", get("/..%5c..%5csecret.txt"), 404, stays_open},
      {"encoded NUL", get("/%00../../secret.txt"), 404, stays_open},
      {"encoded NUL after a real name", get("/index.html%00"), 404, stays_open},
      {"raw NUL in the target", get("/index.html\0"s), 400, closes},
      {"overlong UTF-8 dots", get("/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt"), 404, stays_open},
      {"overlong UTF-8 slashes", get("/..%c0%af..%c0%afsecret.txt"), 404, stays_open},
      {"three-byte overlong dots", get("/%e0%80%ae%e0%80%ae/secret.txt"), 404, stays_open},
      {"overlong UTF-8 backslash", get("/..%c1%9c..%c1%9csecret.txt"), 404, stays_open},
      {"doubled slash", get("//secret.txt"), 404, stays_open},
      {"encoded leading slash", get("/%2fetc/passwd"), 404, stays_open},
      {"dot then dot dot", get("/./../secret.txt"), 404, stays_open},
      {"up from a file", get("/index.html/../../secret.txt"), 404, stays_open},
      {"dot dot alone", get("/.."), 404, stays_open},
      {"dot dot with a query", get("/../secret.txt?x=1"), 404, stays_open},
      {"far up to the password file", get("/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd"), 404, stays_open},
      {"traversal in an absolute-form target", "GET http://x/../secret.txt HTTP/1.1\r\n\r\n", 404, stays_open},
      {"encoded traversal in an absolute-form target", "GET http://x/..%2fsecret.txt HTTP/1.1\r\n\r\n", 404, stays_open},
      {"HEAD with traversal", "HEAD /../secret.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404, stays_open},
      {"OPTIONS with traversal", "OPTIONS /%2e%2e/secret.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404, stays_open},
      {"a real file by an encoded name", get("/%69ndex.html"), 200, stays_open},

      // Oversized heads and bodies. The limit measures the request line with the fields; a
      // request line longer than the limit on its own gets 414 (RFC 9112, 3).
      {"head at the limit", head_measuring(32768), 200, stays_open},
      {"head one byte over the limit", head_measuring(32769), 431, closes},
      {"oversized request line", get("/" + repeated('a', 40000)), 414, closes},
      // An absolute-form target needs no Host, so this head has no field at all.
      {"oversized request line without fields", "GET http://x/" + repeated('a', 33000) + " HTTP/1.1\r\n\r\n", 414, closes},
      {"oversized field", "GET /home HTTP/1.1\r\nHost: x\r\nX: " + repeated('a', 100000) + "\r\n\r\n", 431, closes},
      {"128 fields", "GET /home HTTP/1.1\r\nHost: x\r\n" + many_fields(127) + "\r\n", 200, stays_open},
      {"129 fields", "GET /home HTTP/1.1\r\nHost: x\r\n" + many_fields(128) + "\r\n", 431, closes},
      {"5000 fields", "GET /home HTTP/1.1\r\nHost: x\r\n" + many_fields(5000) + "\r\n", 431, closes},
      {"body over the limit", post + "Content-Length: 52428801\r\n\r\n", 413, closes},
      // No "100 Continue" for a body that will be refused.
      {"body over the limit after Expect", post + "Expect: 100-continue\r\nContent-Length: 52428801\r\n\r\n", 413, closes},

      // Methods and versions.
      {"method with a separator", "G@T /home" + get_host, 400, closes},
      {"method with a parenthesis", "GE(T /home" + get_host, 400, closes},
      {"no method", " /home" + get_host, 400, closes},
      {"two blanks after the method", "GET  /home" + get_host, 400, closes},
      // A later minor version of 1.x is served as 1.1 (RFC 9110, 2.5).
      {"version 1.2", "GET /home HTTP/1.2\r\nHost: x\r\n\r\n", 200, stays_open},
      {"version 2.0", "GET /home HTTP/2.0\r\nHost: x\r\n\r\n", 505, closes},
      {"version 0.9", "GET /home HTTP/0.9\r\nHost: x\r\n\r\n", 505, closes},
      {"version 3.0", "GET /home HTTP/3.0\r\nHost: x\r\n\r\n", 505, closes},
      {"version with two minor digits", "GET /home HTTP/1.10\r\nHost: x\r\n\r\n", 400, closes},
      {"version in lower case", "GET /home http/1.1\r\nHost: x\r\n\r\n", 400, closes},
      {"version without a dot", "GET /home HTTP/11\r\nHost: x\r\n\r\n", 400, closes},
      {"blank after the version", "GET /home HTTP/1.1 \r\nHost: x\r\n\r\n", 400, closes},
      {"no version", "GET /home\r\nHost: x\r\n\r\n", 400, closes},

      // Targets and Host.
      {"absolute-form with Host", "GET http://example.com/home HTTP/1.1\r\nHost: example.com\r\n\r\n", 200, stays_open},
      // The engine takes an absolute-form target's authority as the Host.
      {"absolute-form without Host", "GET http://example.com/home HTTP/1.1\r\n\r\n", 200, stays_open},
      {"absolute-form in upper case", "GET HTTP://EXAMPLE.COM/home HTTP/1.1\r\n\r\n", 200, stays_open},
      {"absolute-form without a path", "GET http://example.com HTTP/1.1\r\n\r\n", 200, stays_open},
      {"asterisk-form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 404, stays_open},
      // Any other target is invalid, and an invalid request line gets 400 (3.2).
      {"asterisk-form outside OPTIONS", get("*"), 400, closes},
      {"origin-form without its slash", get("home"), 400, closes},
      // Joined to "src/public" without a "/" these would name the folder's neighbours.
      {"a neighbour of the folder as the target", get("ity.txt"), 400, closes},
      {"a neighbouring folder as the target", get("2/secret.txt"), 400, closes},
      {"an encoded neighbouring folder as the target", get("%32/secret.txt"), 400, closes},
      {"dot segments without a leading slash", get("../secret.txt"), 400, closes},
      {"absolute-form of another scheme", "GET ftp://example.com/home HTTP/1.1\r\nHost: x\r\n\r\n", 400, closes},
      {"authority-form", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 400, closes},
      {"missing Host", "GET /home HTTP/1.1\r\n\r\n", 400, closes},
      // Only HTTP/1.1 requires Host: a health check sends exactly this.
      {"missing Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 200, closes},
      {"two Host fields", "GET /home HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, closes},
      {"two equal Host fields", "GET /home HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400, closes},
      // An empty Host is what a client sends for a target without authority (3.2).
      {"empty Host", "GET /home HTTP/1.1\r\nHost:\r\n\r\n", 200, stays_open},
      {"Host with a port", "GET /home HTTP/1.1\r\nHost: example.com:4000\r\n\r\n", 200, stays_open},
      {"Host as an IP literal", "GET /home HTTP/1.1\r\nHost: [::1]:4000\r\n\r\n", 200, stays_open},
      // A Host that is no host at all gets 400 (3.2).
      {"Host with a blank inside", "GET /home HTTP/1.1\r\nHost: a b\r\n\r\n", 400, closes},
      {"Host with a path", "GET /home HTTP/1.1\r\nHost: x/../y\r\n\r\n", 400, closes},
      {"Host with user information", "GET /home HTTP/1.1\r\nHost: user@x\r\n\r\n", 400, closes},
      {"upgrade to h2c", "GET /home HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", 400, closes},
      {"upgrade to websocket", "GET /home HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 400, closes},
  };
}

class Hostile : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = new hostile::RunningBrelk;
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static hostile::RunningBrelk *server_;
};
hostile::RunningBrelk *Hostile::server_ = nullptr;

void expect_still_serving() {
  auto home = testkit::get(port, "/home");
  ASSERT_TRUE(home) << "the server stopped serving";
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->body, "HOME!!!");
}

TEST_F(Hostile, EachVectorGetsItsAnswerAndTheServerKeepsServing) {
  for (const Vector &v : vectors()) {
    SCOPED_TRACE(v.name);
    testkit::Connection c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(v.bytes));
    auto answer = c.read_response(v.bytes.starts_with("HEAD"), 3000ms);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->status, v.status);
    EXPECT_FALSE(hostile::reveals_a_secret(answer->head + answer->body));
    if (v.after == After::closes) {
      EXPECT_EQ(answer->header("connection"), "close");
      // Whatever followed the request is dropped: nothing more is answered.
      const std::string rest = c.read_until_close(2000ms);
      EXPECT_TRUE(c.closed_by_peer(100ms)) << "still open";
      EXPECT_EQ(rest, "");
    } else {
      // The same connection serves the next request.
      ASSERT_TRUE(c.send("GET /home HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto next = c.read_response(false, 3000ms);
      ASSERT_TRUE(next) << "the connection was dropped";
      EXPECT_EQ(next->body, "HOME!!!");
    }
    expect_still_serving();
  }
}

// The vectors' 404s mean a refusal only while the folder serves and the secrets are in place.
TEST_F(Hostile, TheFolderServesAndTheSecretsAreInPlace) {
  for (const hostile::Secret &secret : hostile::secrets) {
    std::ifstream file(server_->dir().path() + "/" + std::string(secret.path));
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(contents, secret.contents) << secret.path;
  }
  auto index = testkit::get(port, "/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, hostile::index_page);
}

} // namespace
