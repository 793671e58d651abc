// Listening and the callbacks before any listener is published.
#include <kalto/kalto.hpp>

#include <testkit/http_client.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Nothing in this program resets these two counters, so tests that run in one process share them.
// An expectation of zero holds only while no earlier test lets a callback through.
int on_request_calls = 0;
void countRequest(kalto::Request) { ++on_request_calls; }
void onUpgrade(kalto::Request, std::string_view) { ++on_request_calls; }
int on_finish_calls = 0;
void countFinish(http_settings_s *) { ++on_finish_calls; }

// Listens on a loopback port so that the listener under test cannot.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  TakenPort() {
    // Zeroing the address leaves its port at 0, which makes bind pick a free port. No fixed number
    // is needed, and getsockname then tells which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd, 1);
    // On entry the length must hold the size of the buffer, as getsockname reads it before
    // overwriting it.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

TEST(Listen, ATakenPortGivesListenErrorAfterTheWait) {
  // Must stay in scope until listen() returns, since its destructor closes the socket that holds
  // the port.
  TakenPort taken;
  auto listener = kalto::HttpListener::init({.port = taken.port,
                                             .interface = "127.0.0.1",
                                             .on_request = countRequest,
                                             .on_finish = countFinish});
  auto began = std::chrono::steady_clock::now();
  auto result = listener.listen();
  auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), runtime::Error::ListenError);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(waited, 500ms);
  EXPECT_EQ(kalto::HttpListener::the_one_and_only_listener, nullptr);
  EXPECT_EQ(on_finish_calls, 0) << "a listener that never listened does not reach on_finish";
}

TEST(Listen, PortZeroWithoutAnInterfaceFails) {
  auto listener = kalto::HttpListener::init({.port = 0, .on_request = countRequest});
  auto result = listener.listen();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), runtime::Error::ListenError);
  EXPECT_EQ(kalto::HttpListener::the_one_and_only_listener, nullptr);
}

TEST(Listen, SuccessPublishesTheListener) {
  auto listener = kalto::HttpListener::init(
      {.port = testkit::free_port(), .interface = "127.0.0.1", .on_request = countRequest});
  ASSERT_TRUE(listener.listen());
  EXPECT_EQ(kalto::HttpListener::the_one_and_only_listener, &listener);
  // The slot holds the address of a local, so it is cleared before that local dies. The callback
  // test below also asserts that it starts out null.
  kalto::HttpListener::the_one_and_only_listener = nullptr;
}

TEST(Callbacks, DoNothingWhileNoListenerIsPublished) {
  ASSERT_EQ(kalto::HttpListener::the_one_and_only_listener, nullptr);
  http_s request{};
  request.status = 200;
  char target[] = "websocket";
  kalto::theOneAndOnlyRequestCallBack(&request);
  // The length is passed apart from the text: 9 is "websocket" without its terminating NUL.
  kalto::theOneAndOnlyUpgradeCallBack(&request, target, 9);
  kalto::theOneAndOnlyResponseCallBack(&request);
  kalto::theOneAndOnlyFinishCallBack(nullptr);
  EXPECT_EQ(on_request_calls, 0);
  EXPECT_EQ(request.status, 200u);
}

TEST(CallbacksDeathTest, UpgradeWithoutTargetIsFatal) {
  kalto::HttpListener listener = kalto::HttpListener::init(
      {.on_request = countRequest, .on_upgrade = onUpgrade});
  // With the slot empty the callback would return without doing anything, as the test above shows,
  // and never get to the missing target.
  kalto::HttpListener::the_one_and_only_listener = &listener;
  http_s request{};
  EXPECT_DEATH(kalto::theOneAndOnlyUpgradeCallBack(&request, nullptr, 0),
               "panic: attempt to use null value");
  // EXPECT_DEATH runs its statement in a child process, so this process carries on with the slot
  // still set and has to clear it.
  kalto::HttpListener::the_one_and_only_listener = nullptr;
}

TEST(ListenDeathTest, InitRequiresOnRequest) {
  EXPECT_DEATH(kalto::HttpListener::init({.port = 4000}), "panic: reached unreachable code");
}

} // namespace
