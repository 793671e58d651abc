#include "test_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace engine_test {
namespace {

std::string_view text(FIOBJ o) {
  if (o == 0) return {};
  fio_str_info_s view = fiobj_obj2cstr(o);
  return {view.data, view.len};
}

int answer(http_s *h, std::string_view body) {
  return http_send_body(h, const_cast<char *>(body.data()), body.size());
}

void report(http_s *h, std::string_view line) {
  std::string out(line);
  out += '\n';
  if (h->udata != nullptr) {
    static_cast<Reports *>(h->udata)->lines += out;
    return;
  }
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
}

unsigned long query_number(http_s *h) { return std::strtoul(std::string(text(h->query)).c_str(), nullptr, 10); }

} // namespace

void on_request(http_s *h) {
  const std::string_view path = text(h->path);
  if (path == "/body") {
    answer(h, "hello");
  } else if (path == "/status") {
    h->status = 404;
    answer(h, "gone");
  } else if (path == "/set-status") {
    h->status = query_number(h);
    answer(h, "status");
  } else if (path == "/none") {
  } else if (path == "/echo") {
    answer(h, text(h->body));
  } else if (path == "/target") {
    std::string out = "path=" + std::string(path);
    out += h->query == 0 ? " query=(none)" : " query=" + std::string(text(h->query));
    answer(h, out);
  } else if (path == "/sendfile") {
    const std::string_view name = text(h->query);
    if (http_sendfile2(h, name.data(), name.size(), nullptr, 0) == -1) {
      h->status = 404;
      answer(h, "no file");
    }
  } else if (path == "/twice") {
    answer(h, "first");
    const int second = answer(h, "second");
    h->status = 500; // reaches nothing that is sent
    http_finish(h);
    report(h, "twice second=" + std::to_string(second) + " path=" + std::string(text(h->path)));
  } else if (path == "/slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answer(h, "slow");
  } else if (path == "/big") {
    std::string body(std::min(query_number(h), 64ul << 20), 'x');
    answer(h, body);
  } else if (path == "/header") {
    const std::string_view name = text(h->query);
    fio_str_info_s value = http_request_header(h, name.data(), name.size());
    answer(h, value.data == nullptr ? std::string("(none)") : std::string(value.data, value.len));
  } else if (path == "/pid") {
    answer(h, std::to_string(::getpid()));
  } else if (path == "/stop") {
    answer(h, "stopping");
    fio_stop();
  }
}

void on_upgrade(http_s *h, char *protocol, std::size_t length) {
  answer(h, "upgrade:" + std::string(protocol, length));
}

} // namespace engine_test
