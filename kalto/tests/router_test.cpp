// Routing by exact path, without the engine: the handlers here never answer.
#include <kalto/router.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using kalto::Request;
using kalto::router;

// Handlers to bind, with a log of their calls. The handler home also keeps the instance it ran on
// and the address of the finished flag it was given, so that a test can compare both with its own
// objects.
struct Recorder {
  std::vector<std::string> calls;
  const Recorder *seen_instance = nullptr;
  // Points into the request being served, so it is valid only while that request's fixture lives.
  bool *seen_flag = nullptr;

  void home(Request r) {
    calls.push_back("home");
    seen_instance = this;
    seen_flag = r._is_finished;
    // The request arrives by value, yet the mark reaches the caller's record because it is written
    // through the shared _is_finished pointer.
    r.markAsFinished(true);
  }
  void root(Request) { calls.push_back("root"); }
};

std::vector<std::string> not_found_calls;
void recordNotFound(Request r) { not_found_calls.push_back(std::string(r.path.value_or("<none>"))); }

// A record shaped like the one the engine callback builds.
struct RequestFixture {
  Request record;
  kalto::request::UserContext user_context;
  explicit RequestFixture(std::optional<std::string_view> path, std::string_view method = "GET",
                          std::optional<std::string_view> query = std::nullopt) {
    record.path = path;
    record.method = method;
    record.query = query;
    // This pointer and the next lead into the fixture itself, so the fixture must outlive every
    // copy of its record.
    record._user_context = &user_context;
    record._is_finished = &record._is_finished_request_global;
  }
};

class RouterTest : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so the router and the recorder start out
  // fresh; the global log does not and is cleared here.
  void SetUp() override { not_found_calls.clear(); }
  router r = router::init(std::pmr::new_delete_resource(), {.not_found = recordNotFound});
  Recorder pages;
};

TEST_F(RouterTest, MatchesExactPathOnly) {
  ASSERT_TRUE(r.handle_func<&Recorder::home>("/home", &pages));
  // Each false row is a near miss that some normalisation would turn into a match: case folding,
  // trimming a slash, cutting off a query, or percent-decoding, as "%68" is "h".
  struct Case {
    std::optional<std::string_view> path;
    bool routed;
  } cases[] = {
      {"/home", true},  {"/Home", false}, {"/HOME", false}, {"/home/", false},
      {"home", false},  {"/home?x", false}, {"/hom", false}, {"", false},
      {"/%68ome", false},
  };
  for (const auto &c : cases) {
    // Both logs are emptied for each case, so the sizes below count this request alone: one
    // handler or the other runs, never both.
    pages.calls.clear();
    not_found_calls.clear();
    RequestFixture f(c.path);
    r.serve(f.record);
    EXPECT_EQ(pages.calls.size(), c.routed ? 1u : 0u) << *c.path;
    EXPECT_EQ(not_found_calls.size(), c.routed ? 0u : 1u) << *c.path;
  }
}

TEST_F(RouterTest, MethodAndQueryTakeNoPart) {
  ASSERT_TRUE(r.handle_func<&Recorder::home>("/home", &pages));
  // "BREW" is no standard method, which shows that the router does not check the method against a
  // list either.
  for (std::string_view method : {"GET", "POST", "DELETE", "HEAD", "PUT", "BREW"}) {
    RequestFixture f("/home", method, "a=1&b=2");
    r.serve(f.record);
  }
  EXPECT_EQ(pages.calls.size(), 6u);
  EXPECT_TRUE(not_found_calls.empty());
}

TEST_F(RouterTest, AbsentPathIsRoutedAsRoot) {
  ASSERT_TRUE(r.handle_func<&Recorder::root>("/", &pages));
  RequestFixture absent(std::nullopt);
  r.serve(absent.record);
  EXPECT_EQ(pages.calls, std::vector<std::string>{"root"});

  // An optional holding an empty view still has a value, so it does not get the fallback to "/"
  // that nullopt gets.
  RequestFixture empty(std::string_view(""));
  r.serve(empty.record);
  // The one call is still that of the absent path above.
  EXPECT_EQ(pages.calls.size(), 1u) << "a present but empty path never matches";
  EXPECT_EQ(not_found_calls.size(), 1u);
}

TEST_F(RouterTest, BoundHandlerGetsItsInstanceAndACopySharingTheFlag) {
  ASSERT_TRUE(r.handle_func<&Recorder::home>("/home", &pages));
  RequestFixture f("/home");
  r.serve(f.record);
  EXPECT_EQ(pages.seen_instance, &pages);
  // Comparing addresses shows that the handler's copy points at the original's flag and not at one
  // of its own.
  EXPECT_EQ(pages.seen_flag, &f.record._is_finished_request_global);
  EXPECT_TRUE(f.record._is_finished_request_global) << "marking the copy marks the request";
}

TEST_F(RouterTest, MarkingACopyLeavesTheCopysOwnSnapshot) {
  RequestFixture f("/x");
  // Copying duplicates both the flag and the pointer to it, but the copied pointer still leads to
  // the flag in f.record. Marking the copy therefore sets that one to true and leaves the copy's
  // own at false.
  Request copy = f.record;
  copy.markAsFinished(true);
  EXPECT_TRUE(f.record._is_finished_request_global);
  EXPECT_FALSE(copy._is_finished_request_global);
}

TEST_F(RouterTest, RegistrationErrors) {
  // A second instance with another handler, so that a duplicate registration that replaced the
  // first entry would show up in other.calls.
  Recorder other;
  ASSERT_TRUE(r.handle_func<&Recorder::home>("/home", &pages));

  auto duplicate = r.handle_func<&Recorder::root>("/home", &other);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), runtime::Error::AlreadyExists);

  auto empty = r.handle_func<&Recorder::root>("", &other);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), runtime::Error::EmptyPath);
  // Neither failed call left an entry behind; the one route is the first "/home".
  EXPECT_EQ(r.routes.size(), 1u);

  RequestFixture f("/home");
  r.serve(f.record);
  EXPECT_EQ(pages.calls, std::vector<std::string>{"home"}) << "the first entry stays";
  EXPECT_TRUE(other.calls.empty());
}

TEST(Router, OutOfMemoryLeavesTheTableUsable) {
  // This resource throws std::bad_alloc on every allocation, so the first insertion already fails,
  // and the test expects that as an error value and not as an exception.
  router r = router::init(std::pmr::null_memory_resource(), {});
  Recorder pages;
  auto result = r.handle_func<&Recorder::home>("/home", &pages);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), runtime::Error::OutOfMemory);
  EXPECT_TRUE(r.routes.empty());
  r.deinit();
}

TEST(Router, KeysAreBorrowedNotCopied) {
  router r = router::init(std::pmr::new_delete_resource(), {});
  Recorder pages;
  // Static storage keeps the characters alive longer than the router, which a borrowed key
  // requires.
  static constexpr std::string_view path = "/home";
  ASSERT_TRUE(r.handle_func<&Recorder::home>(path, &pages));
  // Compares the pointers and not the text, since a copied key would have equal text at another
  // address.
  EXPECT_EQ(r.routes.begin()->first.data(), path.data());
}

// The owner comes first and the request second, the shape handle_func accepts for a free function
// in the last tests below.
void freeHandler(Recorder *owner, Request) { owner->calls.push_back("free"); }

int unbound_calls = 0;
void unboundHandler(Request) { ++unbound_calls; }

TEST(Router, ServesUnboundEntries) {
  router r = router::init(std::pmr::new_delete_resource(), {});
  // The entry goes straight into the table, because the handle_func calls in these tests all bind
  // an instance and this one has none.
  r.routes.emplace("/plain", router::Callback{.tag = router::CallbackTag::unbound, .unbound = unboundHandler});
  RequestFixture f("/plain");
  r.serve(f.record);
  EXPECT_EQ(unbound_calls, 1);
}

TEST(RouterDeathTest, ABoundEntryWithoutInstanceIsFatal) {
  router r = router::init(std::pmr::new_delete_resource(), {});
  // Registration accepts the null instance; the panic comes only when a request is served.
  ASSERT_TRUE(r.handle_func<&Recorder::home>("/home", static_cast<Recorder *>(nullptr)));
  RequestFixture f("/home");
  EXPECT_DEATH(r.serve(f.record), "panic: cast causes pointer to be null");
}

// The send operations' own set, apart from the start-up errors.
TEST(RequestErrors, AreTheSevenSendNamesInOrder) {
  using kalto::request::Error;
  static_assert(!std::is_same_v<Error, runtime::Error>);
  const std::string_view names[] = {"HttpSendBody",   "HttpSetContentType", "HttpSetHeader", "HttpParseBody",
                                    "HttpIterParams", "SetCookie",          "SendFile"};
  // The argument's value does not matter here, as its type alone selects the overload. The sizes
  // must agree before the loop compares name by name.
  ASSERT_EQ(error_names(Error{}).size(), std::size(names));
  // Casting the index works only while the enumerators count up from 0 in this order: 0 is
  // "HttpSendBody" and 6 is "SendFile".
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(runtime::error_name(static_cast<Error>(i)), names[i]);
}

// No valid view has a null pointer and a length, but one made from a C pointer and a size can.
// (An empty view without a pointer is an empty body: see the layer test.)
TEST(RequestDeathTest, ABodyWithANullPointerAndALengthIsFatal) {
  RequestFixture f("/home");
  const char *nowhere = nullptr;
  EXPECT_DEATH((void)f.record.sendBody(std::string_view(nowhere, 3)), "panic: cast causes pointer to be null");
}

TEST(Router, AcceptsFreeFunctionsOfTheOwner) {
  router r = router::init(std::pmr::new_delete_resource(), {});
  Recorder pages;
  ASSERT_TRUE(r.handle_func<&freeHandler>("/free", &pages));
  RequestFixture f("/free");
  r.serve(f.record);
  EXPECT_EQ(pages.calls, std::vector<std::string>{"free"});
}

TEST(Router, TheLastPublishedRouterServes) {
  Recorder first_pages, second_pages;
  router first = router::init(std::pmr::new_delete_resource(), {});
  router second = router::init(std::pmr::new_delete_resource(), {});
  ASSERT_TRUE(first.handle_func<&Recorder::home>("/home", &first_pages));
  ASSERT_TRUE(second.handle_func<&Recorder::home>("/home", &second_pages));

  auto entry = first.on_request_handler();
  EXPECT_EQ(router::_instance, &first);
  // Both routers hand out the same entry function, so what the call changes is the published
  // instance.
  EXPECT_EQ(second.on_request_handler(), entry);
  EXPECT_EQ(router::_instance, &second);

  RequestFixture f("/home");
  // Although this entry was obtained from the first router, the request goes to the second,
  // because the instance is looked up when the entry is called.
  entry(f.record);
  EXPECT_TRUE(first_pages.calls.empty());
  EXPECT_EQ(second_pages.calls.size(), 1u);
}

// Counts the bytes it has handed out and not had back.
class CountingResource : public std::pmr::memory_resource {
public:
  std::size_t outstanding = 0;

private:
  void *do_allocate(std::size_t bytes, std::size_t align) override {
    outstanding += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void *p, std::size_t bytes, std::size_t align) override {
    // The count returns to zero only if each block comes back with the size it was allocated with,
    // as memory_resource requires.
    outstanding -= bytes;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  // Equal only to itself, so that no container may return a block through another resource and
  // upset the count.
  bool do_is_equal(const memory_resource &other) const noexcept override { return this == &other; }
};

TEST(Router, DeinitReturnsTheTableButKeepsThePublishedSlot) {
  CountingResource counting;
  router r = router::init(&counting, {});
  EXPECT_EQ(counting.outstanding, 0u) << "init allocates nothing";
  Recorder pages;
  ASSERT_TRUE(r.handle_func<&Recorder::home>("/home", &pages));
  ASSERT_TRUE(r.handle_func<&Recorder::root>("/", &pages));
  EXPECT_GT(counting.outstanding, 0u);
  // Called only to publish this router, so that the check after deinit can show that the slot is
  // left alone.
  r.on_request_handler();
  r.deinit();
  EXPECT_EQ(counting.outstanding, 0u);
  EXPECT_EQ(router::_instance, &r);
  // Since deinit leaves the slot set, the test clears it before r goes out of scope.
  router::_instance = nullptr;
}

} // namespace
