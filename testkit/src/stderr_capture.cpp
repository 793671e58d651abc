#include "testkit/stderr_capture.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Present only in a build with sanitizers.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace testkit {
namespace {

// Where the address sanitizer (with clang, the undefined-behaviour one too) writes its reports.
// g++'s separate undefined-behaviour runtime is left alone: it sets its descriptor up at its first
// report and closes whatever was set before, which would be the saved standard error.
void send_sanitizer_reports_to(int fd) {
  if (__sanitizer_set_report_fd != nullptr)
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(fd)));
}

} // namespace

StderrCapture::StderrCapture() : file_(::memfd_create("stderr-capture", MFD_CLOEXEC)), saved_(::dup(2)) {
  if (file_ < 0 || saved_ < 0 || ::dup2(file_, 2) < 0) {
    std::fprintf(stderr, "testkit: cannot capture standard error: %s\n", std::strerror(errno));
    std::abort();
  }
  send_sanitizer_reports_to(saved_);
}

StderrCapture::~StderrCapture() {
  send_sanitizer_reports_to(2);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::string text;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file_, chunk, sizeof chunk, at);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
}

std::size_t StderrCapture::size() const {
  struct stat st{};
  return ::fstat(file_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

} // namespace testkit
