// A small server on the engine's C interface, serving the test routes (test_routes.hpp), for the
// tests that need a process of their own: signals, stopping, workers, listen failures, the exit
// newline.
//
//   engine_test_server PORT [PUBLIC_FOLDER]
//
// Settings from the environment (unset: the engine's defaults): ENGINE_TEST_TIMEOUT,
// ENGINE_TEST_MAX_HEADER, ENGINE_TEST_MAX_BODY, ENGINE_TEST_MAX_CLIENTS,
// ENGINE_TEST_THREADS, ENGINE_TEST_WORKERS; ENGINE_TEST_UPGRADE=1 installs on_upgrade;
// ENGINE_TEST_LOG=0 turns the access log off, which is on when unset.
// Reports (never on standard error, which belongs to the access log) go to standard output.
#include "test_routes.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

void report(std::string_view line) {
  std::string out(line);
  out += '\n';
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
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
  settings.on_request = engine_test::on_request;
  settings.on_finish = on_finish;
  if (setting("ENGINE_TEST_UPGRADE", 0) != 0) settings.on_upgrade = engine_test::on_upgrade;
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
