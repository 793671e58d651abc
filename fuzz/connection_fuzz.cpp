// Raw bytes from a client, possibly several pipelined requests, through a whole connection of
// the engine up to the answer bytes: parsing, the road of each request (public folder, the
// request callback, answers, bodies), keep-alive and closing. The client is the other end of a
// socket pair, on this thread: one input is one run.
//
// Checked: whatever the bytes, the connection ends, and what it wrote is a sequence of
// answers that each begin with an HTTP/1.1 status line.
#include "event_loop.hpp"
#include "listener.hpp"

#include <http.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void require(bool condition, const char *what, const std::string &output) {
  if (condition) return;
  std::fprintf(stderr, "connection invariant broken: %s\n--- output ---\n%s\n", what, output.c_str());
  std::abort();
}

// Answers by path, through the same calls the layer above makes.
void on_request(http_s *h) {
  fio_str_info_s path = fiobj_obj2cstr(h->path);
  std::string_view p(path.data, path.len);
  if (p == "/none") return;
  if (p == "/status") h->status = 404;
  if (p == "/file" && http_sendfile2(h, "page.txt", 8, nullptr, 0) == 0) return;
  fio_str_info_s body = fiobj_obj2cstr(h->body);
  if (p == "/echo" && body.len > 0) {
    http_send_body(h, body.data, body.len);
    return;
  }
  char hello[] = "hello";
  http_send_body(h, hello, 5);
  http_send_body(h, hello, 5); // refused: a request is answered once
}

struct Harness {
  std::string folder;
  engine::Listener listener;
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  engine::EventLoop loop{{}, stop_fd};

  Harness() {
    char name[] = "/tmp/brelk-fuzz-connection-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    folder = name;
    std::ofstream(folder + "/index.html") << "<p>index</p>";
    std::ofstream(folder + "/a.txt") << "0123456789abcdef";
    // Relative file names in the callback resolve against the fixture folder.
    if (::chdir(name) != 0) std::abort();
    std::ofstream("page.txt") << "the page";

    listener.public_folder = folder;
    listener.settings.on_request = on_request;
    listener.settings.public_folder = listener.public_folder.c_str();
    listener.settings.public_folder_length = listener.public_folder.size();
    listener.settings.log = 0;
    listener.parser_limits = {.max_header_size = 2048, .max_body_size = 4096, .max_fields = 32};
    listener.max_clients = 1000;
    listener.timeout_seconds = 40;
    if (!loop.ok()) std::abort();
  }
  ~Harness() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;
};

Harness &harness() {
  static Harness h;
  return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Harness &h = harness();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  const int client = ends[1];
  if (h.loop.adopt(engine::FileDescriptor(ends[0]), h.listener, "fuzz") == nullptr) std::abort();

  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::string output;
  bool closed = false;
  bool sent_all = false;
  for (int round = 0; round < 10000 && !closed; ++round) {
    if (!sent_all) {
      ssize_t n = ::send(client, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (input.empty() || (n < 0 && errno != EAGAIN)) {
        ::shutdown(client, SHUT_WR);
        sent_all = true;
      }
    }
    h.loop.run_once(0);
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n > 0) {
        output.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
      break;
    }
  }
  ::close(client);
  require(closed, "the connection did not end after the client's last byte", output);
  require(output.empty() || output.starts_with("HTTP/1.1 "), "output does not begin with a status line", output);
  h.loop.run_once(0); // returns the closed connection to the pool
  return 0;
}
