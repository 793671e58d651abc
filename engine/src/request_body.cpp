/*
 * Collects body pieces in a vector and switches to a file once the declared or accumulated size
 * passes the memory limit. After the switch, pieces are appended at the descriptor's write
 * position, and text() maps the file instead of viewing the vector. size_ counts the body's bytes
 * in both modes, and reset() returns the object to memory mode.
 */
#include "request_body.hpp"

#include "limits.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace engine {
namespace {

// An unnamed file: gone when its descriptor closes, so no body is ever left behind.
FileDescriptor open_unnamed_file() noexcept {
  const char *dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return FileDescriptor(fd);
  // File systems without O_TMPFILE: a named file, unlinked at once.
  char name[4096];
  int written = std::snprintf(name, sizeof name, "%s/engine-body-XXXXXX", dir);
  // snprintf returns the length it wanted to write, so a result of 4096 or more means the path was
  // cut short.
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof name) return {};
  fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) return {};
  ::unlink(name);
  return FileDescriptor(fd);
}

bool write_all(int fd, const char *data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

RequestBody::~RequestBody() { unmap(); }

void RequestBody::unmap() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  mapping_size_ = 0;
}

void RequestBody::reset() noexcept {
  unmap();
  file_ = FileDescriptor();
  size_ = 0;
  // A rare large body must not pin its memory on a pooled connection.
  if (memory_.capacity() > limits::body_memory_size) std::vector<char>().swap(memory_);
}

bool RequestBody::on_body_start(std::optional<std::uint64_t> length) noexcept {
  if (length && *length > limits::body_memory_size) return move_to_file();
  return true;
}

bool RequestBody::move_to_file() noexcept {
  FileDescriptor file = open_unnamed_file();
  if (!file) return false;
  // Copies size_ bytes, not memory_.size(): the vector can be longer than the body. file_ is set
  // only after this succeeds, so a failure leaves the body in memory.
  if (!write_all(file.get(), memory_.data(), size_)) return false;
  file_ = std::move(file);
  return true;
}

bool RequestBody::on_body_data(std::string_view piece) noexcept {
  if (!file_ && size_ + piece.size() > limits::body_memory_size && !move_to_file()) return false;
  if (file_) {
    if (!write_all(file_.get(), piece.data(), piece.size())) return false;
    size_ += piece.size();
    return true;
  }
  try {
    // The vector grows but never shrinks here: a first piece of 10 bytes makes it 1024 long, and a
    // second of 20 lands at offset 10 without resizing.
    if (memory_.size() < size_ + piece.size()) memory_.resize(std::max(size_ + piece.size(), std::size_t{1024}));
  } catch (...) {
    return false;
  }
  std::copy(piece.begin(), piece.end(), memory_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += piece.size();
  return true;
}

std::optional<std::string_view> RequestBody::text() noexcept {
  if (!file_) return std::string_view(memory_.data(), size_);
  if (mapping_ == nullptr) {
    void *at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file_.get(), 0);
    if (at == MAP_FAILED) return std::nullopt;
    mapping_ = at;
    mapping_size_ = size_;
  }
  return std::string_view(static_cast<const char *>(mapping_), size_);
}

} // namespace engine
