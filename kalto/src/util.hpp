// Conversions between the engine's objects and byte text.
#pragma once

#include <fio.h>

#include <optional>
#include <string_view>

namespace kalto::util {

/// The text's first byte as the character pointer the engine's functions take.
/// No copy and no terminator: the length travels beside it.
const char *toCharPtr(std::string_view s) noexcept;

/// The object's text, borrowed from the engine: valid while the callback that asked for it
/// runs. No text for object 0 (where the engine itself would say "null") and for an object
/// whose view has no data.
std::optional<std::string_view> fio2str(FIOBJ o) noexcept;

} // namespace kalto::util
