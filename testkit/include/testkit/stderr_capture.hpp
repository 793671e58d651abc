// Standard error (descriptor 2) redirected into a memory file while the object lives, so a test
// reads what the code under test wrote there. GoogleTest reports on standard output and stays
// readable, and so do the address sanitizer's reports, so a fault found while the capture lives is
// not swallowed with it (g++'s undefined-behaviour reports are: their runtime cannot be redirected).
#pragma once

#include <cstddef>
#include <string>

namespace testkit {

class StderrCapture {
public:
  /// Aborts the test run when descriptor 2 cannot be redirected.
  StderrCapture();
  ~StderrCapture(); // gives descriptor 2 back
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  /// Everything written to descriptor 2 since the capture began.
  std::string text() const;
  /// How many bytes that is.
  std::size_t size() const;

private:
  int file_ = -1;
  int saved_ = -1;
};

} // namespace testkit
