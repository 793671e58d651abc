/*
 * Decides whether a client takes gzip by cutting the header value at commas into elements, each
 * element at semicolons into coding and parameters, and each parameter at "=".
 */
#include "accept_encoding.hpp"

#include "header_text.hpp"

namespace engine {
namespace {

// Splits off the text before the first `separator` (or all of it).
std::string_view take_until(std::string_view &text, char separator) noexcept {
  const auto at = text.find(separator);
  const std::string_view head = text.substr(0, at);
  // Drops the separator too: "gzip;q=0" cut at ";" returns "gzip" and leaves "q=0".
  text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
  return head;
}

} // namespace

bool weight_is_zero(std::string_view weight) noexcept {
  // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
  if (weight.empty() || weight.size() > 5) return true;
  if (weight.size() > 1 && weight[1] != '.') return true;
  bool any_nonzero = false;
  for (std::size_t i = 0; i < weight.size(); ++i) {
    if (i == 1) continue;
    if (weight[i] < '0' || weight[i] > '9') return true;
    any_nonzero = any_nonzero || weight[i] != '0';
  }
  // "0.001" has a nonzero digit and is not zero; "2" is out of range and counts as zero.
  return weight[0] > '1' || !any_nonzero;
}

bool accepts_gzip(std::string_view header_value) noexcept {
  std::string_view list = header_value;
  while (!list.empty()) {
    std::string_view element = take_until(list, ',');
    const std::string_view coding = trim_whitespace(take_until(element, ';'));
    if (!equal_ignoring_case(coding, "gzip")) continue;
    while (!element.empty()) {
      std::string_view parameter = take_until(element, ';');
      const std::string_view name = trim_whitespace(take_until(parameter, '='));
      // take_until has left just the value in parameter. Parameters with other names are passed
      // over.
      if (equal_ignoring_case(name, "q")) return !weight_is_zero(trim_whitespace(parameter));
    }
    return true;
  }
  return false;
}

} // namespace engine
