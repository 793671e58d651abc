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
