/*
 * Builds a file name in a fixed buffer from a prefix and a percent-decoded client path.
 * resolve_file_name appends the prefix, decodes the path directly behind it, and only then runs
 * the path check on the decoded bytes, so an escaped dot or slash is judged like a plain one. The
 * FileName methods keep the text NUL-terminated at size_ after each change.
 */
#include "file_name.hpp"

#include <cstring>

namespace engine {
namespace {

constexpr std::size_t longest_name = PATH_MAX - 1;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// The room left is computed by subtraction, so a huge text.size() cannot wrap the comparison as a
// sum could.
bool FileName::append(std::string_view text) noexcept {
  if (text.size() > longest_name - size_) return false;
  std::memcpy(text_.data() + size_, text.data(), text.size());
  size_ += text.size();
  text_[size_] = '\0';
  return true;
}

void FileName::erase(std::size_t position) noexcept {
  if (position >= size_) return;
  // The count includes the terminator: erasing position 1 of "a//b" (size 4) moves the 3 bytes
  // "/b" and NUL.
  std::memmove(text_.data() + position, text_.data() + position + 1, size_ - position);
  --size_;
}

void FileName::truncate(std::size_t size) noexcept {
  if (size < size_) {
    size_ = size;
    text_[size_] = '\0';
  }
}

bool append_percent_decoded(FileName &out, std::string_view encoded) noexcept {
  // Plain bytes are copied in runs, up to the next escape.
  while (!encoded.empty()) {
    const auto percent = encoded.find('%');
    if (!out.append(encoded.substr(0, percent))) return false;
    if (percent == std::string_view::npos) return true;
    // An escape needs three bytes from its "%": "%4" at the end leaves 2 and is refused.
    if (encoded.size() - percent < 3) return false;
    const int high = hex_value(encoded[percent + 1]);
    const int low = hex_value(encoded[percent + 2]);
    if (high < 0 || low < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a "/".
    const char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0' || !out.append({&byte, 1})) return false;
    encoded.remove_prefix(percent + 3);
  }
  return true;
}

bool is_safe_client_path(std::string_view decoded) noexcept {
  if (decoded.find('\0') != std::string_view::npos) return false;
  if (decoded.find("//") != std::string_view::npos) return false;
  std::size_t start = 0;
  // Compares whole segments, so "a/.." is refused while "a/..b" passes. A last segment that is
  // empty is still visited, and start then becomes size + 1, which ends the loop.
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string_view::npos) end = decoded.size();
    if (decoded.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<FileName> resolve_file_name(std::string_view prefix,
                                          std::optional<std::string_view> encoded) noexcept {
  // A NUL would cut the name short at the system call.
  if (prefix.find('\0') != std::string_view::npos) return std::nullopt;
  FileName name;
  if (!name.append(prefix)) return std::nullopt;
  if (encoded) {
    const std::size_t joint = name.size();
    if (!append_percent_decoded(name, *encoded)) return std::nullopt;
    const std::string_view decoded = name.view().substr(joint);
    if (!is_safe_client_path(decoded)) return std::nullopt;
    if (joint > 0 && !decoded.empty()) {
      const bool prefix_slash = prefix.back() == '/';
      const bool path_slash = decoded.front() == '/';
      // Without a "/" between them the name would run on into a neighbour of the folder.
      if (!prefix_slash && !path_slash) return std::nullopt;
      // One "/" dropped where prefix and path meet, whichever way the path spelled it.
      if (prefix_slash && path_slash) name.erase(joint);
    }
  }
  if (name.view().ends_with('/') && !name.append("index.html")) return std::nullopt;
  return name;
}

} // namespace engine
