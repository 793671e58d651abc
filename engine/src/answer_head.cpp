/*
 * Builds an answer's head piece by piece in a fixed buffer, without allocating. All text goes
 * through one append; the first piece that does not fit clears ok_, and later pieces are then
 * ignored, so one check of ok() after finish() is enough.
 */
#include "answer_head.hpp"

#include "status_phrases.hpp"

#include <cstring>

namespace engine {

// Fills the digits from the right: 503 takes the last three places. The loop runs once even for 0,
// and 20 places hold the largest 64-bit value.
NumberText number_text(std::uint64_t value) noexcept {
  NumberText out{};
  std::size_t at = out.digits.size();
  do {
    out.digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.size = out.digits.size() - at;
  return out;
}

AnswerHead::AnswerHead(unsigned long status) noexcept {
  auto phrase = status_phrase(status);
  if (!phrase) {
    status = 500;
    phrase = status_phrase(500);
  }
  append("HTTP/1.1 ");
  append(number_text(status).view());
  append(" ");
  append(*phrase);
  append("\r\n");
}

void AnswerHead::append(std::string_view text) noexcept {
  if (!ok_ || text.size() > capacity - size_) {
    ok_ = false;
    return;
  }
  std::memcpy(buffer_.data() + size_, text.data(), text.size());
  size_ += text.size();
}

void AnswerHead::line(std::string_view name, std::string_view value) noexcept {
  append(name);
  append(":");
  append(value);
  append("\r\n");
}

void AnswerHead::line(std::string_view name, std::uint64_t value) noexcept {
  line(name, number_text(value).view());
}

void AnswerHead::raw(std::string_view lines) noexcept { append(lines); }

std::string_view AnswerHead::finish() noexcept {
  append("\r\n");
  return {buffer_.data(), size_};
}

// The head view points into head_'s own buffer, so it is valid only while this object exists.
ErrorAnswer::ErrorAnswer(unsigned status, std::string_view date) noexcept
    : head_(status), phrase_(status_phrase(status).value_or("Internal Server Error")) {
  head_.line("connection", "close");
  head_.line("content-type", "text/plain");
  head_.line("content-length", static_cast<std::uint64_t>(phrase_.size()));
  head_.line("date", date);
  head_text_ = head_.finish();
}

} // namespace engine
