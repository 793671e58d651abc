// What needs the engine in a process of its own, through engine_test_server: the exit newline,
// listen failures, stopping on a signal or fio_stop, SIGUSR1 and worker processes; and a fault
// on an engine thread. The rest of
// serving runs in-process (serving_test.cpp).
#include "test_server.hpp"
#include "text_shape.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using engine_test::TestServer;
using testkit::Connection;

// Without a Connection field, HTTP/1.1 keeps the connection open, so a test can send a second
// request on it.
std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST(Process, TheExitNewlineFollowsTheAccessLogOnce) {
  TestServer server;
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(testkit::get(server.port(), "/body"));
  // The log line has to be there before the signal, or the test would race the log against the
  // exit.
  ASSERT_TRUE(server.process().wait_for_stderr("/body", 2s));
  server.process().signal(SIGINT);
  ASSERT_TRUE(server.process().wait(2s));
  // 5b is the length of the body "hello". The line ends in CRLF, and the single newline after it
  // is the one written at exit.
  EXPECT_TRUE(engine_test::match(server.process().stderr_text(),
                                 "127.0.0.1 - - [<date>] \"GET /body HTTP/1.1\" 200 5b 0ms\r\n\n"))
      << server.process().stderr_text();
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
  // The port is already held by the first server, so listening on it fails.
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
  // Sends nothing; an open but silent connection must not delay the stop.
  Connection idle(server.port());
  Connection busy(server.port());
  ASSERT_TRUE(busy.send(get_request("/slow")));
  // Lets the request reach the server, so that the signal meets an answer in progress and not an
  // unread request.
  std::this_thread::sleep_for(100ms);
  const auto signalled = std::chrono::steady_clock::now();
  server.process().signal(GetParam());
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  // Waits longer than the second allowed below, so a stop that is slightly late fails on its time,
  // not on a missing status.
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
  // With several threads, a stop asked for inside one callback must end them all, and its own
  // answer must still go out.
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
  // By default SIGUSR1 ends a process, so an answer after it shows that the server handles the
  // signal.
  server.process().signal(SIGUSR1);
  std::this_thread::sleep_for(100ms);
  auto r = testkit::get(server.port(), "/body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// Gives an empty string when sending or reading fails, which the loops below count as no answer
// yet.
std::string pid_of_answer(Connection &c) {
  if (!c.send(get_request("/pid"))) return {};
  auto r = c.read_response();
  return r ? r->body : std::string();
}

TEST(Workers, TwoWorkersBothServeAndADeadOneIsReplaced) {
  // One thread per worker, so a sleeping callback occupies the whole worker.
  TestServer server(engine_test::Settings{{"ENGINE_TEST_WORKERS", "2"}, {"ENGINE_TEST_THREADS", "1"}});
  ASSERT_TRUE(server.ready());
  // While one worker sleeps in a callback, only the other can take a new connection.
  Connection held(server.port());
  ASSERT_TRUE(held.send(get_request("/slow")));
  std::this_thread::sleep_for(50ms);
  Connection other(server.port());
  const std::string second = pid_of_answer(other);
  ASSERT_TRUE(held.read_response());
  // Asked on the connection that was held, so it names the worker that slept, while second names
  // the one that was free.
  const std::string first = pid_of_answer(held);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // The process the test started is not the one that answers; it differs from the worker.
  EXPECT_NE(first, std::to_string(server.process().pid()));

  ::kill(std::stoi(second), SIGKILL);
  bool replaced = false;
  // At most 50 tries with 20 ms between them, so about a second of pauses. Each try opens a new
  // connection, because an open one stays with its worker. Only a pid that is neither the
  // survivor's nor the killed worker's counts as the replacement.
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
    // An empty pid is a failed try, not a new worker.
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
  // The first and last places found are the same, so the word was not written once per worker.
  EXPECT_EQ(server.process().stdout_text().find("stopped"), server.process().stdout_text().rfind("stopped"));
}

// Every engine thread has a signal stack of its own, so a stack overflow there is reported like
// one on the main thread: the panic line, then the process ends by SIGABRT.
TEST(Process, AStackOverflowOnAnEngineThreadIsReported) {
  const std::uint16_t port = testkit::free_port();
  testkit::ChildProcess server({.program = STACK_OVERFLOW_SERVER, .args = {std::to_string(port)}});
  // The request may go out only once the server listens.
  ASSERT_TRUE(testkit::wait_for_port(port));
  Connection c(port);
  ASSERT_TRUE(c.send(get_request("/deep")));
  auto status = server.wait(10s);
  ASSERT_TRUE(status);
  // The signal number means something only if a signal ended the process.
  ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
  // An overflow raises SIGSEGV. Ending by SIGABRT shows that the handler could run and went on to
  // abort; without a stack of its own it could not, and SIGSEGV would end the process.
  EXPECT_EQ(WTERMSIG(*status), SIGABRT) << strsignal(WTERMSIG(*status));
  const std::string err = server.stderr_text();
  // The address differs from run to run, so the search stops at its prefix.
  EXPECT_NE(err.find(" panic: Segmentation fault at address 0x"), std::string::npos) << err;
}

} // namespace
