// Formatting an answer's head: "HTTP/1.1 <code> <phrase>", then "name:value" lines with
// lower-case names, into a fixed buffer owned by the caller; and the engine's error answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine {

class AnswerHead {
public:
  static constexpr std::size_t capacity = 2048;

  /// Starts a head; a status without a known phrase goes out as 500.
  explicit AnswerHead(unsigned long status) noexcept;

  void line(std::string_view name, std::string_view value) noexcept;
  void line(std::string_view name, std::uint64_t value) noexcept;
  /// Lines already formatted as "name:value\r\n".
  void raw(std::string_view lines) noexcept;
  /// Ends the head with the blank line; the text is complete after this.
  std::string_view finish() noexcept;

  /// False when something did not fit (the head is then unusable).
  bool ok() const noexcept { return ok_; }

private:
  void append(std::string_view text) noexcept;
  std::array<char, capacity> buffer_;
  std::size_t size_ = 0;
  bool ok_ = true;
};

/// The engine's own error answer: "connection:close", "content-type:text/plain",
/// content-length and date, with the status's phrase as the body ("Bad Request").
class ErrorAnswer {
public:
  ErrorAnswer(unsigned status, std::string_view date) noexcept;
  std::string_view head() noexcept { return head_text_; }
  std::string_view body() const noexcept { return phrase_; }

private:
  AnswerHead head_;
  std::string_view phrase_;
  std::string_view head_text_;
};

/// The text of an unsigned number.
struct NumberText {
  std::array<char, 20> digits;
  std::size_t size;
  std::string_view view() const noexcept { return {digits.data() + digits.size() - size, size}; }
};
NumberText number_text(std::uint64_t value) noexcept;

} // namespace engine
