/*
 * Moves one connection's bytes through a non-blocking socket and keeps flags that say whether
 * another read or write could get anywhere. Epoll events raise the flags; a call that finds the
 * socket drained or full lowers them. Queued bytes leave first and the file range after them,
 * while `flush` repeats single writes until nothing is left, the socket is full or a write fails.
 * A hard failure ends in `close`, which also drops the queue, so the loops in `flush` and `drain`
 * look at `is_open` too.
 */
#include "transport.hpp"

#include "limits.hpp"

#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace engine {

void Transport::open(FileDescriptor socket) noexcept {
  socket_ = std::move(socket);
  // Both flags start raised without any event: the first call that meets EAGAIN lowers them, so
  // bytes that came before epoll watched the socket are not missed.
  readable_ = true;
  writable_ = true;
  hung_up_ = false;
  lingering_ = false;
  forget_output();
  written_ = written_at_last_look_ = 0;
  // -1 means no queue size is known yet, so the first look cannot report a change.
  unsent_at_last_look_ = -1;
}

void Transport::on_events(std::uint32_t events) noexcept {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  // The client's FIN or reset may sit behind the last bytes, and no further edge announces it.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hung_up_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
}

// `room` must be above zero: a read into no room returns 0, which would pass for the client's end.
Transport::ReadResult Transport::read_some(char *into, std::size_t room) noexcept {
  for (;;) {
    const ssize_t n = ::read(socket_.get(), into, room);
    if (n > 0) {
      // A short read drained the socket, and new bytes raise a new edge.
      if (static_cast<std::size_t>(n) < room && !hung_up_) readable_ = false;
      return {Read::data, static_cast<std::size_t>(n)};
    }
    if (n == 0) {
      readable_ = false;
      return {Read::end};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return {Read::would_block};
    }
    // A reset is reported as the client's end and leaves the socket open for the owner to close;
    // other errors close it here.
    if (errno == ECONNRESET) {
      readable_ = false;
      return {Read::end};
    }
    close();
    return {Read::failed};
  }
}

bool Transport::append(std::string_view first, std::string_view second) noexcept {
  if (!is_open()) return false;
  // Sent bytes at the front are dropped before the buffer grows.
  if (output_sent_ > 0 && output_.size() + first.size() + second.size() > output_.capacity()) {
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(output_sent_));
    output_sent_ = 0;
  }
  try {
    output_.insert(output_.end(), first.begin(), first.end());
    output_.insert(output_.end(), second.begin(), second.end());
  } catch (...) {
    // The first part may already be queued when the second one fails, so the connection ends
    // rather than send half a message.
    close();
    return false;
  }
  return true;
}

void Transport::append_file(FileDescriptor file, off_t offset, std::uint64_t length) noexcept {
  file_ = std::move(file);
  file_offset_ = offset;
  file_remaining_ = length;
}

Transport::Write Transport::write_some() noexcept {
  ssize_t n;
  if (output_sent_ < output_.size()) {
    // The head goes out corked with the file's first bytes.
    const int flags = MSG_NOSIGNAL | (file_remaining_ > 0 ? MSG_MORE : 0);
    n = ::send(socket_.get(), output_.data() + output_sent_, output_.size() - output_sent_, flags);
    if (n > 0) output_sent_ += static_cast<std::size_t>(n);
  } else {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(file_remaining_, limits::file_piece));
    // `sendfile` advances `file_offset_` itself; only the remaining count is kept by hand.
    n = ::sendfile(socket_.get(), file_.get(), &file_offset_, piece);
    if (n == 0) { // the file shrank: the promised length cannot be kept
      close();
      return Write::failed;
    }
    if (n > 0) file_remaining_ -= static_cast<std::uint64_t>(n);
  }
  if (n >= 0) {
    written_ += static_cast<std::uint64_t>(n);
    return Write::wrote;
  }
  if (errno == EINTR) return Write::again;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    writable_ = false; // until EPOLLOUT
    return Write::blocked;
  }
  close();
  return Write::failed;
}

Transport::Flush Transport::flush() noexcept {
  while (has_output()) {
    if (!is_open()) return Flush::failed;
    if (!writable_) return Flush::blocked;
    switch (write_some()) {
    case Write::wrote:
    case Write::again: break;
    case Write::blocked: return Flush::blocked;
    case Write::failed: return Flush::failed;
    }
  }
  forget_output();
  // `close` empties the output, so on a closed socket the loop is skipped and this check reports
  // the failure.
  return is_open() ? Flush::done : Flush::failed;
}

bool Transport::took_bytes() noexcept {
  bool took = written_ != written_at_last_look_;
  written_at_last_look_ = written_;
  int unsent = 0;
  if (::ioctl(socket_.get(), SIOCOUTQ, &unsent) == 0) {
    // Acknowledgements shrink the queue even when nothing new was written: 5000 bytes at the last
    // look and 3000 now count as taken.
    took = took || (unsent_at_last_look_ >= 0 && unsent != unsent_at_last_look_);
    unsent_at_last_look_ = unsent;
  }
  return took;
}

void Transport::start_lingering() noexcept {
  ::shutdown(socket_.get(), SHUT_WR);
  lingering_ = true;
  // Raised again so that the next `drain` tries a read even if the last one had emptied the
  // socket.
  readable_ = true;
}

void Transport::drain() noexcept {
  char sink[4096];
  while (readable_ && is_open()) {
    const ReadResult read = read_some(sink, sizeof sink);
    // The other results end the loop by themselves: `failed` has closed the socket and
    // `would_block` has lowered `readable_`.
    if (read.kind == Read::end) close();
  }
}

void Transport::close() noexcept {
  socket_.reset();
  readable_ = writable_ = false;
  lingering_ = false;
  forget_output();
}

void Transport::forget_output() noexcept {
  // `clear` keeps the capacity; the swap below is what gives the memory back.
  output_.clear();
  output_sent_ = 0;
  // A rare large answer must not pin its memory on a pooled connection.
  if (output_.capacity() > limits::batch_bytes) std::vector<char>().swap(output_);
  file_.reset();
  file_remaining_ = 0;
}

} // namespace engine
