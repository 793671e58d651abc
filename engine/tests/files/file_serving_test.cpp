// Files over loopback through the engine's test server: from the public folder and through
// http_sendfile2, whole and byte-exact however large, as ranges, and without one slow
// client holding up another.
#include <gtest/gtest.h>
#include <testkit/http_client.hpp>
#include <testkit/process.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = 1024 * 1024;

// Bytes that differ from position to position, so a lost, doubled or shifted block shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (std::size_t at = 0; at < size; at += sizeof state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + at, &state, std::min(sizeof state, size - at));
  }
  return bytes;
}

// The public folder of every test in this process; big files are made on first use.
class Fixture {
public:
  Fixture() {
    dir_.write("public/index.html", "<p>home</p>\n");
    dir_.write("public/notes.txt", "plain notes\n");
    dir_.write("outside.txt", "reached through sendfile\n");
  }
  const std::string &path() const { return dir_.path(); }

  /// The contents of public/<name>, a pattern of `size` bytes.
  const std::string &pattern_file(const std::string &name, std::size_t size) {
    auto &bytes = files_[name];
    if (bytes.empty()) {
      bytes = pattern(size);
      std::ofstream out(dir_.path() + "/public/" + name, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      EXPECT_TRUE(out.good()) << name;
    }
    return bytes;
  }

private:
  testkit::ScratchDir dir_;
  std::map<std::string, std::string> files_;
};

class FileServingTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // One event loop: a connection that blocked it would hold up every other.
    ::setenv("ENGINE_TEST_THREADS", "1", 1);
    fixture_ = std::make_unique<Fixture>();
  }
  static void TearDownTestSuite() { fixture_.reset(); }

  void SetUp() override {
    port_ = testkit::free_port();
    server_.emplace(testkit::ChildProcess::Options{
        .program = ENGINE_TEST_SERVER,
        .args = {std::to_string(port_), fixture_->path() + "/public"},
    });
    ASSERT_TRUE(testkit::wait_for_port(port_)) << server_->stderr_text();
  }

  std::optional<testkit::Response> request(std::string_view head_lines, bool head_only = false) {
    return testkit::round_trip(port_, std::string(head_lines) + "Host: test\r\n\r\n", head_only);
  }

  static const std::string &one_mebibyte() { return fixture_->pattern_file("one.bin", mebibyte); }
  static const std::string &big() { return fixture_->pattern_file("big.bin", 100 * mebibyte); }

  static inline std::unique_ptr<Fixture> fixture_;
  std::uint16_t port_ = 0;
  std::optional<testkit::ChildProcess> server_;
};

TEST_F(FileServingTest, PublicFolderFileArrivesWithItsHead) {
  const auto answer = request("GET /notes.txt HTTP/1.1\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "plain notes\n");
  EXPECT_EQ(answer->header("content-type"), "text/plain");
  EXPECT_EQ(answer->header("content-length"), "12");
  EXPECT_EQ(answer->header("cache-control"), "max-age=3600");
  ASSERT_TRUE(answer->header("etag"));
  EXPECT_TRUE(answer->header("etag")->starts_with('"'));
  EXPECT_TRUE(answer->header("last-modified"));
  EXPECT_TRUE(answer->header("date"));

  const auto home = request("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->body, "<p>home</p>\n");
  EXPECT_EQ(home->header("content-type"), "text/html");
}

TEST_F(FileServingTest, HeadCarriesTheLengthButNoBody) {
  one_mebibyte();
  testkit::Connection connection(port_);
  ASSERT_TRUE(connection.send("HEAD /one.bin HTTP/1.1\r\nHost: test\r\n\r\n"
                              "GET /notes.txt HTTP/1.1\r\nHost: test\r\n\r\n"));
  const auto head = connection.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(mebibyte));
  EXPECT_EQ(head->header("content-type"), "application/octet-stream");
  // Had HEAD sent a body, it would stand where the next answer's status line must be.
  const auto next = connection.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "plain notes\n");
}

TEST_F(FileServingTest, LargeFilesArriveWholeAndExact) {
  const std::pair<std::string_view, const std::string *> files[] = {{"/one.bin", &one_mebibyte()},
                                                                   {"/big.bin", &big()}};
  for (const auto &[path, bytes] : files) {
    SCOPED_TRACE(path);
    testkit::Connection connection(port_);
    ASSERT_TRUE(connection.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    const auto answer = connection.read_response(false, 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(answer->body.size(), bytes->size());
    EXPECT_TRUE(answer->body == *bytes) << "the bytes differ";
  }
}

TEST_F(FileServingTest, SlowReaderDoesNotStallOthers) {
  const std::string &expected = big();
  // One client asks for the big file and takes nothing for now: the server's socket fills.
  testkit::Connection slow(port_);
  ASSERT_TRUE(slow.send("GET /big.bin HTTP/1.1\r\nHost: test\r\n\r\n"));
  std::this_thread::sleep_for(200ms);

  for (int i = 0; i < 3; ++i) {
    const auto answer = request("GET /notes.txt HTTP/1.1\r\n");
    ASSERT_TRUE(answer) << "another client was kept waiting";
    EXPECT_EQ(answer->body, "plain notes\n");
  }

  // The slow client still gets every byte once it reads.
  const auto whole = slow.read_response(false, 30s);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body.size(), expected.size());
  EXPECT_TRUE(whole->body == expected) << "the bytes differ";
}

TEST_F(FileServingTest, RangeAnswerCarriesTheBytesAsked) {
  const std::string &file = one_mebibyte();
  const std::size_t first = 1000, last = mebibyte - 1001;
  const auto answer = request("GET /one.bin HTTP/1.1\r\nRange: bytes=" + std::to_string(first) + "-" +
                              std::to_string(last) + "\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(answer->header("content-range"),
            "bytes 1000-" + std::to_string(last) + "/" + std::to_string(mebibyte));
  EXPECT_EQ(answer->header("content-length"), std::to_string(last - first + 1));
  EXPECT_TRUE(answer->body == file.substr(first, last - first + 1)) << "the bytes differ";

  const auto suffix = request("GET /one.bin HTTP/1.1\r\nRange: bytes=-5\r\n");
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->status, 206);
  EXPECT_EQ(suffix->body, file.substr(mebibyte - 5));

  const auto refused = request("GET /notes.txt HTTP/1.1\r\nRange: bytes=12-\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 416);
  EXPECT_EQ(refused->header("content-range"), "bytes */12");
  EXPECT_EQ(refused->body, "Range Not Satisfiable");
}

TEST_F(FileServingTest, SendfileRouteServesAnyPathAndRefusesMissingOnes) {
  const auto outside = request("GET /sendfile?" + fixture_->path() + "/outside.txt HTTP/1.1\r\n");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 200);
  EXPECT_EQ(outside->body, "reached through sendfile\n");

  const auto missing = request("GET /sendfile?" + fixture_->path() + "/missing.txt HTTP/1.1\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no file");
}

TEST_F(FileServingTest, MatchingTagIsNotModified) {
  const auto first = request("GET /notes.txt HTTP/1.1\r\n");
  ASSERT_TRUE(first && first->header("etag"));
  const auto again = request("GET /notes.txt HTTP/1.1\r\nIf-None-Match: " + *first->header("etag") + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->header("etag"), first->header("etag"));
  EXPECT_FALSE(again->header("content-length")); // a 304 announces no length (RFC 9110 8.6)
  EXPECT_TRUE(again->body.empty());
}

} // namespace
