// Small readers of header text shared by the engine's header parsers: optional whitespace
// and case-insensitive comparison of ASCII tokens (RFC 9110 section 5.6).
#pragma once

#include <string_view>

namespace engine {

/// OWS: a space or a horizontal tab.
constexpr bool is_optional_whitespace(char c) noexcept { return c == ' ' || c == '\t'; }

/// `text` without optional whitespace at either end.
constexpr std::string_view trim_whitespace(std::string_view text) noexcept {
  while (!text.empty() && is_optional_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_optional_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Equal but for the case of ASCII letters.
constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

} // namespace engine
