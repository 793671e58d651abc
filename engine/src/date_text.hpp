// The date text of answers and log lines: the current time as an IMF-fixdate.
#pragma once

#include <string_view>

namespace engine {

/// The current date text ("Mon, 21 Dec 2026 13:05:09 GMT"), formatted at most once a second
/// per thread. Valid on this thread until the next call.
std::string_view current_date_text() noexcept;

} // namespace engine
