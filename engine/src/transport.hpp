// The socket under one connection: its readiness, reading, the output the socket has not
// taken yet (bytes, then at most one file range), and the ways it ends: closed at once, or
// lingering (our side shut, the client's last bytes read and dropped).
//
// Readiness is edge-triggered: a flag stays set until a call finds the socket drained or
// full. Every write goes through `write_some`, the one place that decides what a failed
// write means. A write that fails for good closes the socket; the owner sees `is_open()`
// turn false.
#pragma once

#include "descriptor.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace engine {

class Transport {
public:
  enum class Read { data, would_block, end, failed };
  struct ReadResult {
    Read kind;
    std::size_t bytes = 0;
  };
  /// How far a flush got.
  enum class Flush { done, blocked, failed };

  /// Takes over an accepted, non-blocking socket.
  void open(FileDescriptor socket) noexcept;
  bool is_open() const noexcept { return static_cast<bool>(socket_); }
  int descriptor() const noexcept { return socket_.get(); }

  /// Readiness reported by epoll (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
  void on_events(std::uint32_t events) noexcept;
  bool readable() const noexcept { return readable_; }

  /// One read into `into`. `end`: the client finished sending (or reset); `failed` closes.
  ReadResult read_some(char *into, std::size_t room) noexcept;

  /// Appends bytes to the output; false when there is no memory for them (the socket is then
  /// closed).
  bool append(std::string_view first, std::string_view second = {}) noexcept;
  /// Sends `length` bytes of `file` from `offset` after the bytes appended so far.
  void append_file(FileDescriptor file, off_t offset, std::uint64_t length) noexcept;
  bool has_output() const noexcept { return output_sent_ < output_.size() || file_remaining_ > 0; }
  /// Bytes appended and not yet sent (the file range aside).
  std::size_t pending_bytes() const noexcept { return output_.size() - output_sent_; }
  bool has_file() const noexcept { return file_remaining_ > 0; }

  /// Writes until the output is out, the socket is full, or a write fails (which closes).
  Flush flush() noexcept;

  /// Whether the client took bytes since the last call: a write succeeded, or the socket's
  /// queue of unsent and unacknowledged bytes changed. Asked once per time-out sweep, so a
  /// slow reader keeps its answer while it takes anything at all.
  bool took_bytes() noexcept;

  /// Shuts our side down; what the client still sends is read and dropped by `drain`.
  void start_lingering() noexcept;
  bool lingering() const noexcept { return lingering_; }
  /// Reads and drops; closes once the client has closed its side.
  void drain() noexcept;

  /// Closes the socket and forgets the output.
  void close() noexcept;

private:
  enum class Write { wrote, again, blocked, failed };
  Write write_some() noexcept;
  void forget_output() noexcept;

  FileDescriptor socket_;
  bool readable_ = false;
  bool writable_ = false;
  bool hung_up_ = false; // epoll saw the client's FIN or reset: read until it shows
  bool lingering_ = false;
  std::vector<char> output_;
  std::size_t output_sent_ = 0;
  FileDescriptor file_;
  off_t file_offset_ = 0;
  std::uint64_t file_remaining_ = 0;
  // What took_bytes compares with.
  std::uint64_t written_ = 0;
  std::uint64_t written_at_last_look_ = 0;
  int unsent_at_last_look_ = -1;
};

} // namespace engine
