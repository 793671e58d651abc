// The layer over the real engine, in this process: the request callback, the record's
// texts, the answers, and the router's own fallback, checked on the wire.
#include <kalto/kalto.hpp>
#include <kalto/router.hpp>

#include <testkit/http_client.hpp>
#include <testkit/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using kalto::Request;
using namespace std::chrono_literals;

// What the handlers saw, keyed by name; they run on the engine's threads.
class Outcomes {
public:
  // Overwrites an earlier value under the same key and wakes all waiters, since each may be
  // waiting for a different key.
  void put(const std::string &key, std::string value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    changed_.notify_all();
  }
  // Handlers often record their outcome after sending the answer, so a test may hold the response
  // before the value exists. Waiting closes that gap, and after five seconds the placeholder turns
  // a missing value into a failed comparison instead of a hang.
  std::string wait(const std::string &key) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping too, so a value stored before the call is found at
    // once.
    changed_.wait_for(lock, 5s, [&] { return values_.contains(key); });
    auto found = values_.find(key);
    return found == values_.end() ? "<never set>" : found->second;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> values_;
};

Outcomes outcomes;
std::string fixture_dir; // holds "page.txt" and "folder/index.html"

std::string describe(const kalto::request::Result<> &r) {
  return r ? "ok" : std::string(runtime::error_name(r.error()));
}
std::string text(const std::optional<std::string_view> &t) {
  if (!t) return "<none>";
  std::string out = "[";
  out.append(*t).append("]");
  return out;
}

struct Pages {
  // Records the texts and sends no answer, so the engine finishes the request itself with status
  // 200 and an empty body.
  void fields(Request r) {
    outcomes.put("fields", text(r.method) + " " + text(r.path) + " " + text(r.query) + " " +
                               text(r.body));
  }
  void twice(Request r) {
    // The copy shares the handle and the finished flag with r, so answers through it must be
    // refused once r has answered.
    Request copy = r;
    auto first = r.sendBody("first");
    auto second = copy.sendBody("second");
    auto file = copy.sendFile(fixture_dir + "/page.txt");
    // The flag is read through r, though the refused calls went through the copy.
    outcomes.put("twice", describe(first) + " " + describe(second) + " " + describe(file) +
                              " flag=" + std::to_string(*r._is_finished));
  }
  void empty(Request r) {
    auto sent = r.sendBody("");
    outcomes.put("/empty", describe(sent) + " flag=" + std::to_string(*r._is_finished));
  }
  // An empty view without a pointer, as std::string_view{} is.
  void emptyView(Request r) {
    auto sent = r.sendBody(std::string_view{});
    outcomes.put("/empty-view", describe(sent) + " flag=" + std::to_string(*r._is_finished));
  }
  void statusBody(Request r) {
    r.setStatus(kalto::http::StatusCode::not_found);
    (void)r.sendBody("gone");
  }
  void statusFile(Request r) {
    // Uses a status other than the default 200, so the test can tell that it was kept when a file
    // is sent.
    r.setStatus(kalto::http::StatusCode::not_found);
    outcomes.put("status-file", describe(r.sendFile(fixture_dir + "/page.txt")));
  }
  void file(Request r) {
    auto sent = r.sendFile(fixture_dir + "/page.txt");
    // The method is part of the key, so the GET and the POST in one test do not overwrite each
    // other's outcome.
    outcomes.put("file " + std::string(r.method.value_or("")),
                 describe(sent) + " flag=" + std::to_string(*r._is_finished));
  }
  void missing(Request r) {
    auto sent = r.sendFile(fixture_dir + "/nothing-here");
    // Reads the flag after a refused file: markAsFinished runs only on success, so it is still 0.
    outcomes.put("missing", describe(sent) + " flag=" + std::to_string(*r._is_finished));
  }
  void folder(Request r) {
    // The first call fails and leaves the request open, which is what lets the second one answer
    // it.
    auto bare = r.sendFile(fixture_dir + "/folder");
    auto slash = r.sendFile(fixture_dir + "/folder/");
    outcomes.put("folder", describe(bare) + " " + describe(slash));
  }
};

Pages pages;
// Global, like the listener, because the engine reaches both through static pointers for as long
// as it runs.
kalto::router routes = kalto::router::init(std::pmr::new_delete_resource(), {});
kalto::HttpListener listener;
std::uint16_t port = 0;

// Starts one engine for the whole test program, as the layer's callbacks serve a single listener
// per process.
class EngineEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    fixture_dir = scratch_.path();
    scratch_.write("page.txt", "the page\n");
    scratch_.write("folder/index.html", "<p>index</p>");

    // The paths are string literals, so the borrowed keys outlive the router. All registrations
    // happen before the engine's threads start reading the table.
    for (auto result : {routes.handle_func<&Pages::fields>("/fields", &pages),
                        routes.handle_func<&Pages::twice>("/twice", &pages),
                        routes.handle_func<&Pages::empty>("/empty", &pages),
                        routes.handle_func<&Pages::emptyView>("/empty-view", &pages),
                        routes.handle_func<&Pages::statusBody>("/status-body", &pages),
                        routes.handle_func<&Pages::statusFile>("/status-file", &pages),
                        routes.handle_func<&Pages::file>("/file", &pages),
                        routes.handle_func<&Pages::missing>("/missing", &pages),
                        routes.handle_func<&Pages::folder>("/folder", &pages)})
      ASSERT_TRUE(result);

    port = testkit::free_port();
    // Assigned to the global before listen is called, so the address that listen publishes is the
    // lasting one and not that of init's temporary result.
    listener = kalto::HttpListener::init({.port = port,
                                          .interface = "127.0.0.1",
                                          .on_request = routes.on_request_handler()});
    ASSERT_TRUE(listener.listen());
    ASSERT_EQ(kalto::HttpListener::the_one_and_only_listener, &listener);
    // start blocks until the engine stops, so it gets its own thread and the tests run on this
    // one.
    engine_ = std::thread([] { kalto::start({.threads = 2, .workers = 1}); });
    // Tests begin only once the port accepts connections; otherwise the first request could race
    // the engine's start.
    ASSERT_TRUE(testkit::wait_for_port(port));
  }
  void TearDown() override {
    // The order matters: stop the loop, join its thread, and only then release the route table
    // that the handlers' threads read.
    fio_stop();
    engine_.join();
    routes.deinit();
  }

private:
  testkit::ScratchDir scratch_;
  std::thread engine_;
};

// Registration has to happen before the tests run, so it is done by initializing a global.
// GoogleTest takes ownership of the environment.
const auto *environment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

class Layer : public ::testing::Test {
protected:
  // Without this, wait could return an earlier test's value at once: both tests of "/fields" use
  // the same key.
  void SetUp() override { outcomes.clear(); }
};

TEST_F(Layer, TextsAreAbsentWhenTheRequestHasNone) {
  ASSERT_TRUE(testkit::get(port, "/fields"));
  // No question mark and no body give absent texts, not empty ones.
  EXPECT_EQ(outcomes.wait("fields"), "[GET] [/fields] <none> <none>");
}

TEST_F(Layer, TextsAreBorrowedAsSent) {
  auto r = testkit::round_trip(
      port, "POST /fields?a=1&b=%20 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
  ASSERT_TRUE(r);
  // The query comes without its question mark and with %20 left undecoded; the body is the three
  // bytes that Content-Length announces.
  EXPECT_EQ(outcomes.wait("fields"), "[POST] [/fields] [a=1&b=%20] [xyz]");
}

TEST_F(Layer, OnlyTheFirstAnswerGoesOut) {
  testkit::Connection c(port);
  // Both requests go out together on one connection, so any bytes left over from the refused
  // answers would be read in place of the second response.
  ASSERT_TRUE(c.send("GET /twice HTTP/1.1\r\nHost: x\r\n\r\nGET /fields HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "first");
  auto next = c.read_response();
  ASSERT_TRUE(next) << "the refused answers leave nothing on the wire";
  EXPECT_EQ(next->status, 200);
  // "/fields" never answers, so an empty body is its own response; "second" here would mean that a
  // refused answer had leaked out.
  EXPECT_EQ(next->body, "");
  // The first call succeeds, the two through the copy are refused with their own errors, and the
  // flag stays set.
  EXPECT_EQ(outcomes.wait("twice"), "ok HttpSendBody SendFile flag=1");
}

TEST_F(Layer, AnEmptyBodyIsAnAnswerWithOrWithoutAPointer) {
  for (const char *path : {"/empty", "/empty-view"}) {
    SCOPED_TRACE(path);
    // Kept alive, so the next request shows the answer was finished, not left open.
    testkit::Connection c(port);
    // The follow-up asks for an unknown route because its 404 cannot be mistaken for a second
    // empty 200.
    ASSERT_TRUE(c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\nGET /no-such-route HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // An explicit zero length tells the client that the body is complete while the connection
    // stays open.
    EXPECT_EQ(r->header("content-length"), "0");
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(outcomes.wait(path), "ok flag=1");
    auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
  }
}

TEST_F(Layer, TheStatusSetBeforeAnAnswerIsItsStatus) {
  auto body = testkit::get(port, "/status-body");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 404);
  EXPECT_EQ(body->body, "gone");
  EXPECT_EQ(body->header("content-type"), std::nullopt) << "the layer adds no header";

  auto file = testkit::get(port, "/status-file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 404);
  EXPECT_EQ(file->body, "the page\n");
  EXPECT_EQ(outcomes.wait("status-file"), "ok");
}

TEST_F(Layer, AFileAnswerCountsForEveryMethod) {
  auto get = testkit::get(port, "/file");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "the page\n");
  EXPECT_EQ(outcomes.wait("file GET"), "ok flag=1");

  auto post = testkit::round_trip(port, "POST /file HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(post);
  // The engine refuses a POST for a file with 403 but still reports success to sendFile, so the
  // layer counts the request as answered and sets the flag.
  EXPECT_EQ(post->status, 403);
  EXPECT_EQ(outcomes.wait("file POST"), "ok flag=1");
}

TEST_F(Layer, AMissingFileSendsNothingAndTheEngineFinishes) {
  auto r = testkit::get(port, "/missing");
  ASSERT_TRUE(r);
  // The handler sent nothing, so this is the engine's own finish with the default status; a
  // missing file does not become a 404 by itself.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(outcomes.wait("missing"), "SendFile flag=0");
}

TEST_F(Layer, AFolderNeedsItsTrailingSlash) {
  auto r = testkit::get(port, "/folder");
  ASSERT_TRUE(r);
  // The index file is served for the path with the slash, after the bare folder name was refused
  // with SendFile.
  EXPECT_EQ(r->body, "<p>index</p>");
  EXPECT_EQ(outcomes.wait("folder"), "SendFile ok");
}

TEST_F(Layer, TheRoutersOwnFallbackAnswers404) {
  // The router was made with empty options, so no not-found handler is set and serve writes this
  // answer itself.
  auto r = testkit::get(port, "/no-such-route");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 Not Found");
}

} // namespace
