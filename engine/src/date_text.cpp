/*
 * Keeps one formatted date per thread and formats it again only when the coarse wall clock shows a
 * different second.
 */
#include "date_text.hpp"

#include "imf_date.hpp"

#include <ctime>

namespace engine {

std::string_view current_date_text() noexcept {
  thread_local std::int64_t cached_second = -1;
  thread_local ImfFixdate cached;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cached_second) {
    cached_second = now.tv_sec;
    cached = format_imf_fixdate(now.tv_sec);
  }
  return cached.view();
}

} // namespace engine
