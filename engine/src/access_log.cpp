/*
 * Builds the log line from its pieces in a 1024-byte stack buffer, moving to a heap string only
 * when a piece no longer fits, and hands the finished text to standard error.
 */
#include "access_log.hpp"

#include "answer_writer.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>

namespace engine {
namespace {

class LineBuilder {
public:
  void add(std::string_view text) noexcept {
    // Once the string exists it carries the line, and small_ is no longer written.
    if (long_line_) {
      try {
        long_line_->append(text);
      } catch (...) {
      }
      return;
    }
    // size_ never exceeds the buffer size, so the subtraction cannot wrap; a piece that fits
    // exactly still goes here.
    if (text.size() <= small_.size() - size_) {
      std::memcpy(small_.data() + size_, text.data(), text.size());
      size_ += text.size();
      return;
    }
    try {
      long_line_.emplace(small_.data(), size_);
      long_line_->append(text);
    } catch (...) {
    }
  }
  std::string_view text() const noexcept {
    if (long_line_) return *long_line_;
    return {small_.data(), size_};
  }

private:
  std::array<char, 1024> small_;
  std::size_t size_ = 0;
  std::optional<std::string> long_line_; // only for a line longer than the buffer
};

} // namespace

void write_access_log(const AccessLogEntry &entry) noexcept {
  LineBuilder line;
  line.add(entry.peer);
  line.add(" - - [");
  line.add(entry.date);
  line.add("] \"");
  line.add(entry.method);
  line.add(" ");
  line.add(entry.path);
  line.add(" ");
  line.add(entry.version);
  line.add("\" ");
  line.add(number_text(entry.status).view());
  line.add(" ");
  if (entry.length == 0) {
    line.add("--");
  } else {
    line.add(number_text(entry.length).view());
    line.add("b");
  }
  line.add(" ");
  line.add(number_text(entry.milliseconds).view());
  line.add("ms\r\n");
  std::string_view text = line.text();
  // Only an interrupted write is repeated; any other error drops the line, and the answer is not
  // affected.
  while (::write(STDERR_FILENO, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

} // namespace engine
