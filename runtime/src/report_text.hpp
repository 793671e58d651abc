// Formatting into a fixed buffer for the fatal-error reports: no allocation and nothing from the
// C++ library, so it is safe in a signal handler. Each call appends what fits of its text at
// `at` in `out`, whose size is `room`, and returns the new end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime::detail {

inline std::size_t append(char *out, std::size_t at, std::size_t room, const char *text,
                          std::size_t length) noexcept {
  for (std::size_t i = 0; i < length && at < room; ++i) out[at++] = text[i];
  return at;
}

/// A NUL-terminated text.
inline std::size_t append_text(char *out, std::size_t at, std::size_t room, const char *text) noexcept {
  while (*text != '\0' && at < room) out[at++] = *text++;
  return at;
}

inline std::size_t append_decimal(char *out, std::size_t at, std::size_t room, unsigned long value) noexcept {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0 && at < room) out[at++] = digits[--n];
  return at;
}

/// "0x" and the value in lower-case hexadecimal.
inline std::size_t append_hex(char *out, std::size_t at, std::size_t room, std::uintptr_t value) noexcept {
  at = append(out, at, room, "0x", 2);
  char digits[2 * sizeof value];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0 && at < room) out[at++] = digits[--n];
  return at;
}

} // namespace runtime::detail
