#include "entity_tag.hpp"

#include "header_text.hpp"

#include <optional>

namespace engine {
namespace {

// etagc: "!" and "#" to "~" and obs-text; the double quote is the only printable exclusion.
bool is_tag_character(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u != 0x7f);
}

struct ReadTag {
  bool weak = false;
  std::string_view opaque; // quotes included
};

// Reads one entity-tag at the start of `text` and removes it from `text`.
std::optional<ReadTag> read_tag(std::string_view &text) noexcept {
  ReadTag tag;
  // The prefix is removed even if the rest then fails to read, so callers must not go on with the
  // text after a nullopt.
  if (text.starts_with("W/")) {
    tag.weak = true;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() && text[end] != '"') {
    if (!is_tag_character(text[end])) return std::nullopt;
    ++end;
  }
  if (end == text.size()) return std::nullopt;
  tag.opaque = text.substr(0, end + 1);
  text.remove_prefix(end + 1);
  return tag;
}

std::string_view opaque_of(std::string_view tag) noexcept {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

char hex_digit(unsigned value) noexcept { return "0123456789abcdef"[value & 0xf]; }

} // namespace

EntityTag::EntityTag(std::uint64_t size, std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
  auto put_hex = [this](std::uint64_t value) {
    // Skips leading zero digits but keeps the last one: 0x1f4 stops at shift 8 and writes "1f4",
    // and 0 writes "0".
    int shift = 60;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) text_[size_++] = hex_digit(static_cast<unsigned>(value >> shift));
  };
  // The longest tag has 16 + 16 + 8 digits and 4 other characters, 44 in all, which fits the 48 of
  // text_.
  text_[size_++] = '"';
  put_hex(size);
  text_[size_++] = '-';
  put_hex(static_cast<std::uint64_t>(seconds));
  text_[size_++] = '.';
  put_hex(nanoseconds);
  text_[size_++] = '"';
}

namespace {

// Whether "*" or a list of entity tags (#entity-tag: elements separated by commas, empty
// elements allowed) holds one for which `matches(read)` holds; reading stops at the first
// element that is not a tag.
template <class Matches>
bool tag_list_matches(std::string_view header_value, Matches matches) noexcept {
  std::string_view list = trim_whitespace(header_value);
  if (list == "*") return true;
  while (!list.empty()) {
    if (list.front() == ',' || is_optional_whitespace(list.front())) {
      list.remove_prefix(1);
      continue;
    }
    const auto read = read_tag(list);
    if (!read) return false;
    if (matches(*read)) return true;
    list = trim_whitespace(list);
    if (!list.empty() && list.front() != ',') return false;
  }
  return false;
}

} // namespace

bool if_none_match_matches(std::string_view header_value, std::string_view tag) noexcept {
  const std::string_view wanted = opaque_of(tag);
  return tag_list_matches(header_value, [wanted](const ReadTag &read) { return read.opaque == wanted; });
}

bool if_match_matches(std::string_view header_value, std::string_view tag) noexcept {
  if (tag.starts_with("W/")) return trim_whitespace(header_value) == "*";
  return tag_list_matches(header_value,
                          [tag](const ReadTag &read) { return !read.weak && read.opaque == tag; });
}

bool strong_tag_matches(std::string_view header_value, std::string_view tag) noexcept {
  std::string_view text = trim_whitespace(header_value);
  const auto read = read_tag(text);
  // Text left after the tag means a list or junk, and neither counts as a match here.
  return read && text.empty() && !read->weak && !tag.starts_with("W/") && read->opaque == tag;
}

bool looks_like_entity_tag(std::string_view header_value) noexcept {
  const std::string_view text = trim_whitespace(header_value);
  return text.starts_with('"') || text.starts_with("W/");
}

} // namespace engine
