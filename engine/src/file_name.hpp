// The name of a file to answer with: a prefix joined with a percent-decoded path, checked so
// that it cannot leave the prefix's folder, held in a fixed buffer ready for the system calls.
//
// The prefix is a setting of the program (its public folder, or a file it names itself), not
// client input: it is taken as written, ".." and "//" included. Only the client's part is
// checked.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace engine {

/// A NUL-terminated file name of at most PATH_MAX - 1 bytes, with room to try a ".gz" twin.
class FileName {
public:
  FileName() noexcept { text_[0] = '\0'; }
  // Only the name's own bytes are copied, not the whole buffer.
  FileName(const FileName &other) noexcept : size_(other.size_) {
    std::memcpy(text_.data(), other.text_.data(), size_ + 1);
  }
  FileName &operator=(const FileName &other) noexcept {
    size_ = other.size_;
    std::memcpy(text_.data(), other.text_.data(), size_ + 1);
    return *this;
  }

  std::string_view view() const noexcept { return {text_.data(), size_}; }
  const char *c_str() const noexcept { return text_.data(); }
  std::size_t size() const noexcept { return size_; }

  /// Appends text; false (and nothing appended) when the name would grow past PATH_MAX - 1.
  bool append(std::string_view text) noexcept;
  /// Removes the byte at `position`.
  void erase(std::size_t position) noexcept;
  /// Cuts the name back to its first `size` bytes.
  void truncate(std::size_t size) noexcept;

  /// Appends ".gz" for a moment; the twin's name is then `c_str()` until `truncate`.
  static constexpr std::size_t twin_suffix_room = 3;

private:
  std::array<char, PATH_MAX + twin_suffix_room> text_; // NUL-terminated at size_, the rest unset
  std::size_t size_ = 0;
};

/// Percent-decodes `encoded` ("+" stays "+") onto `out`; false when an escape is not "%" and
/// two hex digits, a byte decodes to NUL, or the result does not fit.
bool append_percent_decoded(FileName &out, std::string_view encoded) noexcept;

/// Whether a decoded client path is safe below a folder: no NUL byte, no "//", and no ".."
/// segment.
bool is_safe_client_path(std::string_view decoded) noexcept;

/// Joins `prefix` with the percent-decoded `encoded` (one "/" dropped where both meet); with
/// no `encoded` the prefix alone is the name, not decoded. A name ending in "/" gets
/// "index.html". No value when the decoded part is not a safe client path, when prefix and
/// path would meet without a "/" between them (the name would run on into a neighbour of the
/// folder: "public" + "ity.txt"), when the prefix holds a NUL byte, or when the name is longer
/// than PATH_MAX - 1.
std::optional<FileName> resolve_file_name(std::string_view prefix,
                                          std::optional<std::string_view> encoded) noexcept;

} // namespace engine
