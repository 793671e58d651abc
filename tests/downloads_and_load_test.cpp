// brelk as downloads and load meet it: a reader that takes a large file slowly, more clients
// than the process has descriptors, and how the work spreads over the engine's threads.
#include "running_brelk.hpp"

#include <testkit/http_client.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback connection whose receive buffer is small, so the server's answer waits in the
// server's own socket while the client reads slowly.
int connect_with_small_buffer() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(hostile::port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what is there within `wait`, at most `most` bytes; false once the server has closed.
bool read_some(int fd, std::string &into, std::size_t most, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  std::string piece(most, '\0');
  const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
  if (n <= 0) return false;
  into.append(piece.data(), static_cast<std::size_t>(n));
  return true;
}

// The server's CPU time so far (user and system), from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  const long ticks = std::stol(values.at(11)) + std::stol(values.at(12)); // utime, stime
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The write calls each thread of the server has made, by thread id.
std::map<std::string, long> writes_by_thread(pid_t pid) {
  std::map<std::string, long> writes;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream io(task.path() / "io");
    for (std::string line; std::getline(io, line);)
      if (line.starts_with("syscw:")) writes[task.path().filename().string()] = std::stol(line.substr(6));
  }
  return writes;
}

// The time-out (5 s) means "the client took nothing": one that keeps taking bytes, however
// slowly, gets the whole file, also while the kernel reports no room to write for longer;
// one that takes nothing is closed.
TEST(Downloads, ASlowReaderGetsTheWholeFileAndOneThatTakesNothingIsClosed) {
  hostile::RunningBrelk server;
  std::string file(3 << 20, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i * 7 % 26);
  server.dir().write("src/public/large.bin", file);
  ASSERT_TRUE(server.start());
  const std::size_t idle_descriptors = server.open_descriptors();
  const std::string request = "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  const int slow = connect_with_small_buffer();
  const int stalled = connect_with_small_buffer();
  ASSERT_GE(slow, 0);
  ASSERT_GE(stalled, 0);
  for (int fd : {slow, stalled})
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  // About 4 KiB a second for 8 s: the answer waits in the server the whole time. The sweep
  // runs once a second, so the one that takes nothing is closed between 5 and 7 s.
  std::string received;
  const auto slow_until = Clock::now() + 8s;
  bool open = true;
  while (open && Clock::now() < slow_until) {
    open = read_some(slow, received, 1024, 250ms);
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(open) << "closed after " << received.size() << " bytes while the client kept reading";
  // Reading would take bytes: the server's own descriptors tell whether it let go. The slow
  // reader holds two, its socket and the file going out.
  EXPECT_EQ(server.open_descriptors(), idle_descriptors + 2) << "a client that took nothing for 8 s is still served";

  const std::size_t head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(received.find("content-length:" + std::to_string(file.size()) + "\r\n"), std::string::npos);
  const std::size_t whole = head_end + 4 + file.size();
  const auto fast_until = Clock::now() + 10s;
  while (open && received.size() < whole && Clock::now() < fast_until) open = read_some(slow, received, 1 << 16, 1000ms);
  ::close(slow);
  ::close(stalled);
  EXPECT_TRUE(received.substr(head_end + 4) == file) << received.size() - head_end - 4 << " body bytes";
}

// With more clients than descriptors the server stays idle, keeps serving the connections it
// has, answers the others 503 (or closes them), and takes new ones once descriptors free.
TEST(Load, OutOfDescriptorsTheServerStaysIdleAndRecovers) {
  hostile::raise_open_file_limit();
  hostile::RunningBrelk server;
  ASSERT_TRUE(server.start(48));

  std::vector<testkit::Connection> kept;
  for (int i = 0; i < 16; ++i) {
    kept.emplace_back(hostile::port);
    ASSERT_TRUE(kept.back().send("GET /home HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = kept.back().read_response();
    ASSERT_TRUE(answer) << "connection " << i;
    EXPECT_EQ(answer->body, "HOME!!!");
  }
  std::vector<testkit::Connection> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.emplace_back(hostile::port);
    crowd.back().send("GET /home HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int served = 0, refused = 0, closed = 0;
  for (testkit::Connection &c : crowd) {
    auto answer = c.read_response(false, 1000ms);
    if (!answer) ++closed;
    else if (answer->status == 503) ++refused;
    else if (answer->status == 200) ++served;
  }
  EXPECT_GT(refused, 0) << served << " served, " << closed << " closed";
  EXPECT_EQ(served + refused + closed, 200);

  // At the limit, with clients still waiting, the server uses next to no CPU.
  const auto before = cpu_time(server.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_time(server.pid()) - before, 200ms);

  for (testkit::Connection &c : kept) {
    ASSERT_TRUE(c.send("GET /home HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = c.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "HOME!!!");
  }
  crowd.clear();
  kept.clear();
  std::optional<testkit::Response> again;
  for (int attempt = 0; attempt < 50 && !(again && again->status == 200); ++attempt) {
    again = testkit::get(hostile::port, "/home");
    if (!again || again->status != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "HOME!!!");
  auto status = server.terminate();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The engine's two threads serve the requests; the main thread, which wrote the banner,
// only waits. New connections go to the thread serving fewer, so both carry the load.
TEST(Load, TwoEngineThreadsServeAndTheMainThreadWaits) {
  hostile::RunningBrelk server;
  ASSERT_TRUE(server.start());
  const std::string main_thread = std::to_string(server.pid());
  const auto before = writes_by_thread(server.pid());
  ASSERT_EQ(before.size(), 3u) << "the main thread and two engine threads";

  std::vector<testkit::Connection> connections;
  for (int i = 0; i < 8; ++i) connections.emplace_back(hostile::port);
  for (int round = 0; round < 25; ++round) {
    for (testkit::Connection &c : connections) {
      ASSERT_TRUE(c.send("GET /home HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(c.read_response());
    }
  }
  const auto after = writes_by_thread(server.pid());
  EXPECT_EQ(after.at(main_thread), before.at(main_thread)) << "the main thread wrote";
  for (const auto &[thread, writes] : after) {
    if (thread == main_thread) continue;
    // Each of 100 requests on a thread writes its warning line and its log line.
    EXPECT_GE(writes - before.at(thread), 100 * 2) << "thread " << thread;
  }
}

TEST(Process, SigpipeIsCaughtNotIgnored) {
  hostile::RunningBrelk server;
  ASSERT_TRUE(server.start());
  std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
  unsigned long long ignored = 0, caught = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  const unsigned long long sigpipe = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(ignored & sigpipe, 0u) << "an ignored SIGPIPE is inherited by every program started";
  EXPECT_NE(caught & sigpipe, 0u);
}

} // namespace
