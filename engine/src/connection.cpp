#include "connection.hpp"

#include "access_log.hpp"
#include "answer_writer.hpp"
#include "date_text.hpp"
#include "event_loop.hpp"
#include "header_text.hpp"
#include "listener.hpp"
#include "status_phrases.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace engine {
namespace {

constexpr std::size_t body_phase_input_limit = 64 * 1024;

// uri-host [":" port]: a name, an IPv4 address or a bracketed IP literal (RFC 3986, 3.2.2).
// Checked by its characters only; an empty Host is valid.
bool is_valid_host(std::string_view host) noexcept {
  constexpr std::string_view marks = "-._~%!$&'()*+,;=:[]";
  for (char c : host) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && marks.find(c) == std::string_view::npos) return false;
  }
  return true;
}
constexpr std::size_t max_file_piece = 1 << 20;
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";

bool has_token(std::string_view list, std::string_view token) noexcept {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equal_ignoring_case(trim_whitespace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

} // namespace

Connection::Connection() noexcept { h_.private_data.request = this; }

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::open(int fd, EventLoop &loop, const Listener &listener,
                      std::string_view peer) noexcept {
  fd_ = fd;
  loop_ = &loop;
  listener_ = &listener;
  peer_size_ = std::min(peer.size(), peer_.size());
  std::memcpy(peer_.data(), peer.data(), peer_size_);
  input_size_ = 0;
  parse_pos_ = 0;
  output_.clear();
  output_sent_ = 0;
  file_remaining_ = 0;
  readable_ = true;
  writable_ = true;
  peer_closed_ = false;
  peer_hung_up_ = false;
  stopping_ = false;
  last_activity_ = Clock::now();
  reset_request();
}

void Connection::on_events(std::uint32_t events) noexcept {
  if (fd_ < 0) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  // The peer's FIN or reset may sit behind the last bytes, and no further edge announces it.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_hung_up_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  drive();
}

void Connection::drive() noexcept {
  for (;;) {
    if (fd_ < 0) return;
    if (phase_ == Phase::lingering) {
      char sink[4096];
      while (readable_) {
        ssize_t n = ::read(fd_, sink, sizeof sink);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          readable_ = false;
          return;
        }
        close_now();
        return;
      }
      return;
    }
    if (phase_ == Phase::answered) {
      if (!flush()) return;
      complete_request();
      continue;
    }
    if (stopping_) {
      close_now();
      return;
    }
    if (parse_pos_ < input_size_ && parse_step()) continue;
    if (phase_ != Phase::idle && phase_ != Phase::reading) continue;
    if (peer_closed_) {
      close_now();
      return;
    }
    if (!readable_ || !read_more()) return;
  }
}

bool Connection::ensure_input_space() noexcept {
  if (input_size_ < input_capacity_) return true;
  if (!head_seen_) {
    const std::size_t limit = parser_.head_buffer_limit() + 1;
    if (input_capacity_ >= limit) return false;
    const std::size_t capacity = std::min(limit, input_capacity_ * 2);
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
    if (!bigger) return false;
    std::memcpy(bigger.get(), input_.get(), input_size_);
    parser_.rebase(input_.get(), input_size_, bigger.get());
    input_ = std::move(bigger);
    input_capacity_ = capacity;
    return true;
  }
  // The head's views point into this buffer: it stays aside until the request is done,
  // and the body's unread bytes move to a fresh buffer.
  const std::size_t tail = input_size_ - parse_pos_;
  if (parse_pos_ == 0 || retired_input_) {
    if (input_capacity_ >= body_phase_input_limit) return false;
  }
  const std::size_t capacity = std::min(body_phase_input_limit, std::max(initial_input_capacity, tail * 2));
  if (capacity <= tail) return false;
  std::unique_ptr<char[]> fresh(new (std::nothrow) char[capacity]);
  if (!fresh) return false;
  std::memcpy(fresh.get(), input_.get() + parse_pos_, tail);
  if (!retired_input_) retired_input_ = std::move(input_);
  input_ = std::move(fresh);
  input_capacity_ = capacity;
  input_size_ = tail;
  parse_pos_ = 0;
  return true;
}

bool Connection::read_more() noexcept {
  if (!input_) {
    input_ = loop_->take_input_buffer();
    if (!input_) {
      close_now();
      return false;
    }
    input_capacity_ = initial_input_capacity;
  }
  if (!ensure_input_space()) {
    fail(head_seen_ ? 400 : 431);
    return true;
  }
  const std::size_t room = input_capacity_ - input_size_;
  ssize_t n = ::read(fd_, input_.get() + input_size_, room);
  if (n > 0) {
    input_size_ += static_cast<std::size_t>(n);
    last_activity_ = Clock::now();
    if (phase_ == Phase::idle) {
      phase_ = Phase::reading;
      request_started_ = last_activity_;
    }
    // Edge-triggered: a short read drained the socket, and new bytes raise a new edge.
    if (static_cast<std::size_t>(n) < room && !peer_hung_up_) readable_ = false;
    return true;
  }
  if (n == 0) {
    peer_closed_ = true;
    readable_ = false;
    return true;
  }
  if (errno == EINTR) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    readable_ = false;
    return false;
  }
  close_now();
  return false;
}

bool Connection::parse_step() noexcept {
  if (phase_ == Phase::idle) {
    phase_ = Phase::reading;
    request_started_ = Clock::now();
  }
  std::string_view input(input_.get() + parse_pos_, input_size_ - parse_pos_);
  auto result = parser_.feed(input);
  if (!result) {
    fail(static_cast<unsigned>(result.error()));
    return true;
  }
  const std::size_t used = *result;
  if (!head_seen_) {
    // The head is consumed line by line as it arrives; its bytes stay where they are.
    parse_pos_ += used;
    if (!parser_.head_done()) return used > 0;
    head_seen_ = true;
    head_done_at_ = Clock::now();
    on_head();
    return true;
  }
  if (used > 0) {
    std::memmove(input_.get() + parse_pos_, input_.get() + parse_pos_ + used,
                 input_size_ - parse_pos_ - used);
    input_size_ -= used;
  }
  if (parser_.message_done()) {
    dispatch();
    return true;
  }
  return used > 0;
}

std::optional<std::string_view> Connection::header(std::string_view name) noexcept {
  for (const HeaderField &field : parser_.fields())
    if (equal_ignoring_case(field.name, name)) return field.value;
  return std::nullopt;
}

std::size_t Connection::count_headers(std::string_view name) const noexcept {
  std::size_t count = 0;
  for (const HeaderField &field : parser_.fields())
    if (equal_ignoring_case(field.name, name)) ++count;
  return count;
}

std::optional<std::string_view> Connection::joined_header(std::string_view name,
                                                          std::string &scratch) noexcept {
  const std::size_t count = count_headers(name);
  if (count == 0) return std::nullopt;
  if (count == 1) return header(name);
  try {
    scratch.clear();
    for (const HeaderField &field : parser_.fields()) {
      if (!equal_ignoring_case(field.name, name)) continue;
      if (!scratch.empty()) scratch += ", ";
      scratch += field.value;
    }
  } catch (...) {
    return header(name);
  }
  return std::string_view(scratch);
}

void Connection::on_head() noexcept {
  method_ = parser_.method();
  const std::string_view target = parser_.target();
  std::string_view path_and_query = target;
  bool absolute = false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (starts_with_ignoring_case(target, scheme)) {
      absolute = true;
      std::string_view rest = target.substr(scheme.size());
      std::size_t start = rest.find_first_of("/?");
      path_and_query = start == std::string_view::npos ? std::string_view() : rest.substr(start);
      break;
    }
  }
  const std::size_t question = path_and_query.find('?');
  path_ = path_and_query.substr(0, question);
  if (question != std::string_view::npos) query_ = path_and_query.substr(question + 1);
  if (absolute && path_.empty()) path_ = "/";

  bool close_token = false;
  bool keep_alive_token = false;
  for (const HeaderField &field : parser_.fields()) {
    if (!equal_ignoring_case(field.name, "connection")) continue;
    close_token = close_token || has_token(field.value, "close");
    keep_alive_token = keep_alive_token || has_token(field.value, "keep-alive");
  }
  keep_alive_ = !close_token && (parser_.version() == 11 || keep_alive_token);

  const std::size_t hosts = count_headers("host");
  if (hosts > 1 || (hosts == 0 && !absolute)) return fail(400);
  if (auto host = header("host"); host && !is_valid_host(*host)) return fail(400);
  // Origin-form, absolute-form, or "*" for OPTIONS: any other target is invalid, and a path
  // without its leading "/" must never reach the public folder.
  if (!absolute && !target.starts_with('/') && !(target == "*" && method_ == "OPTIONS")) return fail(400);
  if (count_headers("transfer-encoding") > 0 && !parser_.chunked()) return fail(400);

  const http_settings_s &settings = listener_->settings;
  if (auto upgrade = header("upgrade")) {
    if (starts_with_ignoring_case(*upgrade, "h2") || settings.on_upgrade == nullptr) return fail(400);
    upgrade_target_ = *upgrade;
  } else if (auto accept = header("accept"); accept && *accept == "text/event-stream") {
    if (settings.on_upgrade == nullptr) return fail(400);
    upgrade_target_ = "sse";
  }

  if (parser_.message_done()) return dispatch();

  auto expect = header("expect");
  if (expect && equal_ignoring_case(*expect, "100-continue") && parser_.version() == 11 &&
      input_size_ == parse_pos_) {
    queue(continue_answer, false);
    if (fd_ >= 0) flush();
  }
}

void Connection::dispatch() noexcept {
  method_object_ = Object::text(method_);
  path_object_ = Object::text(path_);
  h_.method = method_object_.handle();
  h_.path = path_object_.handle();
  if (query_) {
    query_object_ = Object::text(*query_);
    h_.query = query_object_.handle();
  } else {
    h_.query = 0;
  }
  h_.body = body_.size() > 0 ? body_object_.handle() : 0;
  headers_object_ = Object::headers(parser_.fields());
  h_.headers = headers_object_.handle();
  h_.status = 200;
  h_.udata = listener_->settings.udata;
  answered_ = false;

  const http_settings_s &settings = listener_->settings;
  in_callback_ = true;
  if (upgrade_target_) {
    settings.on_upgrade(&h_, const_cast<char *>(upgrade_target_->data()), upgrade_target_->size());
  } else {
    bool served = false;
    if (settings.public_folder != nullptr)
      served = send_file({settings.public_folder, settings.public_folder_length}, path_) == 0;
    if (!served) settings.on_request(&h_);
  }
  in_callback_ = false;
  if (fd_ < 0) {
    release_request_resources();
    return;
  }
  if (!answered_) finish();
}

void Connection::queue(std::string_view bytes, bool more_follows) noexcept {
  if (bytes.empty() || fd_ < 0) return;
  if (output_.empty() && file_remaining_ == 0 && writable_) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0));
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return close_now();
      if (errno != EINTR) writable_ = false;
      n = 0;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (bytes.empty()) return;
  }
  try {
    output_.insert(output_.end(), bytes.begin(), bytes.end());
  } catch (...) {
    close_now();
  }
}

void Connection::mark_answered(unsigned long status, std::uint64_t length,
                               std::string_view date) noexcept {
  answered_ = true;
  log_pending_ = true;
  log_status_ = status;
  log_length_ = length;
  std::copy(date.begin(), date.end(), log_date_.begin());
  phase_ = Phase::answered;
  if (!keep_alive_) close_after_answer_ = true;
}

void Connection::queue_answer(std::string_view head, std::string_view body) noexcept {
  if (fd_ < 0) return;
  if (body.empty()) return queue(head, false);
  if (output_.empty() && file_remaining_ == 0 && writable_) {
    iovec parts[2] = {{const_cast<char *>(head.data()), head.size()},
                      {const_cast<char *>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return close_now();
      if (errno != EINTR) writable_ = false;
      n = 0;
    }
    std::size_t sent = static_cast<std::size_t>(n);
    if (sent >= head.size()) {
      body.remove_prefix(sent - head.size());
      head = {};
    } else {
      head.remove_prefix(sent);
    }
  }
  try {
    output_.insert(output_.end(), head.begin(), head.end());
    output_.insert(output_.end(), body.begin(), body.end());
  } catch (...) {
    close_now();
  }
}

bool Connection::retry_after_write_error() noexcept {
  if (errno == EINTR) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) writable_ = false; // wait for EPOLLOUT
  else close_now();
  return false;
}

bool Connection::flush() noexcept {
  while (output_sent_ < output_.size()) {
    if (!writable_) return false;
    const int flags = MSG_NOSIGNAL | (file_remaining_ > 0 ? MSG_MORE : 0);
    ssize_t n = ::send(fd_, output_.data() + output_sent_, output_.size() - output_sent_, flags);
    if (n < 0) {
      if (retry_after_write_error()) continue;
      return false;
    }
    output_sent_ += static_cast<std::size_t>(n);
    last_activity_ = Clock::now();
  }
  output_.clear();
  output_sent_ = 0;
  if (output_.capacity() > body_phase_input_limit) std::vector<char>().swap(output_);
  while (file_remaining_ > 0) {
    if (!writable_) return false;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(file_remaining_, max_file_piece));
    ssize_t n = ::sendfile(fd_, file_.get(), &file_offset_, piece);
    if (n < 0) {
      if (retry_after_write_error()) continue;
      return false;
    }
    if (n == 0) { // the file shrank: the promised length cannot be kept
      close_now();
      return false;
    }
    file_remaining_ -= static_cast<std::uint64_t>(n);
    last_activity_ = Clock::now();
  }
  file_ = FileDescriptor();
  return true;
}

void Connection::log_answer() noexcept {
  if (!log_pending_) return;
  log_pending_ = false;
  if (listener_->settings.log == 0) return;
  std::string_view method = parser_.method();
  if (method.empty()) return; // nothing to name: the request line never arrived
  std::string_view path = path_;
  if (!head_seen_) path = parser_.target().substr(0, parser_.target().find('?'));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now() - (head_seen_ ? head_done_at_ : request_started_));
  AccessLogEntry entry;
  entry.peer = {peer_.data(), peer_size_};
  entry.date = {log_date_.data(), log_date_.size()};
  entry.method = method;
  entry.path = path;
  entry.version = parser_.version_text();
  entry.status = log_status_;
  entry.length = log_length_;
  entry.milliseconds = static_cast<std::uint64_t>(elapsed.count());
  write_access_log(entry);
}

void Connection::complete_request() noexcept {
  log_answer();
  if (close_after_answer_ || (stopping_ && parse_pos_ < input_size_)) return start_lingering();
  if (stopping_) return close_now();
  reset_request();
}

void Connection::reset_request() noexcept {
  const std::size_t rest = input_size_ - parse_pos_;
  if (rest > 0 && parse_pos_ > 0) std::memmove(input_.get(), input_.get() + parse_pos_, rest);
  input_size_ = rest;
  parse_pos_ = 0;
  retired_input_.reset();
  release_request_resources();
  head_seen_ = false;
  answered_ = false;
  log_pending_ = false;
  close_after_answer_ = false;
  keep_alive_ = true;
  method_ = {};
  path_ = {};
  query_.reset();
  upgrade_target_.reset();
  parser_.begin(listener_->limits, body_);
  phase_ = rest > 0 ? Phase::reading : Phase::idle;
  if (rest > 0) request_started_ = Clock::now();
  else return_idle_input();
}

void Connection::return_idle_input() noexcept {
  if (!input_ || input_size_ != 0) return;
  if (input_capacity_ == initial_input_capacity) loop_->give_input_buffer(std::move(input_));
  input_.reset();
  input_capacity_ = 0;
}

void Connection::release_request_resources() noexcept {
  body_.reset();
  h_.method = h_.path = h_.query = h_.body = h_.headers = 0;
}

void Connection::fail(unsigned status) noexcept {
  if (answered_) {
    close_after_answer_ = true;
    return;
  }
  keep_alive_ = false;
  const std::string_view phrase = status_phrase(status).value_or("Internal Server Error");
  const std::string_view date = current_date_text();
  AnswerHead head(status);
  head.line("connection", "close");
  head.line("content-type", "text/plain");
  head.line("content-length", static_cast<std::uint64_t>(phrase.size()));
  head.line("date", date);
  mark_answered(status, phrase.size(), date);
  queue_answer(head.finish(), phrase);
}

int Connection::send_body(const void *data, std::size_t length) noexcept {
  if (answered_ || fd_ < 0) return -1;
  answer_with_body(data == nullptr ? std::string_view()
                                   : std::string_view(static_cast<const char *>(data), length));
  return 0;
}

void Connection::finish() noexcept {
  if (answered_ || fd_ < 0) return;
  answer_with_body({});
}

void Connection::answer_with_body(std::string_view body) noexcept {
  const std::string_view date = current_date_text();
  AnswerHead head(h_.status);
  head.line("connection", keep_alive_ ? "keep-alive" : "close");
  head.line("content-length", static_cast<std::uint64_t>(body.size()));
  head.line("date", date);
  head.line("last-modified", date);
  if (is_head_request()) body = {};
  mark_answered(h_.status, body.size(), date);
  queue_answer(head.finish(), body);
}

int Connection::send_file(std::string_view prefix, std::optional<std::string_view> encoded) noexcept {
  if (answered_ || fd_ < 0) return -1;
  FileRequest request;
  request.method = method_;
  request.if_none_match = joined_header("if-none-match", joined_[0]);
  request.if_range = joined_header("if-range", joined_[1]);
  request.range = joined_header("range", joined_[2]);
  request.accept_encoding = joined_header("accept-encoding", joined_[3]);
  request.status = h_.status > 0xffffffffu ? 500u : static_cast<unsigned>(h_.status);
  std::optional<FileAnswer> answer;
  try {
    answer = answer_file(request, prefix, encoded);
  } catch (...) {
    return -1;
  }
  if (!answer) return -1;

  const std::string_view date = current_date_text();
  AnswerHead head(answer->status);
  head.line("connection", keep_alive_ ? "keep-alive" : "close");
  head.raw(answer->headers.text());
  if (answer->content_length) head.line("content-length", *answer->content_length);
  head.line("date", date);
  const std::string_view head_text = head.finish();
  if (!head.ok()) return -1;

  const bool head_only = is_head_request();
  if (!head_only && answer->file && answer->length > 0) {
    mark_answered(answer->status, answer->length, date);
    file_ = std::move(answer->file);
    file_offset_ = answer->offset;
    file_remaining_ = answer->length;
    // The head goes out corked with the file's first bytes.
    try {
      output_.insert(output_.end(), head_text.begin(), head_text.end());
    } catch (...) {
      close_now();
      return 0;
    }
    if (writable_) flush();
    return 0;
  }
  const std::string_view body = head_only ? std::string_view() : answer->text_body;
  mark_answered(answer->status, body.size(), date);
  queue_answer(head_text, body);
  return 0;
}

void Connection::start_lingering() noexcept {
  ::shutdown(fd_, SHUT_WR);
  phase_ = Phase::lingering;
  request_started_ = Clock::now();
  readable_ = true;
}

void Connection::close_now() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  output_.clear();
  output_sent_ = 0;
  file_ = FileDescriptor();
  file_remaining_ = 0;
  if (!in_callback_) release_request_resources();
  input_size_ = 0;
  parse_pos_ = 0;
  return_idle_input();
  retired_input_.reset();
  loop_->release(*this);
}

void Connection::on_tick(Clock::time_point now) noexcept {
  if (fd_ < 0) return;
  const auto timeout = std::chrono::seconds(listener_->timeout_seconds);
  switch (phase_) {
  case Phase::idle:
    if (now - last_activity_ >= timeout) close_now();
    return;
  case Phase::reading:
    if ((!head_seen_ && now - request_started_ >= timeout) ||
        (head_seen_ && now - last_activity_ >= timeout)) {
      fail(408);
      drive();
    }
    return;
  case Phase::answered:
    if (now - last_activity_ >= timeout) close_now();
    return;
  case Phase::lingering:
    if (now - request_started_ >= linger_time) close_now();
    return;
  }
}

void Connection::on_stop() noexcept {
  stopping_ = true;
  if (phase_ != Phase::answered) close_now();
}

void Connection::reject_over_capacity() noexcept {
  fail(503);
  drive();
}

} // namespace engine

extern "C" {

int http_send_body(http_s *h, void *data, uintptr_t length) {
  engine::Connection *connection = engine::Connection::of(h);
  if (connection == nullptr) return -1;
  return connection->send_body(data, static_cast<std::size_t>(length));
}

int http_sendfile2(http_s *h, const char *prefix, size_t prefix_len, const char *encoded,
                   size_t encoded_len) {
  engine::Connection *connection = engine::Connection::of(h);
  if (connection == nullptr || prefix == nullptr) return -1;
  std::optional<std::string_view> encoded_text;
  if (encoded != nullptr) encoded_text = std::string_view(encoded, encoded_len);
  return connection->send_file({prefix, prefix_len}, encoded_text);
}

void http_finish(http_s *h) {
  engine::Connection *connection = engine::Connection::of(h);
  if (connection != nullptr) connection->finish();
}

fio_str_info_s http_request_header(http_s *h, const char *name, size_t name_len) {
  engine::Connection *connection = engine::Connection::of(h);
  if (connection == nullptr || name == nullptr) return {0, 0, nullptr};
  auto value = connection->header({name, name_len});
  if (!value) return {0, 0, nullptr};
  return {value->size(), value->size(), const_cast<char *>(value->data())};
}

} // extern "C"
