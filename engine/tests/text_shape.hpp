// Texts with parts that change from run to run (dates, durations), matched against a pattern.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine_test {

/// Matches `text` against `pattern`, in which "<date>" stands for an IMF-fixdate and "<digit>"
/// for one digit. Gives the dates found, in order, or no value.
inline std::optional<std::vector<std::string>> match(std::string_view text, std::string_view pattern) {
  constexpr std::string_view date_shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  auto fits = [](char c, char shape) {
    if (shape == 'A') return c >= 'A' && c <= 'Z';
    if (shape == 'a') return c >= 'a' && c <= 'z';
    if (shape == '0') return c >= '0' && c <= '9';
    return c == shape;
  };
  std::vector<std::string> dates;
  while (!pattern.empty()) {
    if (pattern.starts_with("<date>")) {
      if (text.size() < date_shape.size()) return std::nullopt;
      for (std::size_t i = 0; i < date_shape.size(); ++i)
        if (!fits(text[i], date_shape[i])) return std::nullopt;
      dates.emplace_back(text.substr(0, date_shape.size()));
      text.remove_prefix(date_shape.size());
      pattern.remove_prefix(6);
    } else if (pattern.starts_with("<digit>")) {
      if (text.empty() || !fits(text[0], '0')) return std::nullopt;
      text.remove_prefix(1);
      pattern.remove_prefix(7);
    } else {
      if (text.empty() || text[0] != pattern[0]) return std::nullopt;
      text.remove_prefix(1);
      pattern.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return dates;
}

} // namespace engine_test
