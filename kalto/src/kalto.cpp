/*
 * Turns a listener's settings into the engine's record, starts listening, and routes the engine's
 * C callbacks back to the handlers in those settings. The callbacks receive no listener, so each
 * reads the static pointer that a successful listen writes and returns without doing anything
 * while it is null. The request, upgrade and response callbacks wrap the engine's handle in a
 * stack frame and pass its record on by value; the finish callback hands over the engine's
 * settings record instead.
 */
#include <kalto/kalto.hpp>

#include <kalto/util.hpp>

#include <runtime/error_trace.hpp>
#include <runtime/panic.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <thread>

namespace kalto {
namespace {

constexpr std::size_t header_limit = 32768;
constexpr std::size_t default_body_limit = 52428800;
constexpr std::uint8_t default_timeout = 5;

// A request's record and its user context, on the stack of the callback that builds them.
// The record's flag pointer leads to its own storage, so the frame never moves.
struct RequestFrame {
  // Declared apart from the record because the record only points at it; both live exactly as long
  // as the callback's stack frame.
  request::UserContext user_context;
  Request record;

  // Borrows the four texts without copying; a text the engine does not have becomes an empty
  // optional, not an empty string.
  explicit RequestFrame(http_s *r) {
    record.path = util::fio2str(r->path);
    record.query = util::fio2str(r->query);
    record.body = util::fio2str(r->body);
    record.method = util::fio2str(r->method);
    record.h = r;
    record._is_finished_request_global = false;
    record._user_context = &user_context;
    // Copies of the record carry this same pointer, so a handler's copy marks the flag in this
    // frame. A copy kept after the callback returns would point at dead stack storage.
    record._is_finished = &record._is_finished_request_global;
  }
  // A copied frame's record would still point at the flag and user context of the frame it came
  // from, so copying is ruled out.
  RequestFrame(const RequestFrame &) = delete;
  RequestFrame &operator=(const RequestFrame &) = delete;
};

} // namespace

// Defaults replace only absent values: a set limit of 0 goes on as 0, while an unset body limit
// becomes 52428800.
http_settings_s engineSettings(const HttpListenerSettings &settings) noexcept {
  std::string_view folder = settings.public_folder.value_or(std::string_view());
  return http_settings_s{
      .on_request = settings.on_request ? theOneAndOnlyRequestCallBack : nullptr,
      .on_upgrade = settings.on_upgrade ? theOneAndOnlyUpgradeCallBack : nullptr,
      .on_response = settings.on_response ? theOneAndOnlyResponseCallBack : nullptr,
      .on_finish = settings.on_finish ? theOneAndOnlyFinishCallBack : nullptr,
      // udata and ws_max_msg_size stay with the layer: the engine gets none and 0 (its
      // default, 262144), which is what the program sets anyway.
      .udata = nullptr,
      .public_folder = settings.public_folder ? folder.data() : nullptr,
      .public_folder_length = folder.size(),
      .max_header_size = header_limit,
      .max_body_size = settings.max_body_size.value_or(default_body_limit),
      .max_clients = settings.max_clients.value_or(0),
      .tls = settings.tls ? settings.tls->fio_tls : nullptr,
      .reserved1 = 0,
      .reserved2 = 0,
      .reserved3 = 0,
      .ws_max_msg_size = 0,
      .timeout = settings.timeout.value_or(default_timeout),
      .ws_timeout = settings.ws_timeout,
      .log = static_cast<std::uint8_t>(settings.log ? 1 : 0),
      .is_client = 0,
  };
}

HttpListener HttpListener::init(const HttpListenerSettings &settings) {
  // A listener without a request handler is a programming error, so it ends in a panic and not in
  // an error result.
  if (settings.on_request == nullptr) runtime::panic("reached unreachable code");
  return HttpListener{settings};
}

runtime::Result<void> HttpListener::listen() {
  // The record is a snapshot: limits changed later do not reach it. The handlers are different,
  // since the callbacks read them from this listener's settings at each call.
  http_settings_s engine = engineSettings(settings);

  // Blocks the calling thread for 500 ms before the engine is asked to listen.
  std::this_thread::sleep_for(std::chrono::nanoseconds(500'000'000));

  std::array<char, 100> port_text;
  // to_chars writes no terminator, so its range stops one byte short to leave room for the NUL.
  // Port 4000 takes five bytes in all, and even a 20-digit number fits in the 99 offered.
  auto [end, ec] = std::to_chars(port_text.data(), port_text.data() + port_text.size() - 1,
                                 settings.port);
  if (ec != std::errc()) return runtime::fail(runtime::Error::NoSpaceLeft);
  *end = '\0';

  // A failure returns before the pointer below is written, so a listener published earlier stays
  // in place.
  if (http_listen(port_text.data(), settings.interface, engine) == -1)
    return runtime::fail(runtime::Error::ListenError);
  the_one_and_only_listener = this;
  return {};
}

void start(fio_start_args args) { fio_start(args); }

extern "C" void theOneAndOnlyRequestCallBack(http_s *r) {
  HttpListener *listener = HttpListener::the_one_and_only_listener;
  if (listener == nullptr) return;
  RequestFrame frame(r);
  // Writes through the flag pointer, so the request starts unfinished before the handler can
  // answer it.
  frame.record.markAsFinished(false);
  // init checks this too, but settings is a public field and can be changed afterwards.
  if (listener->settings.on_request == nullptr) runtime::panic("reached unreachable code");
  listener->settings.on_request(frame.record);
}

extern "C" void theOneAndOnlyUpgradeCallBack(http_s *r, char *target, std::size_t target_len) {
  HttpListener *listener = HttpListener::the_one_and_only_listener;
  if (listener == nullptr) return;
  RequestFrame frame(r);
  // The length alone cannot describe the protocol name, so a null target is fatal even with length
  // 0.
  if (target == nullptr) runtime::panic("attempt to use null value");
  if (listener->settings.on_upgrade == nullptr) runtime::panic("attempt to use null value");
  listener->settings.on_upgrade(frame.record, std::string_view(target, target_len));
}

extern "C" void theOneAndOnlyResponseCallBack(http_s *r) {
  HttpListener *listener = HttpListener::the_one_and_only_listener;
  if (listener == nullptr) return;
  RequestFrame frame(r);
  if (listener->settings.on_response == nullptr) runtime::panic("attempt to use null value");
  listener->settings.on_response(frame.record);
}

extern "C" void theOneAndOnlyFinishCallBack(http_settings_s *s) {
  HttpListener *listener = HttpListener::the_one_and_only_listener;
  if (listener == nullptr) return;
  if (listener->settings.on_finish == nullptr) runtime::panic("attempt to use null value");
  listener->settings.on_finish(s);
}

} // namespace kalto
