// The content type of a file from its name's extension.
//
// The table is compiled in: it is generated at build time from the system's media-types
// list, so nothing is read at run time and a look-up allocates nothing.
#pragma once

#include <span>
#include <string_view>

namespace engine {

/// One row of the table.
struct ContentTypeEntry {
  std::string_view extension; // lower case, without the dot
  std::string_view type;
};

/// The type of files with no known extension.
inline constexpr std::string_view default_content_type = "application/octet-stream";

/// The whole table, sorted by extension.
std::span<const ContentTypeEntry> content_type_table() noexcept;

/// The type registered for an extension (without the dot), compared without case;
/// `default_content_type` when there is none.
std::string_view content_type_for_extension(std::string_view extension) noexcept;

/// The type for a file name: the extension is what follows the last "." of the last path
/// segment, unless that dot begins the segment (".profile" has none).
std::string_view content_type_for_name(std::string_view name) noexcept;

} // namespace engine
