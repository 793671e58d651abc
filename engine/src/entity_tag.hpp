// Entity tags of files and the comparisons of If-Match, If-None-Match and If-Range.
//
// A file's tag is a strong validator made only of its size and modification time, so it
// stays the same across restarts and changes whenever the file is replaced or rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace engine {

/// A quoted entity tag held in place, e.g. "\"1f4-65a3b2c1.1dcd6500\"".
class EntityTag {
public:
  /// The tag of a file of `size` bytes modified at `seconds`.`nanoseconds` after the epoch.
  EntityTag(std::uint64_t size, std::int64_t seconds, std::uint32_t nanoseconds) noexcept;
  /// The tag as it goes out, quotes included.
  std::string_view view() const noexcept { return {text_.data(), size_}; }

private:
  std::array<char, 48> text_{};
  std::size_t size_ = 0;
};

/// Whether an If-None-Match value matches `tag` (quotes included): "*", or a comma-separated
/// list of entity tags of which one equals `tag` by weak comparison ("W/" ignored on both).
/// A list that cannot be read matches nothing.
bool if_none_match_matches(std::string_view header_value, std::string_view tag) noexcept;

/// Whether an If-Match value matches `tag` (quotes included) of an existing file: "*", or a
/// comma-separated list of entity tags of which one equals `tag` by strong comparison (the
/// same opaque text, neither weak). A list that cannot be read matches nothing.
bool if_match_matches(std::string_view header_value, std::string_view tag) noexcept;

/// Whether an If-Range value that is an entity tag matches `tag` by strong comparison:
/// the same opaque text, and neither weak.
bool strong_tag_matches(std::string_view header_value, std::string_view tag) noexcept;

/// Whether an If-Range value is written as an entity tag (else it is a date).
bool looks_like_entity_tag(std::string_view header_value) noexcept;

} // namespace engine
