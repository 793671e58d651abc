// Files through the engine in-process, on the harness's loop with the test routes: from the
// public folder and through http_sendfile2, whole and byte-exact however large, as ranges, and
// without one slow client holding up another on the one loop.
#include "../test_routes.hpp"

#include <gtest/gtest.h>
#include <testkit/engine_harness.hpp>
#include <testkit/process.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

// Drives a separate server process over loopback and compares what arrives with files the tests
// wrote themselves. The suite makes one Fixture, whose folder and file contents the tests share,
// while SetUp starts a new server for each test and points it at that folder's public part. Short
// exchanges go through request(), which returns one parsed answer; tests that need several answers
// on a connection, or a longer time-out, open a testkit::Connection. The large files are written
// on first demand, so a test must call one_mebibyte() or big() before it asks the server for them.
constexpr std::size_t mebibyte = 1024 * 1024;

// Bytes that differ from position to position, so a lost, doubled or shifted block shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 88172645463325252ull;
  // Each xorshift step gives eight bytes, and the state must not start at zero, since zero shifts
  // and xors to zero for good. The last copy is cut to what is left: a size of 12 takes 8 bytes
  // and then 4. The fixed start makes the contents the same in every run.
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
    // Twelve bytes with the newline. The tests depend on that length, both for content-length and
    // for the refused range that starts at 12.
    dir_.write("public/notes.txt", "plain notes\n");
    // Lies beside public/, not inside it, so that the sendfile test can show that its route is not
    // bound to the public folder.
    dir_.write("outside.txt", "reached through sendfile\n");
  }
  const std::string &path() const { return dir_.path(); }

  /// The contents of public/<name>, a pattern of `size` bytes.
  const std::string &pattern_file(const std::string &name, std::size_t size) {
    // operator[] adds an empty entry for a new name, and emptiness marks a file not made yet. A
    // later call with another size therefore gets the first contents. The returned reference stays
    // valid as more files are added, because a map does not move its nodes.
    auto &bytes = files_[name];
    if (bytes.empty()) {
      bytes = pattern(size);
      // The stream closes at the end of this block, which flushes its buffer before the caller
      // gets the reference and can request the file.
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
  static void SetUpTestSuite() { fixture_ = std::make_unique<Fixture>(); }
  static void TearDownTestSuite() { fixture_.reset(); }

  std::optional<testkit::Response> request(std::string_view head_lines, bool head_only = false) {
    testkit::EngineClient client = engine_.connect();
    if (!client.send(std::string(head_lines) + "Host: test\r\n\r\n")) return std::nullopt;
    return client.read_response(head_only);
  }

  static const std::string &one_mebibyte() { return fixture_->pattern_file("one.bin", mebibyte); }
  static const std::string &big() { return fixture_->pattern_file("big.bin", 100 * mebibyte); }

  static inline std::unique_ptr<Fixture> fixture_;
  // One event loop: a connection that blocked it would hold up every other.
  testkit::EngineHarness engine_{{.on_request = engine_test::on_request, .public_folder = fixture_->path() + "/public"}};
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
  // An opening quote means a strong tag; a weak one would begin with W/.
  EXPECT_TRUE(answer->header("etag")->starts_with('"'));
  EXPECT_TRUE(answer->header("last-modified"));
  EXPECT_TRUE(answer->header("date"));

  // The folder itself is answered with its index.html.
  const auto home = request("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->body, "<p>home</p>\n");
  EXPECT_EQ(home->header("content-type"), "text/html");
}

TEST_F(FileServingTest, HeadCarriesTheLengthButNoBody) {
  one_mebibyte();
  testkit::EngineClient connection = engine_.connect();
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
    testkit::EngineClient connection = engine_.connect();
    ASSERT_TRUE(connection.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(answer->body.size(), bytes->size());
    EXPECT_TRUE(answer->body == *bytes) << "the bytes differ";
  }
}

TEST_F(FileServingTest, SlowReaderDoesNotStallOthers) {
  const std::string &expected = big();
  // One client asks for the big file and takes nothing for now: the server's socket fills.
  testkit::EngineClient slow = engine_.connect();
  slow.stop_reading();
  ASSERT_TRUE(slow.send("GET /big.bin HTTP/1.1\r\nHost: test\r\n\r\n"));

  for (int i = 0; i < 3; ++i) {
    const auto answer = request("GET /notes.txt HTTP/1.1\r\n");
    ASSERT_TRUE(answer) << "another client was kept waiting";
    EXPECT_EQ(answer->body, "plain notes\n");
  }

  // The slow client still gets every byte once it reads.
  const auto whole = slow.read_response();
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->body.size(), expected.size());
  EXPECT_TRUE(whole->body == expected) << "the bytes differ";
}

TEST_F(FileServingTest, RangeAnswerCarriesTheBytesAsked) {
  const std::string &file = one_mebibyte();
  // Cuts 1000 bytes from each end. Both positions are inclusive, hence the + 1 below: 1047575 -
  // 1000 + 1 = 1046576, which is 1048576 - 2000.
  const std::size_t first = 1000, last = mebibyte - 1001;
  const auto answer = request("GET /one.bin HTTP/1.1\r\nRange: bytes=" + std::to_string(first) + "-" +
                              std::to_string(last) + "\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(answer->header("content-range"),
            "bytes 1000-" + std::to_string(last) + "/" + std::to_string(mebibyte));
  EXPECT_EQ(answer->header("content-length"), std::to_string(last - first + 1));
  EXPECT_TRUE(answer->body == file.substr(first, last - first + 1)) << "the bytes differ";

  // With no first position the number is a count from the end, so this asks for the last five
  // bytes, not for bytes 0 to 5.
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
  // The route takes the whole query as a file system path.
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
