// The engine's test server as a child process on a free loopback port.
#pragma once

#include <testkit/http_client.hpp>
#include <testkit/process.hpp>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine_test {

using Settings = std::vector<std::pair<std::string, std::string>>;

class TestServer {
public:
  /// Starts the server with the given ENGINE_TEST_* settings and waits until it accepts.
  explicit TestServer(const Settings &settings = {}, std::string public_folder = {})
      : port_(testkit::free_port()) {
    for (const auto &[name, value] : settings) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> args{std::to_string(port_)};
    if (!public_folder.empty()) args.push_back(public_folder);
    process_.emplace(testkit::ChildProcess::Options{.program = ENGINE_TEST_SERVER, .args = args});
    for (const auto &[name, value] : settings) ::unsetenv(name.c_str());
    // The port listens before the engine runs; it takes the signals over when it starts.
    ready_ = testkit::wait_for_port(port_) && process_->wait_until_catching(SIGTERM, std::chrono::seconds(5));
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  testkit::ChildProcess &process() { return *process_; }

private:
  std::uint16_t port_;
  std::optional<testkit::ChildProcess> process_;
  bool ready_ = false;
};

} // namespace engine_test
