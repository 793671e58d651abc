// The real brelk binary, started for a test from a scratch working directory that holds
// src/public/index.html and, around the public folder, secret files that must never be served.
#pragma once

#include <testkit/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace hostile {

using namespace std::chrono_literals;

inline constexpr std::uint16_t port = 4000;
inline const std::string index_page = "<!doctype html><title>hostile index</title>\n";

/// Files outside src/public, and what each holds: no answer may contain any of these texts.
struct Secret {
  std::string_view path;
  std::string_view contents;
};
inline constexpr Secret secrets[] = {
    {"secret.txt", "TOP-SECRET-BESIDE-SRC"},
    {"src/secret.txt", "TOP-SECRET-IN-SRC"},
    {"src/publicity.txt", "TOP-SECRET-NEIGHBOUR-FILE"},
    {"src/public2/secret.txt", "TOP-SECRET-NEIGHBOUR-FOLDER"},
};

/// Whether `bytes` holds any secret's contents, or a line of the system's password file.
inline bool reveals_a_secret(std::string_view bytes) {
  for (const Secret &secret : secrets)
    if (bytes.find(secret.contents) != std::string_view::npos) return true;
  return bytes.find("root:x:0:0") != std::string_view::npos;
}

/// Lets this process hold as many sockets as its hard limit allows.
inline void raise_open_file_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

class RunningBrelk {
public:
  RunningBrelk() {
    dir_.write("src/public/index.html", index_page);
    for (const Secret &secret : secrets) dir_.write(secret.path, secret.contents);
  }

  testkit::ScratchDir &dir() { return dir_; }

  /// Starts the server and waits for its banner. Port 4000 may still be held for a moment
  /// by a server another test just stopped, so a start that finds it taken is tried again.
  /// With `open_files`, the server runs with that hard limit on open descriptors.
  bool start(std::optional<int> open_files = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      testkit::ChildProcess::Options options{
          .program = testkit::build_path("src/brelk"), .args = {}, .cwd = dir_.path()};
      if (open_files) {
        options.args = {"-c", "ulimit -n " + std::to_string(*open_files) + " && exec \"$0\"", options.program};
        options.program = "/bin/sh";
      }
      server_.emplace(std::move(options));
      if (server_->wait_for_stderr("Listening on 0.0.0.0:4000\n", 10s)) return true;
      const bool port_taken = server_->stderr_text().find("ListenError") != std::string::npos;
      if (!port_taken || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "brelk did not start: " << server_->stderr_text();
        return false;
      }
      server_.reset();
      std::this_thread::sleep_for(200ms);
    }
  }

  testkit::ChildProcess &process() { return *server_; }
  pid_t pid() const { return server_->pid(); }

  /// The server's open descriptors, as /proc lists them.
  std::size_t open_descriptors() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd"))
      ++count;
    return count;
  }

  /// Where each open descriptor leads ("socket:[123]", "/tmp/#456 (deleted)", ...).
  std::vector<std::string> descriptor_targets() const {
    std::vector<std::string> targets;
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", error)) {
      auto target = std::filesystem::read_symlink(entry.path(), error);
      if (!error) targets.push_back(target.string());
    }
    return targets;
  }

  /// Open files that have no name any more, such as temporary files for request bodies
  /// (the memory files holding the server's own output aside).
  std::size_t unnamed_files() const {
    std::size_t count = 0;
    for (const std::string &target : descriptor_targets())
      if (target.ends_with(" (deleted)") && !target.starts_with("/memfd:")) ++count;
    return count;
  }

  /// Resident memory in KiB, from /proc/PID/status.
  std::size_t resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
  }

  /// Sends SIGTERM and gives the wait status, if the process ended within `limit`.
  std::optional<int> terminate(std::chrono::milliseconds limit = 5000ms) {
    server_->signal(SIGTERM);
    return server_->wait(limit);
  }

private:
  testkit::ScratchDir dir_;
  std::optional<testkit::ChildProcess> server_;
};

/// Whether standard error holds a report of AddressSanitizer, UBSan or LeakSanitizer.
inline bool has_sanitizer_report(std::string_view err) {
  for (std::string_view marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                  "SUMMARY: UndefinedBehaviorSanitizer", "panic:"})
    if (err.find(marker) != std::string_view::npos) return true;
  return false;
}

} // namespace hostile
