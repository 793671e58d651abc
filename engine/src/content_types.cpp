/*
 * Finds a file's media type by cutting the extension from its name and searching the sorted table
 * for it by halves. Names without a usable extension and extensions without a row both end at
 * default_content_type, so callers get a type in every case.
 */
#include "content_types.hpp"

#include <algorithm>

namespace engine {
namespace {

constexpr ContentTypeEntry table[] = {
#include "content_types_table.inc"
};

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Orders a table extension (lower case) before, after or equal to a name's, without case.
int compare_extension(std::string_view entry, std::string_view wanted) noexcept {
  const std::size_t common = std::min(entry.size(), wanted.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char a = entry[i];
    const char b = lower(wanted[i]);
    if (a != b) return static_cast<unsigned char>(a) < static_cast<unsigned char>(b) ? -1 : 1;
  }
  // When one is a prefix of the other, the shorter sorts first: "htm" comes before "html".
  return entry.size() == wanted.size() ? 0 : entry.size() < wanted.size() ? -1 : 1;
}

} // namespace

std::span<const ContentTypeEntry> content_type_table() noexcept { return table; }

std::string_view content_type_for_extension(std::string_view extension) noexcept {
  if (extension.empty()) return default_content_type;
  const auto found = std::lower_bound(
      std::begin(table), std::end(table), extension,
      [](const ContentTypeEntry &entry, std::string_view wanted) {
        // The search relies on the rows being sorted in just this order, by unsigned bytes. Only
        // the wanted side is folded, so a row with a capital letter would not be found.
        return compare_extension(entry.extension, wanted) < 0;
      });
  if (found != std::end(table) && compare_extension(found->extension, extension) == 0)
    return found->type;
  return default_content_type;
}

std::string_view content_type_for_name(std::string_view name) noexcept {
  const auto slash = name.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = segment.rfind('.');
  // "a/.profile" leaves the segment ".profile" with its dot at 0 and gets the default, while
  // "x.tar.gz" looks up "gz".
  if (dot == std::string_view::npos || dot == 0) return default_content_type;
  return content_type_for_extension(segment.substr(dot + 1));
}

} // namespace engine
