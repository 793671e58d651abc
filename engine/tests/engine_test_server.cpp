// A small server on the engine's C interface, for the tests that talk to it over loopback.
//
//   engine_test_server PORT [PUBLIC_FOLDER]
//
// Settings from the environment (unset: the engine's defaults): ENGINE_TEST_TIMEOUT,
// ENGINE_TEST_MAX_HEADER, ENGINE_TEST_MAX_BODY, ENGINE_TEST_MAX_CLIENTS,
// ENGINE_TEST_THREADS, ENGINE_TEST_WORKERS; ENGINE_TEST_UPGRADE=1 installs on_upgrade;
// ENGINE_TEST_LOG=0 turns the access log off, which is on when unset.
// Reports (never on standard error, which belongs to the access log) go to standard output.
#include "http.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

std::string_view text(FIOBJ o) {
  if (o == 0) return {};
  fio_str_info_s view = fiobj_obj2cstr(o);
  return {view.data, view.len};
}

int answer(http_s *h, std::string_view body) {
  return http_send_body(h, const_cast<char *>(body.data()), body.size());
}

void report(std::string_view line) {
  std::string out(line);
  out += '\n';
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
}

void on_request(http_s *h) {
  const std::string_view path = text(h->path);
  if (path == "/body") {
    answer(h, "hello");
  } else if (path == "/status") {
    h->status = 404;
    answer(h, "gone");
  } else if (path == "/set-status") {
    // /set-status?N answers "status" with the status N.
    h->status = std::strtoul(std::string(text(h->query)).c_str(), nullptr, 10);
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
    report("twice second=" + std::to_string(second) + " path=" + std::string(text(h->path)));
  } else if (path == "/slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answer(h, "slow");
  } else if (path == "/big") {
    // /big?N answers N bytes of 'x' (at most 64 MiB).
    const unsigned long size = std::strtoul(std::string(text(h->query)).c_str(), nullptr, 10);
    std::string body(std::min(size, 64ul << 20), 'x');
    answer(h, body);
  } else if (path == "/header") {
    // /header?NAME answers the request's NAME header, or "(none)".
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

void on_upgrade(http_s *h, char *protocol, size_t length) {
  answer(h, "upgrade:" + std::string(protocol, length));
}

void on_finish(http_settings_s *) { report("finish"); }

unsigned long setting(const char *name, unsigned long fallback) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::strtoul(value, nullptr, 10) : fallback;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  http_settings_s settings{};
  settings.on_request = on_request;
  settings.on_finish = on_finish;
  if (setting("ENGINE_TEST_UPGRADE", 0) != 0) settings.on_upgrade = on_upgrade;
  if (argc > 2) {
    settings.public_folder = argv[2];
    settings.public_folder_length = std::strlen(argv[2]);
  }
  settings.log = static_cast<uint8_t>(setting("ENGINE_TEST_LOG", 1) != 0);
  settings.timeout = static_cast<uint8_t>(setting("ENGINE_TEST_TIMEOUT", 0));
  settings.max_header_size = setting("ENGINE_TEST_MAX_HEADER", 0);
  settings.max_body_size = setting("ENGINE_TEST_MAX_BODY", 0);
  settings.max_clients = static_cast<intptr_t>(setting("ENGINE_TEST_MAX_CLIENTS", 0));
  const char *address = std::getenv("ENGINE_TEST_ADDRESS");
  if (http_listen(argv[1], address, settings) == -1) {
    report("listen failed");
    return 1;
  }
  fio_start({static_cast<int16_t>(setting("ENGINE_TEST_THREADS", 1)),
             static_cast<int16_t>(setting("ENGINE_TEST_WORKERS", 1))});
  report("stopped");
  return 0;
}
