// Standard error redirected into a memory file for the life of the object, so a test can read
// what the code under test wrote to descriptor 2.
#pragma once

#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace runtime_test {

class StderrCapture {
public:
  StderrCapture() : file_(::memfd_create("stderr-capture", MFD_CLOEXEC)), saved_(::dup(2)) {
    ::dup2(file_, 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string text() const {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, chunk, sizeof chunk, at);
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

private:
  int file_;
  int saved_;
};

} // namespace runtime_test
