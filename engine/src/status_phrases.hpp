// Reason phrases of the status codes the engine sends as they are.
#pragma once

#include <optional>
#include <string_view>

namespace engine {

/// The reason phrase of a status code the engine knows (the 63 registered codes it
/// sends as set), or no value: such a status goes out as "500 Internal Server Error".
std::optional<std::string_view> status_phrase(unsigned long status) noexcept;

} // namespace engine
