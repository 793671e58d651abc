#include "file_answer.hpp"

#include <cstring>
#include <unistd.h>
#include <utility>

namespace engine {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeaderLines::add(std::string_view name, std::string_view value) noexcept {
  std::size_t need = name.size() + 1 + value.size() + 2;
  if (need > buffer_.size() - size_) return false;
  char *at = buffer_.data() + size_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = ':';
  std::memcpy(at + name.size() + 1, value.data(), value.size());
  std::memcpy(at + name.size() + 1 + value.size(), "\r\n", 2);
  size_ += need;
  return true;
}

// Placeholder until the file answer is built: every name is "not found".
std::optional<FileAnswer> answer_file(const FileRequest &, std::string_view,
                                      std::optional<std::string_view>) {
  return std::nullopt;
}

} // namespace engine
