// A request's body as it arrives: in memory up to 64 KiB, beyond that in an unnamed
// temporary file that is mapped only when someone asks for the text.
#pragma once

#include "descriptor.hpp"
#include "request_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace engine {

class RequestBody final : public BodySink {
public:
  RequestBody() = default;
  ~RequestBody();
  RequestBody(const RequestBody &) = delete;
  RequestBody &operator=(const RequestBody &) = delete;

  /// Forgets the body (the file goes with it); the memory is kept for the next one.
  void reset() noexcept;

  bool on_body_start(std::optional<std::uint64_t> length) noexcept override;
  bool on_body_data(std::string_view piece) noexcept override;

  std::size_t size() const noexcept { return size_; }
  bool in_file() const noexcept { return static_cast<bool>(file_); }

  /// The whole body; a file body is mapped on first use. No value if mapping fails.
  std::optional<std::string_view> text() noexcept;

private:
  bool move_to_file() noexcept;
  void unmap() noexcept;

  std::vector<char> memory_;
  std::size_t size_ = 0;
  FileDescriptor file_;
  void *mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
};

} // namespace engine
