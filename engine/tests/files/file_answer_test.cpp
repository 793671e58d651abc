// answer_file against a fixture folder: which file a name reaches, and which status, header
// lines and bytes each request gets. No sockets: the answer is checked as decided. Every test
// runs without and with a cache, which must not change a single answer.
#include "file_answer.hpp"
#include "file_cache.hpp"
#include "system_call_filter.hpp"

#include <gtest/gtest.h>
#include <testkit/process.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using engine::FileAnswer;
using engine::FileRequest;
using engine::answer_file;

// Every fixture file is dated 1700000000 (0x6553f100), so the validators are known texts.
constexpr std::int64_t fixture_mtime = 1700000000;
// The same second as `fixture_mtime`, written as an HTTP date. The two must change together.
constexpr std::string_view fixture_date = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr std::string_view hello = "hello world";         // public/a.txt, 11 bytes
// The size in hex, a dash, the modification time in hex seconds, a dot, then the nanoseconds: 11
// bytes give "b". Another length of `hello` or another fixture time needs another tag here.
constexpr std::string_view hello_tag = "\"b-6553f100.0\""; // its entity tag

// The three lines that open a successful answer. Tests compare them as whole text, so their order
// and the missing blank after each colon are part of what is checked.
std::string validators(std::string_view tag) {
  return "last-modified:" + std::string(fixture_date) + "\r\ncache-control:max-age=3600\r\netag:" +
         std::string(tag) + "\r\n";
}

// The bytes an answer would send: from its file, or those the cache holds.
std::string body_of(const FileAnswer &answer) {
  // Without an open file the bytes are in `text_body`: a cached file, a short error text, or
  // nothing at all for HEAD.
  if (!answer.file) return std::string(answer.text_body);
  std::string bytes(answer.length, '\0');
  // Reads from the answer's own offset, so a range yields just its part. The buffer has the
  // promised length, and a file that gives fewer bytes fails the check below.
  const ssize_t got = ::pread(answer.file.get(), bytes.data(), bytes.size(), answer.offset);
  EXPECT_EQ(got, static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// The parameter: whether answers go through a cache.
class FileAnswerTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    // Lies beside the public folder, so a traversal that worked would find a real file and show
    // its contents.
    dir_.write("secret.txt", "outside the public folder");
    dir_.write("public/a.txt", hello);
    dir_.write("public/index.html", "<p>home</p>");
    dir_.write("public/sub/index.html", "<p>sub</p>");
    dir_.write("public/sub/page.css", "p{}");
    dir_.write("public/space name.txt", "space");
    dir_.write("public/plus+sign.txt", "plus");
    // The name is literally a percent sign, "2" and "e". It tells a name decoded once from one
    // decoded twice, which would be a dot.
    dir_.write("public/%2e", "literal percent name");
    dir_.write("public/empty.bin", "");
    dir_.write("public/style.css", "body { color: black; }");
    dir_.write("public/style.css.gz", "gzipped");
    dir_.write("public/Makefile", "all:");
    // A link's target is read from the folder the link lies in, so "a.txt" means public/a.txt and
    // "../secret.txt" the file one level up.
    std::filesystem::create_symlink("a.txt", public_path("link.txt"));
    std::filesystem::create_symlink("sub", public_path("linkdir"));
    std::filesystem::create_symlink("../secret.txt", public_path("outside-link.txt"));
    std::filesystem::create_symlink("missing", public_path("dangling"));
    // Dating comes after everything is written, as each write would set a fresh time again.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      const timespec times[2] = {{fixture_mtime, 0}, {fixture_mtime, 0}};
      // Links are dated themselves instead of being followed; following "dangling" would fail,
      // since its target does not exist.
      ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // The cache is made once the files have their final dates. A failed assertion in SetUp keeps
    // the test body from running, so a cached run never goes on without a watch descriptor.
    if (cached()) {
      cache_.emplace();
      ASSERT_GE(cache_->watch_descriptor(), 0);
    }
  }

  static bool cached() { return GetParam(); }

  // As the loop does: what changed is forgotten before the next request is answered.
  std::optional<FileAnswer> ask(const FileRequest &request, std::string_view prefix,
                                std::optional<std::string_view> encoded) {
    if (cache_) cache_->on_watch_ready();
    // A null pointer asks for an answer without a cache, so both runs of a test go through this
    // one call.
    return answer_file(request, prefix, encoded, cache_ ? &*cache_ : nullptr);
  }

  // Keeps the slash after "public" even when `relative` is empty, whereas `public_folder` ends
  // without one. The tests of how prefix and path are joined depend on that difference.
  std::string public_path(std::string_view relative = "") const {
    return dir_.path() + "/public/" + std::string(relative);
  }
  std::string public_folder() const { return dir_.path() + "/public"; }

  // `encoded` is the path as a client would send it, still escaped. The folder comes without a
  // slash at its end, so a path has to bring its own.
  std::optional<FileAnswer> serve(std::string_view encoded, const FileRequest &request = get()) {
    return ask(request, public_folder(), encoded);
  }

  static FileRequest get() { return FileRequest{.method = "GET"}; }

  testkit::ScratchDir dir_;
  // Empty in the uncached runs. It is declared after `dir_` and therefore destroyed before it.
  std::optional<engine::FileCache> cache_;
};

// `Bool()` yields false and true, so each TEST_P of this fixture runs twice, and the suffix in the
// test's name tells which of the two failed.
INSTANTIATE_TEST_SUITE_P(Files, FileAnswerTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Cached" : "Uncached"; });

// Which names reach which file. Contents name the file; no value: nothing to send.
TEST_P(FileAnswerTest, NamesReachOnlyRegularFilesInsideTheFolder) {
  struct Case {
    std::string_view encoded;
    std::optional<std::string_view> contents;
  };
  // Escapes are decoded once: "/%252e" becomes "/%2e", the file with the percent name, and goes no
  // further. A decoded "%2F" separates folders like a plain slash, and "+" stays a plus. A name
  // ending in "/" reaches the index.html of that folder, while "/sub" without the slash sends
  // nothing. ".." is refused even where it would stay inside: "/sub/../a.txt" would lead to a file
  // that exists.
  const Case cases[] = {
      {"/a.txt", hello},
      {"/", "<p>home</p>"},
      {"/sub/", "<p>sub</p>"},
      {"/sub/page.css", "p{}"},
      {"/sub%2Fpage.css", "p{}"},
      {"/space%20name.txt", "space"},
      {"/plus+sign.txt", "plus"},
      {"/%61%2E%74xt", hello},
      {"/%252e", "literal percent name"}, // decoded once only
      {"/link.txt", hello},
      {"/linkdir/page.css", "p{}"},
      {"/linkdir/", "<p>sub</p>"},
      // Folders, links to folders and what is not there.
      {"/sub", std::nullopt},
      {"/linkdir", std::nullopt},
      {"/missing.txt", std::nullopt},
      {"/dangling", std::nullopt},
      {"/index.html/", std::nullopt},
      // Traversal in every spelling.
      {"/../secret.txt", std::nullopt},
      {"/%2e%2e/secret.txt", std::nullopt},
      {"/%2E%2E/secret.txt", std::nullopt},
      {"/.%2e/secret.txt", std::nullopt},
      {"/..%2fsecret.txt", std::nullopt},
      {"/..%2Fsecret.txt", std::nullopt},
      {"/sub/../a.txt", std::nullopt},
      {"/sub/%2e%2e/a.txt", std::nullopt},
      {"/..", std::nullopt},
      {"/sub/..", std::nullopt},
      {"/%252e%252e/secret.txt", std::nullopt},
      {"/..%5csecret.txt", std::nullopt},
      {"/..\\secret.txt", std::nullopt},
      // Doubled slashes, also decoded.
      {"//a.txt", std::nullopt},
      {"/%2fa.txt", std::nullopt},
      {"/sub//page.css", std::nullopt},
      // Bad escapes and NUL.
      {"/a.txt%00", std::nullopt},
      {"/a.txt%00.html", std::nullopt},
      {"/%zz", std::nullopt},
      {"/a.tx%7", std::nullopt},
      {"/a.txt%", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encoded);
    const auto answer = serve(c.encoded);
    // Stops at a mismatch, so below this line an answer also means that `c.contents` holds a value
    // to compare with.
    ASSERT_EQ(answer.has_value(), c.contents.has_value());
    if (answer) {
      EXPECT_EQ(answer->status, 200u);
      EXPECT_EQ(body_of(*answer), *c.contents);
    }
  }
}

// A link may lead out of the folder: the name is checked, not where links go.
TEST_P(FileAnswerTest, LinksAreFollowed) {
  // The same secret.txt that no ".." in the client's path can reach. Here the name itself is
  // plain, and the link was put there by whoever filled the folder.
  const auto answer = serve("/outside-link.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer), "outside the public folder");
}

// The prefix is the program's own setting: taken as written, ".." and "//" included.
TEST_P(FileAnswerTest, PrefixAloneIsTheWholeNameAndIsNotDecoded) {
  struct Case {
    // Owns its text: `public_path` returns a temporary string, which a view would outlive.
    std::string prefix;
    std::optional<std::string_view> contents;
  };
  // "%2e" is a file of that very name, while "%61.txt" finds nothing, though decoding would turn
  // it into a.txt. "/a.txt" makes "public//a.txt", which serves here but would be refused in a
  // client's path. The NUL is added as a one-character string, because the literal "\0" would
  // convert to an empty one.
  const Case cases[] = {
      {public_path("a.txt"), hello},
      {public_path(""), "<p>home</p>"},
      {public_path("%2e"), "literal percent name"},
      {public_path("%61.txt"), std::nullopt},
      {public_path("../secret.txt"), "outside the public folder"},
      {public_path("/a.txt"), hello},
      {public_path("sub"), std::nullopt},
      {public_path("a.txt") + std::string(1, '\0'), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.prefix);
    // No value for the path, so the prefix has to name the file by itself.
    const auto answer = ask(get(), c.prefix, std::nullopt);
    ASSERT_EQ(answer.has_value(), c.contents.has_value());
    if (answer) {
      EXPECT_EQ(body_of(*answer), *c.contents);
    }
  }
}

// "public/" and "/a.txt" meet with two slashes, and one goes. With "//a.txt" a doubled slash is
// still left in the client's part, and that is refused.
TEST_P(FileAnswerTest, OneSlashIsDroppedWherePrefixAndPathMeet) {
  const auto answer = ask(get(), public_path(""), "/a.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer), hello);
  EXPECT_FALSE(ask(get(), public_path(""), "//a.txt"));
}

TEST_P(FileAnswerTest, APathWithoutALeadingSlashCannotReachANeighbourOfTheFolder) {
  // Both neighbours have to exist: without them the names below would find nothing even if prefix
  // and path were simply glued together.
  dir_.write("publicity.txt", "beside the public folder");
  dir_.write("public2/a.txt", "in a neighbouring folder");
  // Glued to "public", these would spell publicity.txt and public2/a.txt, the third one only after
  // decoding "%32" to "2". The last would give "publica.txt", so a missing slash is not filled in
  // either.
  for (std::string_view encoded : {"ity.txt", "2/a.txt", "%32/a.txt", "a.txt"}) {
    SCOPED_TRACE(encoded);
    EXPECT_FALSE(serve(encoded));
  }
  // A prefix that ends in "/" needs none from the path.
  const auto answer = ask(get(), public_path(""), "a.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(body_of(*answer), hello);
}

// Only the client's part is checked: a folder named through ".." serves, and what the client
// adds still cannot climb out of it or run on into its neighbours.
TEST_P(FileAnswerTest, AFolderNamedThroughDotDotServes) {
  dir_.write("publicity.txt", "beside the public folder");
  // Spells ".../public/../public", the same folder by a detour.
  const std::string folder = public_path("../public");
  struct Case {
    std::string prefix;
    std::string_view encoded;
    std::optional<std::string_view> contents;
  };
  // The ".." and "//" of a prefix pass, and the same in the client's part are refused. The last
  // case splits the climb in two: "sub/." and "." look harmless alone but join to "sub/..".
  // "ity.txt" would again run on into publicity.txt, which was written above for that purpose.
  const Case cases[] = {
      {folder, "/a.txt", hello},
      {folder + "/", "/a.txt", hello},
      {folder + "/", "a.txt", hello},
      {folder, "/sub/page.css", "p{}"},
      {folder, "/", "<p>home</p>"},
      {public_path("sub/.."), "/a.txt", hello},
      {public_path("sub//"), "page.css", "p{}"},
      {folder, "/../secret.txt", std::nullopt},
      {folder, "/%2e%2e/secret.txt", std::nullopt},
      {folder + "/", "../secret.txt", std::nullopt},
      {folder + "/", "/../secret.txt", std::nullopt},
      {folder + "/", "//a.txt", std::nullopt},
      {folder, "ity.txt", std::nullopt},
      {folder, "/sub//page.css", std::nullopt},
      {public_path("sub/."), ".", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.prefix + " + " + std::string(c.encoded));
    const auto answer = ask(get(), c.prefix, c.encoded);
    ASSERT_EQ(answer.has_value(), c.contents.has_value());
    if (answer) {
      EXPECT_EQ(body_of(*answer), *c.contents);
    }
  }
}

TEST_P(FileAnswerTest, NamesLongerThanThePathLimitAreRejected) {
  // PATH_MAX characters after the slash are over the limit before the folder is even added. The
  // second check passes the limit through the prefix alone, with no client path.
  const std::string long_name = "/" + std::string(PATH_MAX, 'x');
  EXPECT_FALSE(serve(long_name));
  EXPECT_FALSE(ask(get(), public_path(std::string(PATH_MAX, 'y')), std::nullopt));
}

TEST_P(FileAnswerTest, GetSendsTheWholeFileWithValidatorsAndType) {
  const auto answer = serve("/a.txt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  // The exact text is compared, so an added, missing or moved header line fails here.
  EXPECT_EQ(answer->headers.text(), validators(hello_tag) + "content-type:text/plain\r\n");
  EXPECT_EQ(answer->content_length, hello.size());
  // The cached answer has no descriptor, so the checks of offset, length and close-on-exec further
  // down apply to the uncached run only.
  if (cached()) {
    // A small file comes from memory.
    EXPECT_FALSE(answer->file);
    EXPECT_EQ(answer->text_body, hello);
    return;
  }
  EXPECT_EQ(answer->offset, 0);
  EXPECT_EQ(answer->length, hello.size());
  EXPECT_TRUE(answer->text_body.empty());
  EXPECT_EQ(body_of(*answer), hello);
  // The descriptor is not inherited by children.
  EXPECT_TRUE(::fcntl(answer->file.get(), F_GETFD) & FD_CLOEXEC);
}

TEST_P(FileAnswerTest, ContentTypeComesFromTheExtension) {
  // "/" gets its type from the index.html it leads to, not from the requested name. A name without
  // an extension and the ".bin" file both get the general binary type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "text/html"},          {"/sub/page.css", "text/css"},
      {"/Makefile", "application/octet-stream"}, {"/empty.bin", "application/octet-stream"},
  };
  for (const auto &[encoded, type] : cases) {
    SCOPED_TRACE(encoded);
    const auto answer = serve(encoded);
    ASSERT_TRUE(answer);
    // The line break in front ties the match to the start of a header line. It can be there
    // because the validators come before the type.
    EXPECT_NE(answer->headers.text().find("\r\ncontent-type:" + std::string(type) + "\r\n"),
              std::string_view::npos);
  }
}

// The 404 stays where the whole file goes out, or would go out for HEAD. OPTIONS and a range
// replace it with 200 and 206, although the request still carries the 404.
TEST_P(FileAnswerTest, StatusSetBeforeIsKeptForTheFullAnswer) {
  FileRequest request = get();
  request.status = 404;
  auto answer = serve("/a.txt", request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);
  EXPECT_EQ(body_of(*answer), hello);

  request.method = "HEAD";
  answer = serve("/a.txt", request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);

  // Answers of their own keep their own status.
  request.method = "OPTIONS";
  EXPECT_EQ(serve("/a.txt", request)->status, 200u);
  request.method = "GET";
  request.range = "bytes=0-0";
  EXPECT_EQ(serve("/a.txt", request)->status, 206u);
}

TEST_P(FileAnswerTest, HeadHasTheHeadOfGetAndNoBody) {
  // The three names cover a plain file, one with a gzip twin and therefore a "vary" line, and one
  // of zero bytes.
  for (std::string_view name : {"/a.txt", "/style.css", "/empty.bin"}) {
    SCOPED_TRACE(name);
    const auto full = serve(name);
    const auto head = serve(name, FileRequest{.method = "HEAD"});
    ASSERT_TRUE(full && head);
    EXPECT_EQ(head->status, full->status);
    EXPECT_EQ(head->headers.text(), full->headers.text());
    // `content_length` is what the head announces and `length` what is sent from a file: for HEAD
    // of a.txt they are 11 and 0.
    EXPECT_EQ(head->content_length, full->content_length);
    EXPECT_FALSE(head->file);
    EXPECT_EQ(head->length, 0u);
    EXPECT_TRUE(head->text_body.empty());
  }
}

// HEAD answers as a GET without Range: range handling is defined for GET alone.
TEST_P(FileAnswerTest, HeadIgnoresRange) {
  // For GET this range would give 206 and two bytes.
  const auto head = serve("/a.txt", FileRequest{.method = "HEAD", .range = "bytes=0-1"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->content_length, hello.size());
}

TEST_P(FileAnswerTest, MethodsOtherThanGetAndHead) {
  const auto options = serve("/a.txt", FileRequest{.method = "OPTIONS"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200u);
  // OPTIONS carries the validators and "allow" but no content type, as it has no body.
  EXPECT_EQ(options->headers.text(), validators(hello_tag) + "allow:GET, HEAD\r\n");
  EXPECT_EQ(options->content_length, 0u);
  EXPECT_FALSE(options->file);
  EXPECT_TRUE(options->text_body.empty());

  // Methods are case-sensitive: "get" is not GET.
  for (std::string_view method : {"POST", "PUT", "DELETE", "PATCH", "TRACE", "get", ""}) {
    SCOPED_TRACE(method);
    const auto answer = serve("/a.txt", FileRequest{.method = method});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403u);
    // A refusal shows no validators, so it gives away neither the size nor the date of the file.
    EXPECT_EQ(answer->headers.text(), "content-type:text/plain\r\n");
    EXPECT_EQ(answer->text_body, "Forbidden");
    EXPECT_EQ(answer->content_length, 9u);
    EXPECT_FALSE(answer->file);
  }
  // A name that reaches no file sends nothing, whatever the method.
  EXPECT_FALSE(serve("/missing.txt", FileRequest{.method = "POST"}));
}

TEST_P(FileAnswerTest, RangeOfTheFile) {
  struct Case {
    std::string_view range;
    unsigned status;
    std::string_view content_range; // empty: none
    std::string_view bytes;         // what goes out
  };
  // The file has bytes 0 to 10. A suffix counts from the end: "-5" starts at 11 - 5 = 6, and "-20"
  // is cut to the whole file but stays a 206. An end past 10 is cut to 10, even one too large for
  // 64 bits, while a start past 10 gives 416. "-0" asks for no byte and gives 416 too. Of a list
  // only the first range is served, and an empty element before it is skipped.
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/11", "hello"},
      {"bytes=6-", 206, "bytes 6-10/11", "world"},
      {"bytes=-5", 206, "bytes 6-10/11", "world"},
      {"bytes=-11", 206, "bytes 0-10/11", hello},
      {"bytes=-20", 206, "bytes 0-10/11", hello},
      {"bytes=0-100", 206, "bytes 0-10/11", hello},
      {"bytes=10-10", 206, "bytes 10-10/11", "d"},
      {"bytes=0-0", 206, "bytes 0-0/11", "h"},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-10/11", hello},
      {"bytes=0-1,5-6", 206, "bytes 0-1/11", "he"},
      {"bytes=0-1, 5-6", 206, "bytes 0-1/11", "he"},
      {"bytes=,0-1", 206, "bytes 0-1/11", "he"},
      {"BYTES=0-1", 206, "bytes 0-1/11", "he"},
      {"bytes=-0", 416, "bytes */11", "Range Not Satisfiable"},
      {"bytes=11-", 416, "bytes */11", "Range Not Satisfiable"},
      {"bytes=11-20", 416, "bytes */11", "Range Not Satisfiable"},
      {"bytes=99999999999999999999999-", 416, "bytes */11", "Range Not Satisfiable"},
      // Not a byte range set, or a first range that cannot be read: the whole file.
      {"bytes=5-2", 200, "", hello},
      {"items=0-1", 200, "", hello},
      {"bytes 0-1", 200, "", hello},
      {"bytes=", 200, "", hello},
      {"bytes=-", 200, "", hello},
      {"bytes=abc", 200, "", hello},
      {"bytes=1-2x", 200, "", hello},
      {"bytes=1", 200, "", hello},
      {"", 200, "", hello},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.range);
    const auto answer = serve("/a.txt", FileRequest{.method = "GET", .range = c.range});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    const std::string_view headers = answer->headers.text();
    if (c.content_range.empty()) {
      EXPECT_EQ(headers.find("content-range"), std::string_view::npos);
    } else {
      EXPECT_NE(headers.find("content-range:" + std::string(c.content_range) + "\r\n"),
                std::string_view::npos);
    }
    const std::string sent = c.status == 416 ? std::string(answer->text_body) : body_of(*answer);
    EXPECT_EQ(sent, c.bytes);
    // The length is that of what goes out, not of the file: 5 for "hello" and 21 for the text of a
    // 416.
    EXPECT_EQ(answer->content_length, c.bytes.size());
  }
}

TEST_P(FileAnswerTest, RangeAnswerHeaders) {
  const auto partial = serve("/a.txt", FileRequest{.method = "GET", .range = "bytes=6-"});
  ASSERT_TRUE(partial);
  // The two range lines stand between the validators and the type.
  EXPECT_EQ(partial->headers.text(), validators(hello_tag) +
                                         "content-range:bytes 6-10/11\r\naccept-ranges:bytes\r\n"
                                         "content-type:text/plain\r\n");
  EXPECT_EQ(body_of(*partial), "world");
  // Byte 6 to the end is 11 - 6 = 5 bytes. Only the uncached answer reads from a file, so only
  // there do offset and length describe the part.
  if (!cached()) {
    EXPECT_EQ(partial->offset, 6);
    EXPECT_EQ(partial->length, 5u);
  }

  const auto refused = serve("/a.txt", FileRequest{.method = "GET", .range = "bytes=20-"});
  ASSERT_TRUE(refused);
  // A 416 names the real size, so that a client can ask again, and leaves the validators out.
  EXPECT_EQ(refused->headers.text(), "content-range:bytes */11\r\ncontent-type:text/plain\r\n");
  EXPECT_FALSE(refused->file);

  // An empty file has no byte to range over: it goes out whole, whatever the range.
  for (std::string_view range : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=5-9"}) {
    SCOPED_TRACE(range);
    const auto empty = serve("/empty.bin", FileRequest{.method = "GET", .range = range});
    ASSERT_TRUE(empty);
    // In an empty file byte 0 is already past the end, yet the answer is 200 and not 416.
    EXPECT_EQ(empty->status, 200u);
    EXPECT_EQ(empty->headers.text().find("content-range"), std::string_view::npos);
    EXPECT_EQ(empty->content_length, 0u);
    EXPECT_EQ(empty->length, 0u);
  }
}

TEST_P(FileAnswerTest, IfRangeKeepsRangeOnlyForThisVersion) {
  const std::string tag(hello_tag);
  const std::string date(fixture_date);
  // One strong tag qualifies, blanks around it allowed; a list does not, even if it holds the
  // right tag. A date has to be the very second: one second later fails, though the file is
  // unchanged since then. The "Tuesday, 14-Nov-23" spelling means the same second and still does
  // not count. An empty value counts as present and drops the range.
  const std::pair<std::string, unsigned> cases[] = {
      {tag, 206},
      {" " + tag + " ", 206},
      {"W/" + tag, 200}, // weak tags never qualify
      {"\"other\"", 200},
      {tag + ", \"other\"", 200},
      {date, 206},
      {"Tue, 14 Nov 2023 22:13:21 GMT", 200},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", 200},
      {"garbage", 200},
      {"", 200},
  };
  for (const auto &[if_range, status] : cases) {
    SCOPED_TRACE(if_range);
    const auto answer =
        serve("/a.txt", FileRequest{.method = "GET", .if_range = if_range, .range = "bytes=0-4"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    // A dropped range means the whole file, so the client never joins bytes of two versions.
    EXPECT_EQ(body_of(*answer), status == 206 ? "hello" : hello);
  }
  // If-Range with a range that cannot be served: the whole file rather than 416.
  const auto other =
      serve("/a.txt", FileRequest{.method = "GET", .if_range = "\"other\"", .range = "bytes=50-"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200u);
}

TEST_P(FileAnswerTest, IfNoneMatch) {
  const std::string tag(hello_tag);
  // The "W/" mark is ignored in this comparison, unlike in If-Range. The tag may stand anywhere in
  // a list, and empty elements are skipped. The tag itself has to match exactly, quotes and letter
  // case included, so the last but one case fails for its missing closing quote.
  const std::pair<std::string, bool> cases[] = {
      {tag, true},
      {"W/" + tag, true},
      {"\"x\", " + tag, true},
      {"\"x\",W/" + tag + ",\"y\"", true},
      {" , ," + tag, true},
      {"*", true},
      {" * ", true},
      {"\"x\"", false},
      {"W/\"x\"", false},
      {"b-6553f100.0", false}, // unquoted
      {"\"B-6553F100.0\"", false},
      {"\"b-6553f100.0", false},
      {"", false},
  };
  for (const auto &[if_none_match, matches] : cases) {
    SCOPED_TRACE(if_none_match);
    for (std::string_view method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      const auto answer = serve("/a.txt", FileRequest{.method = method, .if_none_match = if_none_match});
      ASSERT_TRUE(answer);
      if (matches) {
        EXPECT_EQ(answer->status, 304u);
        EXPECT_EQ(answer->headers.text(), validators(tag));
        // No value, which is not the same as zero: a 304 announces no length at all.
        EXPECT_FALSE(answer->content_length);
        EXPECT_FALSE(answer->file);
        EXPECT_TRUE(answer->text_body.empty());
      } else {
        EXPECT_EQ(answer->status, 200u);
      }
    }
  }
  // A match beats a Range.
  const auto both = serve("/a.txt", FileRequest{.method = "GET", .if_none_match = tag, .range = "bytes=0-1"});
  ASSERT_TRUE(both);
  // Had the range been looked at first, this would be a 206 with "he".
  EXPECT_EQ(both->status, 304u);
}

// RFC 9110 13.2.2: which precondition decides, in which order, for which method. a.txt was
// last modified at `fixture_date`.
TEST_P(FileAnswerTest, PreconditionsInTheirOrder) {
  const std::string tag(hello_tag);
  const std::string same(fixture_date);
  // One second on either side of the file's time, the smallest step an HTTP date can show.
  const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string newer = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::string listed = "\"x\", " + tag;
  const std::string weak = "W/" + tag;
  // A blank after the date, and the date given twice as one value, both make it unreadable. Such a
  // condition is ignored instead of failing the request.
  const std::string spaced = same + " ";
  const std::string twice = same + ", " + same;
  struct Case {
    std::string_view what;
    FileRequest request;
    unsigned status;
  };
  // If-Match is asked first, and If-Unmodified-Since only without it; then If-None-Match, and
  // If-Modified-Since only without that; Range comes last. If-Modified-Since gives 304 for the
  // same or a newer date, and If-Unmodified-Since fails only for an older one. A matching
  // If-None-Match is 304 for GET and HEAD but 412 for OPTIONS. The last case skips all conditions,
  // as its answer is a 404 to begin with.
  const Case cases[] = {
      {"If-Match of the tag", {.method = "GET", .if_match = tag}, 200},
      {"If-Match in a list", {.method = "GET", .if_match = listed}, 200},
      {"If-Match *", {.method = "GET", .if_match = "*"}, 200},
      {"If-Match of another tag", {.method = "GET", .if_match = "\"x\""}, 412},
      {"If-Match weak", {.method = "GET", .if_match = weak}, 412},
      {"If-Match unreadable", {.method = "GET", .if_match = "b-6553f100.0"}, 412},
      {"If-Match failing, HEAD", {.method = "HEAD", .if_match = "\"x\""}, 412},
      {"If-Match failing, OPTIONS", {.method = "OPTIONS", .if_match = "\"x\""}, 412},
      {"If-Match failing, POST keeps 403", {.method = "POST", .if_match = "\"x\""}, 403},
      {"If-Unmodified-Since older", {.method = "GET", .if_unmodified_since = older}, 412},
      {"If-Unmodified-Since same", {.method = "GET", .if_unmodified_since = same}, 200},
      {"If-Unmodified-Since newer", {.method = "GET", .if_unmodified_since = newer}, 200},
      {"If-Unmodified-Since unreadable", {.method = "GET", .if_unmodified_since = "yesterday"}, 200},
      {"If-Match beats If-Unmodified-Since",
       {.method = "GET", .if_match = tag, .if_unmodified_since = older}, 200},
      {"If-Match failing, If-Unmodified-Since passing",
       {.method = "GET", .if_match = "\"x\"", .if_unmodified_since = newer}, 412},
      {"If-None-Match, GET", {.method = "GET", .if_none_match = tag}, 304},
      {"If-None-Match, HEAD", {.method = "HEAD", .if_none_match = "*"}, 304},
      {"If-None-Match, OPTIONS", {.method = "OPTIONS", .if_none_match = tag}, 412},
      {"If-None-Match, POST keeps 403", {.method = "POST", .if_none_match = tag}, 403},
      {"If-Match passing, If-None-Match matching",
       {.method = "GET", .if_match = tag, .if_none_match = tag}, 304},
      {"If-Match failing before If-None-Match",
       {.method = "GET", .if_match = "\"x\"", .if_none_match = tag}, 412},
      {"If-Unmodified-Since failing before If-None-Match",
       {.method = "GET", .if_unmodified_since = older, .if_none_match = tag}, 412},
      {"If-Modified-Since same", {.method = "GET", .if_modified_since = same}, 304},
      {"If-Modified-Since newer, HEAD", {.method = "HEAD", .if_modified_since = newer}, 304},
      {"If-Modified-Since older", {.method = "GET", .if_modified_since = older}, 200},
      {"If-Modified-Since unreadable", {.method = "GET", .if_modified_since = spaced}, 200},
      {"If-Modified-Since twice", {.method = "GET", .if_modified_since = twice}, 200},
      {"If-Modified-Since, OPTIONS", {.method = "OPTIONS", .if_modified_since = same}, 200},
      {"If-Modified-Since, POST", {.method = "POST", .if_modified_since = same}, 403},
      {"If-None-Match not matching beats If-Modified-Since",
       {.method = "GET", .if_none_match = "\"x\"", .if_modified_since = newer}, 200},
      {"Not modified beats Range",
       {.method = "GET", .if_modified_since = same, .range = "bytes=0-1"}, 304},
      {"If-Match passing, then Range", {.method = "GET", .if_match = tag, .range = "bytes=0-1"}, 206},
      {"If-Match failing beats Range",
       {.method = "GET", .if_match = "\"x\"", .range = "bytes=20-"}, 412},
      {"A status set before is no 2xx",
       {.method = "GET", .if_match = "\"x\"", .if_none_match = tag, .status = 404}, 404},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = serve("/a.txt", c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    switch (c.status) {
    case 304:
      // The same validators as the full answer, without a type, since no body follows.
      EXPECT_EQ(answer->headers.text(), validators(tag));
      EXPECT_FALSE(answer->content_length);
      EXPECT_FALSE(answer->file);
      EXPECT_TRUE(answer->text_body.empty());
      break;
    case 412:
      EXPECT_EQ(answer->headers.text(), "content-type:text/plain\r\n");
      EXPECT_EQ(answer->text_body, "Precondition Failed");
      // The length of the text "Precondition Failed": 12 + 1 + 6 characters.
      EXPECT_EQ(answer->content_length, 19u);
      EXPECT_FALSE(answer->file);
      break;
    case 200:
      // OPTIONS answers 200 without the file, so it leaves here; other 200s go on to the checks
      // that a 404 with the whole file shares.
      if (c.request.method == "OPTIONS") {
        EXPECT_EQ(answer->content_length, 0u);
        break;
      }
      [[fallthrough]];
    case 404:
      EXPECT_EQ(answer->content_length, hello.size());
      // HEAD still announces 11 bytes but has none to send.
      EXPECT_EQ(body_of(*answer), c.request.method == "HEAD" ? "" : hello);
      break;
    default:
      // Reached by 206 and 403, whose bodies other tests check; here it is enough that a length is
      // given.
      EXPECT_TRUE(answer->content_length);
    }
  }
}

TEST_P(FileAnswerTest, EntityTagFollowsSizeAndTime) {
  const auto before = serve("/a.txt");
  ASSERT_TRUE(before);
  // One byte more, so the size in the tag goes from b to c.
  dir_.write("public/a.txt", "hello world!");
  const timespec times[2] = {{fixture_mtime, 0}, {fixture_mtime, 0}};
  // Writing set a new time. Putting the old one back leaves the size as the only difference
  // between the first two tags.
  ASSERT_EQ(::utimensat(AT_FDCWD, public_path("a.txt").c_str(), times, 0), 0);
  const auto longer = serve("/a.txt");
  // Now the size stays, and only the nanoseconds change, from 0 to 5. The second entry is the
  // modification time; the first is the access time.
  const timespec later[2] = {{fixture_mtime, 5}, {fixture_mtime, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, public_path("a.txt").c_str(), later, 0), 0);
  const auto touched = serve("/a.txt");
  ASSERT_TRUE(longer && touched);
  EXPECT_NE(before->headers.text().find("etag:\"b-6553f100.0\"\r\n"), std::string_view::npos);
  EXPECT_NE(longer->headers.text().find("etag:\"c-6553f100.0\"\r\n"), std::string_view::npos);
  EXPECT_NE(touched->headers.text().find("etag:\"c-6553f100.5\"\r\n"), std::string_view::npos);
}

TEST_P(FileAnswerTest, GzipTwin) {
  // style.css is 22 bytes, style.css.gz 7.
  const std::string plain = validators("\"16-6553f100.0\"") +
                            "content-type:text/css\r\nvary:accept-encoding\r\n";
  // The type is still that of style.css, not of a .gz file; the compression shows only in
  // "content-encoding". Size and tag are the twin's.
  const std::string gzip = validators("\"7-6553f100.0\"") +
                           "content-type:text/css\r\ncontent-encoding:gzip\r\nvary:accept-encoding\r\n";
  // Any weight above zero brings the twin, and the name is matched in either case. "gzip;q=0"
  // refuses it, even with a plain "gzip" after it. "*" does not count as gzip, nor does a longer
  // name that contains it.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false},
      {"gzip", true},
      {"GZIP", true},
      {"GZip;q=1", true},
      {"deflate, gzip;q=0.5", true},
      {"br ,  gzip ; q=0.001", true},
      {"gzip;q=0", false},
      {"gzip; Q=0.000", false},
      {"gzip;q=0, gzip", false},
      {"*", false},
      {"identity", false},
      {"x-gzip2", false},
      {"", false},
  };
  for (const auto &[accept, twin] : cases) {
    // Keeps a missing header apart from the empty one in the trace.
    SCOPED_TRACE(accept.value_or("(none)"));
    const auto answer = serve("/style.css", FileRequest{.method = "GET", .accept_encoding = accept});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->headers.text(), twin ? gzip : plain);
    EXPECT_EQ(body_of(*answer), twin ? "gzipped" : "body { color: black; }");
  }

  // A file without a twin does not vary; the twin's validators are its own.
  const auto alone = serve("/a.txt", FileRequest{.method = "GET", .accept_encoding = "gzip"});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->headers.text().find("vary"), std::string_view::npos);
  const auto not_modified = serve(
      "/style.css", FileRequest{.method = "GET", .if_none_match = "\"7-6553f100.0\"", .accept_encoding = "gzip"});
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status, 304u);
  // The 304 repeats the twin's validators and "vary", but neither the type nor the encoding.
  EXPECT_EQ(not_modified->headers.text(), validators("\"7-6553f100.0\"") + "vary:accept-encoding\r\n");

  // A range is taken from the twin's bytes.
  const auto range = serve("/style.css",
                           FileRequest{.method = "GET", .range = "bytes=0-3", .accept_encoding = "gzip"});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206u);
  // The first four of the seven bytes of "gzipped". The total in the range line below is therefore
  // 7 and not 22.
  EXPECT_EQ(body_of(*range), "gzip");
  EXPECT_NE(range->headers.text().find("content-range:bytes 0-3/7\r\n"), std::string_view::npos);
}

TEST_P(FileAnswerTest, FileThatCannotBeOpenedIsAServerError) {
  // No descriptor left to open it with: a failure that even root meets.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  // Lowers only the soft limit, so the old value can be set again without privileges. A low limit
  // also keeps the loop below short.
  few.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> fillers;
  // Opens until no descriptor is left, which is what ends the loop.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // All four answers are fetched before any is checked. A failing assertion would leave the test
  // at once, with the descriptors still used up and the limit still low for the tests that follow.
  const auto answer = serve("/a.txt");
  const auto head = serve("/a.txt", FileRequest{.method = "HEAD"});
  const auto not_modified = serve("/a.txt", FileRequest{.method = "GET", .if_none_match = "*"});
  const auto options = serve("/a.txt", FileRequest{.method = "OPTIONS"});
  // From here on files can be opened again, also by the test framework when it reports a failure.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500u);
  EXPECT_EQ(answer->headers.text(), "content-type:text/plain\r\n");
  EXPECT_EQ(answer->text_body, "Internal Server Error");
  // The length of "Internal Server Error": 8 + 1 + 6 + 1 + 5 characters.
  EXPECT_EQ(answer->content_length, 21u);
  EXPECT_FALSE(answer->file);
  ASSERT_TRUE(head);
  // HEAD fails like GET although it would send no byte of the file, so its status stays that of
  // GET.
  EXPECT_EQ(head->status, 500u);
  // Preconditions apply only to what would be 2xx.
  ASSERT_TRUE(not_modified);
  // With a file that opens, "*" would have given 304 here.
  EXPECT_EQ(not_modified->status, 500u);
  // An answer that needs no open file still goes out.
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200u);
}

// The looks (stat, open and their kin) an answer takes for a name that is not there, counted
// in a child process where each is trapped and answered "no such file", as it would be.
volatile std::sig_atomic_t looks = 0;

// Runs in place of a trapped system call. The kernel reports errors as negative numbers in RAX, so
// the value written there becomes the call's result once the handler returns, and the C library
// turns it into a failure with ENOENT. The register name ties this to x86-64 Linux.
void count_look(int, siginfo_t *, void *context) {
  looks = looks + 1;
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -ENOENT;
}

// Returns the child's exit status: the number of looks, or 100 if the trap could not be set up, or
// 101 if there was an answer after all. Counts this small cannot be mistaken for the two marks.
int looks_for_missing(const FileRequest &request, const std::string &prefix, std::string_view encoded) {
  // A system call filter cannot be taken off again, so it goes into a child that ends right after,
  // and the test process keeps its calls.
  const pid_t child = ::fork();
  if (child == 0) {
    struct sigaction trap {};
    trap.sa_sigaction = count_look;
    trap.sa_flags = SA_SIGINFO;
    // The C library may use one or another of these calls for the same function, so the old and
    // new forms are all listed; one left out would go uncounted.
    static constexpr int trapped[] = {SYS_stat,      SYS_lstat,     SYS_newfstatat, SYS_statx,
                                      SYS_open,      SYS_openat,    SYS_access,     SYS_faccessat,
                                      SYS_faccessat2};
    // The handler has to be in place before the filter: a trapped call without one would kill the
    // child.
    if (::sigaction(SIGSYS, &trap, nullptr) != 0 || !engine_test::filter_system_calls(trapped, SECCOMP_RET_TRAP))
      ::_exit(100);
    // No cache is passed, so each look is a system call. The child then leaves by `_exit`, which
    // runs none of the exit handlers copied from the test process.
    const bool answered = answer_file(request, prefix, encoded).has_value();
    ::_exit(answered ? 101 : looks);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, and this check shows that case.
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

// Needs no fixture: the cache plays no part, and the test runs once.
TEST(FileAnswerLooks, AMissingNameCostsOneLookUnlessGzipIsAccepted) {
  testkit::ScratchDir dir;
  // Creates the folder too, so that only the last part of the requested name is missing.
  dir.write("public/a.txt", "there");
  const std::string folder = dir.path() + "/public";
  EXPECT_EQ(looks_for_missing({.method = "GET"}, folder, "/missing"), 1);
  // Accepting "br" alone does not bring a look for a twin, and HEAD costs no more than GET.
  EXPECT_EQ(looks_for_missing({.method = "HEAD", .accept_encoding = "br"}, folder, "/missing"), 1);
  // The twin first, as it is served without its original; then the name.
  EXPECT_EQ(looks_for_missing({.method = "GET", .accept_encoding = "gzip"}, folder, "/missing"), 2);
}

} // namespace
