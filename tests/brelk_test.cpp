// The real brelk binary over loopback, started from a scratch working directory.
#include <testkit/http_client.hpp>
#include <testkit/process.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testkit::ChildProcess;

// The server uses this port whatever its arguments, so only one can run at a time.
constexpr std::uint16_t port = 4000;
const std::string index_page = "<!doctype html><title>test index</title>\n";

// One access-log line, as the engine writes it.
const std::regex access_line(
    R"(^\S+ - - \[[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\] "[A-Z]+ \S+ HTTP/1\.[01]" \d{3} (\d+b|--) \d+ms\r$)");

// Drops each '\n' but keeps the '\r' before it, which access_line requires at the end of a log
// line. A final newline adds no empty element.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Brelk : public ::testing::Test {
protected:
  // Starts the server in the scratch folder and waits for its banner.
  ChildProcess &start(std::vector<std::string> args = {}) {
    // emplace first destroys a server left from an earlier call, which kills it if it has not been
    // reaped, so a test may start several in turn.
    server_.emplace(ChildProcess::Options{
        .program = testkit::build_path("src/brelk"), .args = std::move(args), .cwd = dir_.path()});
    EXPECT_TRUE(server_->wait_for_stderr("Listening on 0.0.0.0:4000\n", 10s))
        << server_->stderr_text();
    // The banner comes just before the engine runs and takes the signals over.
    EXPECT_TRUE(server_->wait_until_catching(SIGTERM, 5s));
    return *server_;
  }
  void withIndexPage() { dir_.write("src/public/index.html", index_page); }

  // Stops the server and gives everything it wrote to standard error.
  std::string stop() {
    // Standard error is read after the exit so that the last lines are in it. server_ keeps its
    // value, so a test can still read the output afterwards.
    server_->signal(SIGTERM);
    auto status = server_->wait(5s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return server_->stderr_text();
  }

  // Declared before server_ and so destroyed after it: the child is gone before its working
  // directory is removed.
  testkit::ScratchDir dir_;
  std::optional<ChildProcess> server_;
};

TEST_F(Brelk, WhatAClientReceives) {
  withIndexPage();
  start();
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string warning; // the line written before the answer's log line, if any
  } cases[] = {
      {"GET /home HTTP/1.1\r\nHost: x\r\n\r\n", 200, "HOME!!!", "warning: home"},
      {"POST /home HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd", 200, "HOME!!!", "warning: home"},
      {"DELETE /home?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "HOME!!!", "warning: home"},
      {"GET /index HTTP/1.1\r\nHost: x\r\n\r\n", 200, index_page, "warning: index"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, index_page, ""}, // the public folder's
      {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 200, index_page, ""},
      {"GET /Home HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 - Not Found", ""},
      {"GET /home/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 - Not Found", ""},
      {"GET /index/ HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 - Not Found", ""},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 - Not Found", ""},
  };
  for (const auto &c : cases) {
    // All cases share one server, so the length before the request marks where this case's lines
    // begin.
    std::size_t before = server_->stderr_text().size();
    auto r = testkit::round_trip(port, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    if (c.status == 404 || c.warning == "warning: home") {
      EXPECT_EQ(r->header("content-type"), std::nullopt) << "handlers set no header";
    }

    // The answer's log line follows the handler's warning line.
    ASSERT_TRUE(server_->wait_for_stderr(" " + std::to_string(c.status) + " ", 2s));
    // The wait above searches the whole output, so an earlier answer with the same status
    // satisfies it at once. The pause lets this case's line arrive, and any surplus line show up
    // in the count.
    std::this_thread::sleep_for(50ms);
    auto written = lines(server_->stderr_text().substr(before));
    ASSERT_EQ(written.size(), c.warning.empty() ? 1u : 2u) << server_->stderr_text().substr(before);
    if (!c.warning.empty()) {
      EXPECT_EQ(written[0], c.warning);
    }
    EXPECT_TRUE(std::regex_match(written.back(), access_line)) << written.back();
  }
  stop();
}

TEST_F(Brelk, WithoutTheIndexFileTheIndexRoutesAnswerEmpty) {
  start();
  for (std::string path : {"/", "/index"}) {
    std::size_t before = server_->stderr_text().size();
    auto r = testkit::get(port, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, "") << path;
    EXPECT_EQ(r->header("content-length"), "0");
    std::this_thread::sleep_for(50ms);
    // With the file in place the folder answers / without a warning, as the first test shows;
    // without it, / reaches the same handler as /index.
    EXPECT_EQ(lines(server_->stderr_text().substr(before)).front(), "warning: index");
  }
  auto r = testkit::get(port, "/index.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 - Not Found");
  stop();
}

TEST_F(Brelk, AFileInThePublicFolderTakesOverItsRoute) {
  dir_.write("src/public/home", "a file named home");
  start();
  auto r = testkit::get(port, "/home");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a file named home");
  // The handler would have written its warning; stop returns the complete output, so the warning's
  // absence shows that the handler never ran.
  EXPECT_EQ(stop().find("warning: home"), std::string::npos);
}

TEST_F(Brelk, BannerOnceAfterTheWaitAndNothingOnStandardOutput) {
  auto began = std::chrono::steady_clock::now();
  start({"--port", "5000", "extra"}); // arguments change nothing
  // start returns only after the banner was seen, so the time covers the server's wait before it.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
  auto r = testkit::get(port, "/home"); // served as soon as the banner is out
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "HOME!!!");
  std::string err = stop();
  EXPECT_EQ(err.find("Listening on 0.0.0.0:4000\n"), 0u) << err;
  EXPECT_EQ(err.find("Listening", 1), std::string::npos);
  EXPECT_EQ(server_->stdout_text(), "");
}

TEST_F(Brelk, SigintAndSigtermEndWithStatusZero) {
  for (int signo : {SIGINT, SIGTERM}) {
    start();
    server_->signal(signo);
    auto status = server_->wait(3s);
    ASSERT_TRUE(status) << strsignal(signo);
    EXPECT_TRUE(WIFEXITED(*status)) << strsignal(signo);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << strsignal(signo);
    EXPECT_FALSE(testkit::wait_for_port(port, 100ms)) << "nothing listens afterwards";
  }
}

TEST_F(Brelk, SigintDuringTheWaitEndsByTheSignal) {
  server_.emplace(ChildProcess::Options{.program = testkit::build_path("src/brelk"), .cwd = dir_.path()});
  // 150 ms is well inside the wait of at least 500 ms before the banner, so SIGINT still has the
  // default action that ChildProcess restored and kills the process. start would not do here, as
  // it waits for the banner.
  std::this_thread::sleep_for(150ms);
  server_->signal(SIGINT);
  auto status = server_->wait(3s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGINT);
  EXPECT_EQ(server_->stderr_text().find("Listening"), std::string::npos);
}

TEST_F(Brelk, ATakenPortEndsStartUpWithListenError) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Earlier tests leave connections in TIME_WAIT on the port; they must not stop this listener.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // Binding alone may not block the server: on Linux, sockets that all set SO_REUSEADDR can share
  // a port until one listens.
  ASSERT_EQ(::listen(fd, 4), 0);

  ChildProcess server({.program = testkit::build_path("src/brelk"), .cwd = dir_.path()});
  // The port stays taken until the server has ended, then is freed before the assertions on
  // status, which may return early, so that later tests can start.
  auto status = server.wait(5s);
  ::close(fd);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  std::string err = server.stderr_text();
  EXPECT_EQ(err.rfind("error: ListenError\n", 0), 0u) << err;
  EXPECT_NE(err.find("listen"), std::string::npos) << "the trace names where it came from: " << err;
  EXPECT_NE(err.find("main"), std::string::npos) << err;
  EXPECT_EQ(err.find("Listening"), std::string::npos);
}

// One access-log line for every answer: also those given before a request line was read,
// with "-" for what is unknown (an early time-out's too: see the slow clients); HEAD logs the length it announced; quotes, backslashes and
// bytes outside printable ASCII are escaped, so a line always splits into its fields.
TEST_F(Brelk, EveryAnswerHasOneLogLineThatSplitsIntoItsFields) {
  start();
  const std::string date = R"(\[[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\])";
  struct Case {
    std::string request;
    std::string line; // a pattern for the part after the date
  } cases[] = {
      {"HEAD /home HTTP/1.1\r\nHost: x\r\n\r\n", R"( "HEAD /home HTTP/1\.1" 200 7b \d+ms)"},
      {"GARBAGE\r\n\r\n", R"( "- - -" 400 11b \d+ms)"},
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", R"( "- - -" 414 12b \d+ms)"},
      {"GET /a\"b\\c HTTP/1.1\r\nHost: x\r\n\r\n", R"( "GET /a\\x22b\\x5cc HTTP/1\.1" 404 15b \d+ms)"},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", R"( "GET /\\xc3\\xa9 HTTP/1\.1" 404 15b \d+ms)"},
      {"GET /home HTTP/1.1\r\n\r\n", R"( "GET /home HTTP/1\.1" 400 11b \d+ms)"},
  };
  for (const Case &c : cases) {
    const std::size_t before = server_->stderr_text().size();
    testkit::Connection connection(port);
    ASSERT_TRUE(connection.send(c.request));
    auto answer = connection.read_response(c.request.starts_with("HEAD"));
    ASSERT_TRUE(answer) << c.line;
    ASSERT_TRUE(server_->wait_for_stderr("ms\r\n", 2s));
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> written;
    for (const std::string &line : lines(server_->stderr_text().substr(before)))
      if (line != "warning: home") written.push_back(line);
    ASSERT_EQ(written.size(), 1u) << server_->stderr_text().substr(before);
    EXPECT_TRUE(std::regex_match(written[0], std::regex("^127\\.0\\.0\\.1 - - " + date + c.line + "\r$"))) << written[0];
  }
  stop();
}

// Static files: the preconditions of RFC 9110 13.2.2 in their order, only where the answer
// would otherwise be 2xx; a 304 announces no length; a range of an empty file is the file.
TEST_F(Brelk, StaticFilesEvaluatePreconditionsInOrder) {
  dir_.write("src/public/page.txt", "the page");
  dir_.write("src/public/empty.txt", "");
  start();
  auto plain = testkit::get(port, "/page.txt");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200);
  const std::string tag = plain->header("etag").value_or("");
  const std::string modified = plain->header("last-modified").value_or("");
  ASSERT_FALSE(tag.empty());
  const std::string long_ago = "Mon, 01 Jan 2001 00:00:00 GMT";
  const std::string later = "Fri, 31 Dec 2100 23:59:59 GMT";
  struct Case {
    std::string method, path, headers;
    int status;
  } cases[] = {
      {"GET", "/page.txt", "If-Match: \"other\"\r\n", 412},
      {"GET", "/page.txt", "If-Match: " + tag + "\r\n", 200},
      {"GET", "/page.txt", "If-Match: *\r\n", 200},
      {"GET", "/page.txt", "If-Unmodified-Since: " + long_ago + "\r\n", 412},
      {"GET", "/page.txt", "If-Unmodified-Since: " + later + "\r\n", 200},
      // If-Match decides; If-Unmodified-Since is not looked at beside it.
      {"GET", "/page.txt", "If-Match: " + tag + "\r\nIf-Unmodified-Since: " + long_ago + "\r\n", 200},
      {"GET", "/page.txt", "If-None-Match: " + tag + "\r\n", 304},
      {"HEAD", "/page.txt", "If-None-Match: W/" + tag + "\r\n", 304},
      {"DELETE", "/page.txt", "If-None-Match: *\r\n", 403}, // not 2xx without it: no precondition
      {"GET", "/page.txt", "If-Modified-Since: " + modified + "\r\n", 304},
      {"GET", "/page.txt", "If-Modified-Since: " + long_ago + "\r\n", 200},
      // Without If-None-Match only: a tag that does not match decides for 200.
      {"GET", "/page.txt", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
      {"POST", "/page.txt", "If-Match: \"other\"\r\n", 403},
      {"GET", "/empty.txt", "Range: bytes=0-10\r\n", 200},
      {"GET", "/page.txt", "Range: bytes=4-\r\n", 206},
  };
  for (const Case &c : cases) {
    const std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n";
    testkit::Connection connection(port);
    ASSERT_TRUE(connection.send(request));
    auto answer = connection.read_response(c.method == "HEAD" || c.status == 304);
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->status, c.status) << request;
    if (c.status == 304) {
      EXPECT_FALSE(answer->header("content-length")) << request;
      EXPECT_EQ(answer->header("etag"), tag) << request;
    }
    if (c.status == 412) {
      EXPECT_EQ(answer->body, "Precondition Failed") << request;
    }
  }
  stop();
}

// What the public folder holds is looked up once and kept, and every change shows at the very
// next request: no request after a change gets what was there before.
TEST_F(Brelk, ChangesToThePublicFolderShowAtTheNextRequest) {
  withIndexPage();
  start();
  const std::string folder = dir_.path() + "/src/public/";
  testkit::Connection c(port);
  auto ask = [&c](const std::string &path) {
    EXPECT_TRUE(c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = c.read_response();
    return answer ? std::to_string(answer->status) + " " + answer->body : std::string("no answer");
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string text = "version " + std::to_string(round);
    EXPECT_EQ(ask("/note.txt"), "404 404 - Not Found");
    dir_.write("src/public/note.txt.new", text);
    ASSERT_EQ(std::rename((folder + "note.txt.new").c_str(), (folder + "note.txt").c_str()), 0);
    EXPECT_EQ(ask("/note.txt"), "200 " + text);
    std::ofstream(folder + "note.txt", std::ios::app) << "!";
    EXPECT_EQ(ask("/note.txt"), "200 " + text + "!");
    ASSERT_EQ(std::remove((folder + "note.txt").c_str()), 0);
    // A file named like a route takes it over at once, and gives it back as soon as it goes.
    EXPECT_EQ(ask("/home"), "200 HOME!!!");
    dir_.write("src/public/home", text);
    EXPECT_EQ(ask("/home"), "200 " + text);
    ASSERT_EQ(std::remove((folder + "home").c_str()), 0);
  }
  stop();
}

TEST_F(Brelk, EmptyLinesBetweenPipelinedRequestsAreIgnored) {
  start();
  testkit::Connection c(port);
  ASSERT_TRUE(c.send("GET /home HTTP/1.1\r\nHost: x\r\n\r\n\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto home = c.read_response();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->body, "HOME!!!");
  auto second = c.read_response();
  ASSERT_TRUE(second) << "the request after the empty lines was lost";
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "404 - Not Found");
  stop();
}

TEST_F(Brelk, ConcurrentWarningLinesStayWhole) {
  withIndexPage();
  start();
  constexpr int threads = 8, per_thread = 40;
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&, t] {
      testkit::Connection c(port);
      for (int i = 0; i < per_thread; ++i) {
        // Neighbouring threads ask for different routes in the same round: at i = 0, thread 0
        // takes /index and thread 1 /home. Each answer is read before the next request, so at most
        // 8 requests are open at once.
        std::string path = (i + t) % 2 ? "/home" : "/index";
        if (!c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        if (c.read_response()) ++answered;
      }
    });
  for (auto &c : clients) c.join();
  EXPECT_EQ(answered, threads * per_thread);
  auto written = lines(stop());
  int warnings = 0, logs = 0;
  for (const auto &line : written) {
    // Each line must match as a whole, so two mixed lines count as neither and fail. 8 threads
    // with 40 requests make 320 warnings and 320 log lines.
    if (line == "warning: home" || line == "warning: index") ++warnings;
    else if (std::regex_match(line, access_line)) ++logs;
    else if (line.rfind("Listening on", 0) != 0 && !line.empty()) ADD_FAILURE() << "torn line: " << line;
  }
  EXPECT_EQ(warnings, threads * per_thread);
  EXPECT_EQ(logs, threads * per_thread);
}

} // namespace
