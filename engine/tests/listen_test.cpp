// http_listen's failures, in-process: each returns -1 after on_finish got the engine's copy.
#include "http.h"

#include <gtest/gtest.h>
#include <testkit/http_client.hpp>
#include <testkit/process.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Calls http_listen in the test process and checks its return value together with what on_finish
// was told. on_finish writes into the global `finished`, so that record must be cleared before
// each call that is judged by it. A refusal gives -1 after one on_finish call; a success gives 0
// or more and leaves on_finish uncalled. This empty handler is there because settings without
// on_request are refused.
void on_request(http_s *) {}

// `seen` is kept for comparing addresses and is not followed after the callback. What is needed
// from the settings, udata, is copied out during the call.
struct FinishRecord {
  int calls = 0;
  http_settings_s *seen = nullptr;
  void *udata = nullptr;
};
FinishRecord finished;

void on_finish(http_settings_s *settings) {
  ++finished.calls;
  finished.seen = settings;
  finished.udata = settings->udata;
}

http_settings_s settings_with_finish() {
  http_settings_s settings{};
  settings.on_request = on_request;
  settings.on_finish = on_finish;
  // Static, so its address outlives this function and gives udata a value that is neither null nor
  // shared with anything else.
  static int marker;
  settings.udata = &marker;
  return settings;
}

struct Failure {
  const char *name;
  std::string port;
  const char *address;
  bool without_on_request;
  bool with_tls;
};

TEST(Listen, RefusedSettingsFailAfterOnFinish) {
  // Each row spoils one thing. 65536 is one above the highest port, and port "0" selects a unix
  // socket, so it needs a path in the address.
  const Failure cases[] = {
      {"no on_request", "0", "/tmp/never-bound.sock", true, false},
      {"port not a number", "80a", nullptr, false, false},
      {"empty port", "", nullptr, false, false},
      {"port out of range", "65536", nullptr, false, false},
      {"unix socket without a path", "0", nullptr, false, false},
      {"tls context", std::to_string(testkit::free_port()), nullptr, false, true},
  };
  for (const Failure &c : cases) {
    // Cleared per row, or the call count would add up over the table.
    finished = {};
    http_settings_s settings = settings_with_finish();
    if (c.without_on_request) settings.on_request = nullptr;
    static int tls_context;
    if (c.with_tls) settings.tls = &tls_context;
    EXPECT_EQ(http_listen(c.port.c_str(), c.address, settings), -1) << c.name;
    EXPECT_EQ(finished.calls, 1) << c.name;
    EXPECT_NE(finished.seen, &settings) << c.name; // the engine's copy, not the caller's
    EXPECT_EQ(finished.udata, settings.udata) << c.name;
  }
  struct stat st{};
  // The first row named this path. A file here would mean that the socket was bound before the
  // missing handler was noticed.
  EXPECT_NE(::stat("/tmp/never-bound.sock", &st), 0);
}

TEST(Listen, TakenPortFailsAfterOnFinish) {
  const std::uint16_t port = testkit::free_port();
  // Takes the port with a listening socket, so the engine's own bind to the same address has to
  // fail.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  finished = {};
  EXPECT_EQ(http_listen(std::to_string(port).c_str(), "127.0.0.1", settings_with_finish()), -1);
  EXPECT_EQ(finished.calls, 1);
  ::close(holder);
}

TEST(Listen, SucceedsOnTcpAndUnixSockets) {
  finished = {};
  const std::uint16_t port = testkit::free_port();
  EXPECT_GE(http_listen(std::to_string(port).c_str(), nullptr, settings_with_finish()), 0);
  // fio_start is not called in this test, so the port must answer from the listening socket alone.
  EXPECT_TRUE(testkit::wait_for_port(port, std::chrono::milliseconds(500)));

  testkit::ScratchDir dir;
  const std::string path = dir.path() + "/engine.sock";
  EXPECT_GE(http_listen("0", path.c_str(), settings_with_finish()), 0);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(finished.calls, 0); // on_finish waits for the listener to close
}

} // namespace
