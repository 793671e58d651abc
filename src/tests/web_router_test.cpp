// The page handlers where the wire cannot show the fault: an allocator without memory.
#include "web_router.hpp"

#include <gtest/gtest.h>

#include <memory_resource>

namespace {

TEST(WebRouter, HomeWithoutMemoryLogsAndAnswersNothing) {
  server::WebRouter pages = server::WebRouter::init(std::pmr::null_memory_resource());
  kalto::request::UserContext user_context;
  kalto::Request request;
  request.path = "/home";
  request._user_context = &user_context;
  request._is_finished = &request._is_finished_request_global;
  // No engine request: reaching the send would crash, so returning proves nothing was sent.
  request.h = nullptr;

  testing::internal::CaptureStderr();
  pages.home(request);
  std::string written = testing::internal::GetCapturedStderr();

  EXPECT_EQ(written, "warning: home\n");
  EXPECT_FALSE(request._is_finished_request_global);
}

} // namespace
