/*
 * Runs one HTTP/1 connection as a small step machine: resume loops over reading, parsing and
 * writing until a step has to wait or the transport is closed. A request moves from idle through
 * head and body to dispatch, where a callback or the public folder answers it, and end_request
 * makes the exchange ready for the next one. Answers to requests already buffered collect in the
 * transport and go out together, and their log lines are held until the output is flushed. The
 * parsed head and plan_ hold views into the input buffer, so whatever moves that buffer must move
 * the views too.
 */
#include "http1_exchange.hpp"

#include "access_log.hpp"
#include "answer_head.hpp"
#include "date_text.hpp"
#include "event_loop.hpp"
#include "header_text.hpp"
#include "listener.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace engine {
namespace {

constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";

// Rounds down, 1.9 ms to 1, and turns a negative duration into 0 before the cast to unsigned could
// make it huge.
std::uint64_t whole_milliseconds(Clock::duration elapsed) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

} // namespace

Http1Exchange::Http1Exchange(Transport &transport) noexcept : transport_(transport) {
  h_.private_data.request = this;
}

Clock::time_point Http1Exchange::now() const noexcept { return loop_->now(); }

// Sets up the exchange for a new connection. The peer text is copied, cut to the size of peer_, so
// the caller's buffer need not outlive the call. No parser is held until there are bytes to parse.
void Http1Exchange::start(EventLoop &loop, const Listener &listener, std::string_view peer) noexcept {
  loop_ = &loop;
  listener_ = &listener;
  peer_size_ = std::min(peer.size(), peer_.size());
  std::memcpy(peer_.data(), peer.data(), peer_size_);
  phase_ = Phase::idle;
  client_done_ = false;
  stopping_ = false;
  last_activity_ = now();
  input_size_ = request_begin_ = parse_pos_ = 0;
  log_lines_.clear();
  answers_waiting_ = 0;
  plan_ = {};
  give_back_parser();
}

void Http1Exchange::resume() noexcept {
  if (transport_.lingering()) return transport_.drain();
  // Pending output goes first; only when it is flushed does on_written let parsing go on.
  Step step = transport_.has_output() ? Step::write : Step::parse;
  while (step != Step::wait && transport_.is_open()) {
    switch (step) {
    case Step::read: step = do_read(); break;
    case Step::parse: step = do_parse(); break;
    case Step::write: step = do_write(); break;
    case Step::wait: break;
    }
  }
}

Http1Exchange::Step Http1Exchange::do_read() noexcept {
  if (stopping_) {
    transport_.close();
    return Step::wait;
  }
  // An idle connection holds no read buffer until bytes are there to read.
  if (!transport_.readable()) return Step::wait;
  if (!input_) {
    input_ = loop_->take_input_buffer();
    if (!input_) {
      transport_.close();
      return Step::wait;
    }
    input_capacity_ = limits::read_buffer_size;
  }
  // A head that outgrew its bound gets 414 or 431, a body line or trailer that did 400.
  if (!ensure_input_space()) {
    if (!parser_) { // no memory even for a parser
      transport_.close();
      return Step::wait;
    }
    return fail(static_cast<unsigned>(parser_->head_done() ? RequestFault::bad_request : parser_->head_overflow()));
  }
  const Transport::ReadResult read = transport_.read_some(input_.get() + input_size_, input_capacity_ - input_size_);
  switch (read.kind) {
  case Transport::Read::data:
    input_size_ += read.bytes;
    // Only body bytes renew the time-out here. A head is timed from its first byte in on_tick, so
    // one that trickles in gains no time.
    if (phase_ == Phase::body) last_activity_ = now();
    return Step::parse;
  case Transport::Read::end:
    // The end of input does not close at once: buffered requests are still parsed and answered,
    // and need_input closes when nothing is left to parse or send.
    client_done_ = true;
    return Step::parse;
  case Transport::Read::would_block:
    return_idle_input();
    return Step::wait;
  case Transport::Read::failed: return Step::wait;
  }
  return Step::wait;
}

// Chooses what to do when the parser can get no further. Output comes before the close, so
// collected answers are sent even to a client that has finished sending, and before the next read,
// so they do not wait for more requests.
Http1Exchange::Step Http1Exchange::need_input() noexcept {
  if (transport_.has_output()) return Step::write;
  if (client_done_) {
    // Nothing more comes: a request begun cannot end, an idle connection is done.
    transport_.close();
    return Step::wait;
  }
  return Step::read;
}

// Feeds the unread bytes to the parser, which reports how many it used. Using none means that it
// needs more input; using some leads to another round, since a further line or body piece may
// already be buffered.
Http1Exchange::Step Http1Exchange::do_parse() noexcept {
  if (!more_input_waiting()) return need_input();
  if (!parser_ && !take_parser()) {
    transport_.close();
    return Step::wait;
  }
  auto result = parser_->feed({input_.get() + parse_pos_, input_size_ - parse_pos_});
  if (!result) return fail(static_cast<unsigned>(result.error()));
  const std::size_t used = *result;
  if (phase_ == Phase::idle && parser_->started()) {
    phase_ = Phase::head;
    // Start of the head's time-out and of the duration in the access log.
    started_ = now();
  }
  if (phase_ == Phase::idle || phase_ == Phase::head) {
    // The head is consumed line by line as it arrives; its bytes stay where they are.
    parse_pos_ += used;
    if (parser_->head_done()) return on_head();
    return used > 0 ? Step::parse : need_input();
  }
  // Body bytes are copied out as they are consumed, so the buffer keeps the head and what
  // is still unread.
  if (used > 0) {
    // With parse_pos_ 100, input_size_ 160 and 40 bytes used, the last 20 bytes move down to 100
    // and input_size_ becomes 120. parse_pos_ stays, so the head in front of it is untouched.
    std::memmove(input_.get() + parse_pos_, input_.get() + parse_pos_ + used, input_size_ - parse_pos_ - used);
    input_size_ -= used;
  }
  if (parser_->message_done()) return dispatch();
  return used > 0 ? Step::parse : need_input();
}

Http1Exchange::Step Http1Exchange::on_head() noexcept {
  auto plan = check_head(*parser_, listener_->settings.on_upgrade != nullptr);
  if (!plan) return fail(static_cast<unsigned>(plan.error()));
  plan_ = *plan;
  phase_ = Phase::body;
  last_activity_ = now();
  // A request without a body is complete with its head, so it is dispatched without another feed.
  if (parser_->message_done()) return dispatch();
  // The client waits for the interim answer only while none of the body has arrived.
  if (plan_.expect_continue && !more_input_waiting()) {
    // If this flush cannot send everything, need_input sees the output and chooses Step::write
    // before it reads on.
    if (transport_.append(continue_answer)) transport_.flush();
  }
  return Step::parse;
}

// Fills the handle for the callbacks and gets the request answered. Everything set here lasts
// until end_request, which on_answered calls after the callback has returned.
Http1Exchange::Step Http1Exchange::dispatch() noexcept {
  method_object_ = Object::text(parser_->method());
  path_object_ = Object::text(plan_.path);
  h_.method = method_object_.handle();
  h_.path = path_object_.handle();
  if (plan_.query) {
    query_object_ = Object::text(*plan_.query);
    h_.query = query_object_.handle();
  } else {
    h_.query = 0;
  }
  h_.body = body_.size() > 0 ? body_object_.handle() : 0;
  headers_object_ = Object::headers(parser_->fields());
  h_.headers = headers_object_.handle();
  // The status is set anew for each request, so one chosen by an earlier callback does not carry
  // over.
  h_.status = 200;
  h_.udata = listener_->settings.udata;

  const http_settings_s &settings = listener_->settings;
  phase_ = Phase::dispatch;
  if (plan_.upgrade) {
    settings.on_upgrade(&h_, const_cast<char *>(plan_.upgrade->data()), plan_.upgrade->size());
  } else {
    // send_file returns -1 without having answered, for instance when no file fits, and leaves the
    // phase at dispatch, so on_request can still answer.
    const bool served = settings.public_folder != nullptr &&
                        send_file({settings.public_folder, settings.public_folder_length}, plan_.path) == 0;
    if (!served) settings.on_request(&h_);
  }
  // A callback that returned without answering gets an empty answer, so the client is not left
  // waiting.
  if (phase_ == Phase::dispatch) finish();
  return on_answered();
}

Http1Exchange::Step Http1Exchange::on_answered() noexcept {
  // Must be read before end_request, which resets plan_ and with it keep_alive.
  const bool keep_alive = plan_.keep_alive && !stopping_;
  end_request();
  if (!transport_.is_open()) return Step::wait;
  if (!keep_alive) {
    phase_ = Phase::closing;
    return Step::write;
  }
  return batching() ? Step::parse : Step::write;
}

// Whether the answer may wait for those of requests already buffered. A file in the output, or
// reaching the limit of bytes or answers, ends the batch. When on_answered asks, plan_ is already
// reset and its keep_alive is true; the closing case has been handled before that.
bool Http1Exchange::batching() const noexcept {
  return plan_.keep_alive && !stopping_ && more_input_waiting() && !transport_.has_file() &&
         transport_.pending_bytes() < limits::batch_bytes && answers_waiting_ < limits::batch_answers;
}

// Sends at once, from within the callback. If output remains, the log lines stay until do_write
// has flushed it.
void Http1Exchange::send_now() noexcept {
  if (transport_.flush() == Transport::Flush::done) write_log_lines();
}

Http1Exchange::Step Http1Exchange::do_write() noexcept {
  switch (transport_.flush()) {
  case Transport::Flush::done: return on_written();
  case Transport::Flush::blocked:
  case Transport::Flush::failed: return Step::wait;
  }
  return Step::wait;
}

Http1Exchange::Step Http1Exchange::on_written() noexcept {
  write_log_lines();
  last_activity_ = now();
  // While stopping, a connection with no unread input closes directly; one with unread input
  // lingers below.
  if (stopping_ && !more_input_waiting()) {
    transport_.close();
    return Step::wait;
  }
  if (phase_ == Phase::closing || stopping_) {
    // A client still sending would get a reset that destroys the answer: read until it stops.
    transport_.start_lingering();
    linger_since_ = now();
    transport_.drain();
    return Step::wait;
  }
  return Step::parse;
}

// Answers with an error and closes afterwards. The order matters: log_answer needs the parser and
// plan_ that end_request lets go, and end_request sets the phase to idle, so closing has to be set
// after it.
Http1Exchange::Step Http1Exchange::fail(unsigned status) noexcept {
  ErrorAnswer answer(status, current_date_text());
  log_answer(status, answer.body().size());
  transport_.append(answer.head(), answer.body());
  end_request();
  phase_ = Phase::closing;
  return Step::write;
}

// For callers outside the step loop, such as on_tick: the step returned by fail is not run here,
// so resume takes up the pending output.
void Http1Exchange::reject(unsigned status) noexcept {
  fail(status);
  resume();
}

void Http1Exchange::give_answer(unsigned long status, std::string_view head, std::string_view body,
                                std::uint64_t logged_length) noexcept {
  // Set before anything is sent: from here on send_body and send_file return -1 and finish does
  // nothing, so a request gets one answer.
  phase_ = Phase::answered;
  log_answer(status, logged_length);
  if (transport_.append(head, body) && !batching()) send_now();
}

void Http1Exchange::log_answer(unsigned long status, std::uint64_t length) noexcept {
  // Counted even with logging off, as batching limits the number of answers by it.
  ++answers_waiting_;
  if (listener_->settings.log == 0) return;
  AccessLogEntry entry;
  entry.peer = {peer_.data(), peer_size_};
  entry.date = current_date_text();
  if (parser_) {
    entry.method = parser_->method();
    // An accepted head's path, else what the request line names, up to its query.
    const std::string_view target = parser_->target();
    entry.path = plan_.path.empty() ? target.substr(0, target.find('?')) : plan_.path;
    if (!entry.method.empty()) entry.version = parser_->version_text();
  }
  entry.status = status;
  entry.length = length;
  // In the idle phase no request has begun, so started_ holds no time that belongs to this answer.
  entry.milliseconds = phase_ == Phase::idle ? 0 : whole_milliseconds(loop_->time().now() - started_);
  append_access_log_line(entry, log_lines_);
}

void Http1Exchange::write_log_lines() noexcept {
  answers_waiting_ = 0;
  if (!log_lines_.empty()) write_access_log_lines(log_lines_);
}

// Drops what belongs to the request and makes parse_pos_ the start of the next. With more input
// buffered the same parser begins again at once; otherwise the parser goes back to the loop, and
// so does the empty input buffer if it has the standard size.
void Http1Exchange::end_request() noexcept {
  body_.reset();
  h_.method = h_.path = h_.query = h_.body = h_.headers = 0;
  plan_ = {};
  // The set-aside buffer holds the head's text, so views into that head end here.
  retired_input_.reset();
  request_begin_ = parse_pos_;
  phase_ = Phase::idle;
  if (more_input_waiting() && parser_) {
    parser_->begin(listener_->parser_limits, body_);
  } else {
    give_back_parser();
    if (!more_input_waiting()) {
      // Must come before return_idle_input, which keeps a buffer whose input_size_ is not 0.
      input_size_ = request_begin_ = parse_pos_ = 0;
      return_idle_input();
    }
  }
}

// Moves the current request to the front of the buffer. With request_begin_ 300, parse_pos_ 420
// and input_size_ 1000, 700 bytes move, and the last two become 120 and 700. The regions may
// overlap, hence memmove.
void Http1Exchange::compact_input() noexcept {
  const char *from = input_.get() + request_begin_;
  const std::size_t head = parse_pos_ - request_begin_;
  std::memmove(input_.get(), from, input_size_ - request_begin_);
  if (parser_) parser_->rebase(from, head, input_.get());
  auto follow = [from, head, to = input_.get()](std::string_view &view) {
    // Only views inside the moved head are shifted. The path "/" and the upgrade "sse" may be
    // literals set by check_head and must keep their pointers.
    if (!view.empty() && view.data() >= from && view.data() + view.size() <= from + head)
      view = {to + (view.data() - from), view.size()};
  };
  follow(plan_.path);
  if (plan_.query) follow(*plan_.query);
  if (plan_.upgrade) follow(*plan_.upgrade);
  input_size_ -= request_begin_;
  parse_pos_ -= request_begin_;
  request_begin_ = 0;
}

// Makes room for at least one more byte, or returns false when a bound is reached or memory runs
// out. It first reuses the space of finished requests, then grows the buffer for a head, or gives
// a body a buffer of its own.
bool Http1Exchange::ensure_input_space() noexcept {
  if (input_size_ < input_capacity_) return true;
  // Earlier requests' bytes at the front make room first.
  if (request_begin_ > 0) {
    compact_input();
    return true;
  }
  if (phase_ == Phase::idle || phase_ == Phase::head) {
    if (!parser_ && !take_parser()) return false;
    const std::size_t limit = parser_->head_buffer_limit() + 1;
    if (input_capacity_ >= limit) return false;
    // Doubles up to the limit: with a limit of 20001, a capacity of 8192 grows to 16384 and then
    // to 20001. A full buffer of that size is refused above.
    const std::size_t capacity = std::min(limit, input_capacity_ * 2);
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
    if (!bigger) return false;
    std::memcpy(bigger.get(), input_.get(), input_size_);
    // The parser's views must be moved while the old buffer still exists; the next line frees it.
    // plan_ needs no such care, as it is filled only once the head is done.
    parser_->rebase(input_.get(), input_size_, bigger.get());
    input_ = std::move(bigger);
    input_capacity_ = capacity;
    return true;
  }
  // The head's views point into this buffer: it stays aside until the request is done,
  // and the body's unread bytes move to a fresh buffer.
  const std::size_t tail = input_size_ - parse_pos_;
  // Here the buffer holds no head, only body bytes, so it may be replaced by a larger one until it
  // reaches the body limit. A buffer that still holds the head is set aside whatever its size.
  if (parse_pos_ == 0 || retired_input_) {
    if (input_capacity_ >= limits::body_read_buffer_size) return false;
  }
  // Twice the unread bytes, kept between the two buffer sizes. If that leaves no free byte behind
  // the tail, the next line gives up.
  const std::size_t capacity = std::min(limits::body_read_buffer_size, std::max(limits::read_buffer_size, tail * 2));
  if (capacity <= tail) return false;
  std::unique_ptr<char[]> fresh(new (std::nothrow) char[capacity]);
  if (!fresh) return false;
  std::memcpy(fresh.get(), input_.get() + parse_pos_, tail);
  // Only the first buffer is kept, as it holds the head. Later ones held body bytes alone, already
  // copied, and are freed by the next assignment.
  if (!retired_input_) retired_input_ = std::move(input_);
  input_ = std::move(fresh);
  input_capacity_ = capacity;
  input_size_ = tail;
  parse_pos_ = 0;
  return true;
}

// Lets go of an empty buffer, so that idle connections hold none. Only buffers of the standard
// size return to the loop for reuse; grown ones are freed.
void Http1Exchange::return_idle_input() noexcept {
  if (!input_ || input_size_ != 0) return;
  if (input_capacity_ == limits::read_buffer_size) loop_->give_input_buffer(std::move(input_));
  input_.reset();
  input_capacity_ = 0;
}

bool Http1Exchange::take_parser() noexcept {
  parser_ = loop_->take_parser();
  // The parser is tied to body_, which collects the decoded body, and to this listener's limits.
  if (parser_) parser_->begin(listener_->parser_limits, body_);
  return static_cast<bool>(parser_);
}

void Http1Exchange::give_back_parser() noexcept {
  if (parser_) loop_->give_parser(std::move(parser_));
}

void Http1Exchange::on_closed() noexcept {
  // In these phases dispatch is still running further up the stack, and on_answered calls
  // end_request once the callback returns.
  if (phase_ == Phase::dispatch || phase_ == Phase::answered) return; // the callbacks still read it
  end_request();
  input_size_ = request_begin_ = parse_pos_ = 0;
  return_idle_input();
  log_lines_.clear();
  answers_waiting_ = 0;
}

// Applies the one time-out that fits the state: lingering and pending output come first, whatever
// the phase, then the phase decides. An idle connection is closed silently, while an unfinished
// request is answered with 408.
void Http1Exchange::on_tick(Clock::time_point now) noexcept {
  const auto timeout = std::chrono::seconds(listener_->timeout_seconds);
  if (transport_.lingering()) {
    if (now - linger_since_ >= limits::linger_time) transport_.close();
    return;
  }
  // An answer going out is given up only when the client took nothing for the time-out.
  if (transport_.has_output()) {
    if (transport_.took_bytes()) last_activity_ = now;
    else if (now - last_activity_ >= timeout) transport_.close();
    return;
  }
  switch (phase_) {
  case Phase::idle:
    if (now - last_activity_ >= timeout) transport_.close();
    return;
  case Phase::head:
    // Measured from the first byte of the head, however recently more of it arrived.
    if (now - started_ >= timeout) reject(408);
    return;
  case Phase::body:
    if (now - last_activity_ >= timeout) reject(408);
    return;
  case Phase::dispatch:
  case Phase::answered:
  case Phase::closing: return;
  }
}

// Marks the connection as stopping. With output pending it stays open, and on_written closes it or
// lets it linger; a lingering one has sent its answer already and is closed now.
void Http1Exchange::on_stop() noexcept {
  stopping_ = true;
  // Answers going out may finish within the loop's grace time.
  if (!transport_.has_output() || transport_.lingering()) transport_.close();
}

// Searches the recorded fields in order and returns the first match, ignoring case. The view
// points at the request's own text and ends with the request.
std::optional<std::string_view> Http1Exchange::header(std::string_view name) const noexcept {
  if (!parser_) return std::nullopt;
  for (const HeaderField &field : parser_->fields())
    if (equal_ignoring_case(field.name, name)) return field.value;
  return std::nullopt;
}

// Returns a header's value, with repeated fields joined into one list: "a" and "b" become "a, b".
// The scratch string is used only for repeated fields, and the view then lasts only as long as the
// scratch is unchanged.
std::optional<std::string_view> Http1Exchange::joined(KnownHeader header, std::string &scratch) const noexcept {
  if (parser_->count(header) <= 1) return parser_->first(header);
  try {
    scratch.clear();
    for (const HeaderField &field : parser_->fields()) {
      if (field.known != header) continue;
      if (!scratch.empty()) scratch += ", ";
      scratch += field.value;
    }
  } catch (...) {
    return parser_->first(header);
  }
  return std::string_view(scratch);
}

int Http1Exchange::send_body(const void *data, std::size_t length) noexcept {
  // Refuses a second answer, and a call outside a callback or after the connection was closed.
  if (phase_ != Phase::dispatch || !transport_.is_open()) return -1;
  answer_with_body(data == nullptr ? std::string_view() : std::string_view(static_cast<const char *>(data), length));
  return 0;
}

void Http1Exchange::finish() noexcept {
  if (phase_ != Phase::dispatch || !transport_.is_open()) return;
  answer_with_body({});
}

void Http1Exchange::answer_with_body(std::string_view body) noexcept {
  const std::string_view date = current_date_text();
  AnswerHead head(h_.status);
  head.line("connection", plan_.keep_alive ? "keep-alive" : "close");
  head.line("content-length", static_cast<std::uint64_t>(body.size()));
  head.line("date", date);
  head.line("last-modified", date);
  // Kept before a HEAD request empties the body: for 5 bytes, both content-length and the log say
  // 5 although none are sent.
  const std::uint64_t length = body.size();
  if (is_head_request()) body = {};
  give_answer(h_.status, head.finish(), body, length);
}

// Returns 0 once an answer is given. Every -1 comes before the phase changes and before any
// output, so the caller may still answer in another way.
int Http1Exchange::send_file(std::string_view prefix, std::optional<std::string_view> encoded) noexcept {
  if (phase_ != Phase::dispatch || !transport_.is_open()) return -1;
  FileRequest request;
  request.method = parser_->method();
  // Each header has its own scratch string, as the joined views must all stand until answer_file
  // has read them.
  request.if_match = joined(KnownHeader::if_match, joined_[0]);
  request.if_unmodified_since = joined(KnownHeader::if_unmodified_since, joined_[1]);
  request.if_none_match = joined(KnownHeader::if_none_match, joined_[2]);
  request.if_modified_since = joined(KnownHeader::if_modified_since, joined_[3]);
  request.if_range = joined(KnownHeader::if_range, joined_[4]);
  request.range = joined(KnownHeader::range, joined_[5]);
  request.accept_encoding = joined(KnownHeader::accept_encoding, joined_[6]);
  // A plain cast would cut the upper bits: 4294967496 would turn into 200.
  request.status = h_.status > 0xffffffffu ? 500u : static_cast<unsigned>(h_.status);
  std::optional<FileAnswer> answer;
  try {
    answer = answer_file(request, prefix, encoded, &loop_->file_cache());
  } catch (...) {
    // An exception must not leave this function, since it is noexcept and the program would end.
    return -1;
  }
  if (!answer) return -1;

  AnswerHead head(answer->status);
  head.line("connection", plan_.keep_alive ? "keep-alive" : "close");
  head.raw(answer->headers.text());
  if (answer->content_length) head.line("content-length", *answer->content_length);
  head.line("date", current_date_text());
  const std::string_view head_text = head.finish();
  if (!head.ok()) return -1;

  // A file's bytes go out from the descriptor behind the head. HEAD requests, empty files and
  // answers made of text take the path below.
  if (!is_head_request() && answer->file && answer->length > 0) {
    phase_ = Phase::answered;
    log_answer(answer->status, answer->length);
    // The request counts as answered even if the head could not be queued, so the result is 0 and
    // no other answer is tried.
    if (!transport_.append(head_text)) return 0;
    transport_.append_file(std::move(answer->file), answer->offset, answer->length);
    send_now();
    return 0;
  }
  const std::string_view body = is_head_request() ? std::string_view() : answer->text_body;
  // An answer without a content length is logged with 0.
  give_answer(answer->status, head_text, body, answer->content_length.value_or(0));
  return 0;
}

} // namespace engine

extern "C" {

int http_send_body(http_s *h, void *data, uintptr_t length) {
  engine::Http1Exchange *exchange = engine::Http1Exchange::of(h);
  if (exchange == nullptr) return -1;
  return exchange->send_body(data, static_cast<std::size_t>(length));
}

int http_sendfile2(http_s *h, const char *prefix, size_t prefix_len, const char *encoded, size_t encoded_len) {
  engine::Http1Exchange *exchange = engine::Http1Exchange::of(h);
  if (exchange == nullptr || prefix == nullptr) return -1;
  // A null `encoded` is passed on as no value, which is distinct from an empty path.
  std::optional<std::string_view> encoded_text;
  if (encoded != nullptr) encoded_text = std::string_view(encoded, encoded_len);
  return exchange->send_file({prefix, prefix_len}, encoded_text);
}

void http_finish(http_s *h) {
  engine::Http1Exchange *exchange = engine::Http1Exchange::of(h);
  if (exchange != nullptr) exchange->finish();
}

// Nothing is copied: the result points into the request's text, is valid until the request ends,
// and must be read by its length, not up to a NUL. A missing header gives a null pointer, so it
// can be told from an empty value.
fio_str_info_s http_request_header(http_s *h, const char *name, size_t name_len) {
  engine::Http1Exchange *exchange = engine::Http1Exchange::of(h);
  if (exchange == nullptr || name == nullptr) return {0, 0, nullptr};
  auto value = exchange->header({name, name_len});
  if (!value) return {0, 0, nullptr};
  return {value->size(), value->size(), const_cast<char *>(value->data())};
}

} // extern "C"
