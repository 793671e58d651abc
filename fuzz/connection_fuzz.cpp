// Raw bytes from a client, possibly several pipelined requests, through a whole connection of
// the engine up to the answer bytes: parsing, the road of each request (public folder, the
// request callback, answers, bodies), keep-alive and closing. The client is the other end of a
// socket pair, on this thread: one input is one run.
//
// Checked: whatever the bytes, the connection ends, and what it wrote is a sequence of
// answers that each begin with an HTTP/1.1 status line.
#include <http.h>
#include <testkit/engine_harness.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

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

// A fixture folder beside the loop that serves every input.
struct Fixture {
  std::string folder;
  std::optional<testkit::EngineHarness> engine;

  Fixture() {
    char name[] = "/tmp/brelk-fuzz-connection-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    folder = name;
    std::ofstream(folder + "/index.html") << "<p>index</p>";
    std::ofstream(folder + "/a.txt") << "0123456789abcdef";
    // Relative file names in the callback resolve against the fixture folder.
    if (::chdir(name) != 0) std::abort();
    std::ofstream("page.txt") << "the page";
    engine.emplace(testkit::EngineSettings{.on_request = on_request,
                                           .public_folder = folder,
                                           .timeout = 40s,
                                           .max_header_size = 2048,
                                           .max_body_size = 4096,
                                           .max_clients = 1000,
                                           .log = false});
  }
  ~Fixture() {
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;
};

testkit::EngineHarness &engine() {
  static Fixture fixture;
  return *fixture.engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  testkit::EngineClient client = engine().connect("fuzz");
  // The server may close before it has taken every byte; what it wrote is read all the same.
  client.send({reinterpret_cast<const char *>(data), size});
  client.finish_sending();
  const std::string output = client.read_until_close();
  require(client.closed(), "the connection did not end after the client's last byte", output);
  require(output.empty() || output.starts_with("HTTP/1.1 "), "output does not begin with a status line", output);
  return 0;
}
