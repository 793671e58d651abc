/*
 * Turns one http_listen call into a bound, listening, non-blocking socket, kept with the engine's
 * own copy of the settings in a process-wide list. Zeros in the settings are filled in first, then
 * the port and address choose between a Unix socket, every interface, or one resolved address. The
 * list owns each listener until close_listeners empties it, which fio_start does after its loops
 * have ended.
 */
#include "listener.hpp"

#include "process.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace engine {
namespace {

// The kernel silently lowers this to its own somaxconn when that is smaller.
constexpr int listen_backlog = 4096;

// A socket bound to `address` and listening, or none.
FileDescriptor listen_on(int family, const sockaddr *address, socklen_t length) noexcept {
  FileDescriptor socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return {};
  int on = 1;
  // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT; it
  // has to be set before bind.
  if (family != AF_UNIX) ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Clears V6ONLY whatever the system default is, so a socket on the IPv6 wildcard takes IPv4
  // clients too, as mapped addresses.
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(socket.get(), address, length) != 0 || ::listen(socket.get(), listen_backlog) != 0) return {};
  return socket;
}

// No address: every interface, on one dual-stack socket where IPv6 exists.
FileDescriptor listen_everywhere(std::uint16_t port) noexcept {
  // The probe only asks whether the kernel offers IPv6 sockets. Once it does, a failed bind on the
  // IPv6 socket is final: IPv4 is tried only when the probe fails.
  if (FileDescriptor probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)); probe) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(port);
    any6.sin6_addr = in6addr_any;
    return listen_on(AF_INET6, reinterpret_cast<const sockaddr *>(&any6), sizeof any6);
  }
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = htons(port);
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  return listen_on(AF_INET, reinterpret_cast<const sockaddr *>(&any4), sizeof any4);
}

FileDescriptor listen_at(const char *address, const char *port) noexcept {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (::getaddrinfo(address, port, &hints, &found) != 0) return {};
  FileDescriptor socket;
  // Addresses are tried in the resolver's order and the first that binds and listens ends the
  // loop, so a name with several addresses gets one socket.
  for (addrinfo *at = found; at != nullptr && !socket; at = at->ai_next)
    socket = listen_on(at->ai_family, at->ai_addr, at->ai_addrlen);
  ::freeaddrinfo(found);
  return socket;
}

FileDescriptor listen_unix(const std::string &path) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The bound leaves room for the terminator copied below: with Linux's 108-byte sun_path, 107
  // characters fit and 108 are refused.
  if (path.empty() || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by an earlier run would make bind fail.
  struct stat existing{};
  // Only a socket is removed, and lstat does not follow a symbolic link; a regular file at the
  // path stays, and bind then fails.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());
  return listen_on(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

void apply_defaults(Listener &listener) noexcept {
  http_settings_s &s = listener.settings;
  if (s.max_header_size == 0) s.max_header_size = limits::default_max_header_size;
  if (s.max_body_size == 0) s.max_body_size = limits::default_max_body_size;
  if (s.ws_max_msg_size == 0) s.ws_max_msg_size = limits::default_ws_max_msg_size;
  if (s.timeout == 0) s.timeout = limits::default_timeout_seconds;
  if (s.ws_timeout == 0) s.ws_timeout = limits::default_ws_timeout_seconds;
  // The open-file limit caps the clients: with a limit of 1024 the capacity is 1024 - 64 = 960, so
  // a max_clients of 0, -1 or 5000 becomes 960, while 500 stays.
  const std::size_t capacity = connection_capacity();
  if (s.max_clients <= 0 || static_cast<std::size_t>(s.max_clients) > capacity)
    s.max_clients = static_cast<intptr_t>(capacity);
  listener.max_clients = static_cast<std::size_t>(s.max_clients);
  listener.timeout_seconds = s.timeout;
  listener.parser_limits = {.max_header_size = s.max_header_size,
                            .max_body_size = s.max_body_size,
                            .max_fields = limits::max_header_fields};
}

} // namespace

// Elements are held by pointer, so a Listener keeps its address when the vector grows; the loops
// hold raw pointers to them.
std::vector<std::unique_ptr<Listener>> &open_listeners() noexcept {
  static std::vector<std::unique_ptr<Listener>> listeners;
  return listeners;
}

// The list is cleared last, because on_finish receives settings whose texts point into the
// listener's strings.
void close_listeners() noexcept {
  auto &listeners = open_listeners();
  for (auto &listener : listeners) {
    listener->socket.reset();
    if (!listener->unix_path.empty()) ::unlink(listener->unix_path.c_str());
    if (listener->settings.on_finish != nullptr) listener->settings.on_finish(&listener->settings);
  }
  listeners.clear();
}

} // namespace engine

extern "C" intptr_t http_listen(const char *port, const char *address,
                                struct http_settings_s settings) {
  using namespace engine;
  std::unique_ptr<Listener> listener;
  try {
    listener = std::make_unique<Listener>();
    listener->settings = settings;
    if (settings.public_folder != nullptr) listener->public_folder = settings.public_folder;
  } catch (...) {
    return -1;
  }
  Listener &l = *listener;
  // Points at the listener's own string, so the caller's buffer need not outlive the call; an
  // empty folder becomes null.
  l.settings.public_folder = l.public_folder.empty() ? nullptr : l.public_folder.c_str();
  l.settings.public_folder_length = l.public_folder.size();
  apply_defaults(l);

  // A refused call still reports on_finish, with the defaults already filled in.
  auto fail = [&l]() -> intptr_t {
    if (l.settings.on_finish != nullptr) l.settings.on_finish(&l.settings);
    return -1;
  };
  if (settings.on_request == nullptr || settings.tls != nullptr || port == nullptr) return fail();
  std::string_view port_text(port);
  unsigned port_number = 0;
  // The whole text must be a number: "80a" stops short of the end, " 80" and "" do not parse, and
  // "70000" exceeds the range.
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port_number > 65535)
    return fail();

  // Port 0 selects a Unix socket, with the address as its path.
  if (port_number == 0) {
    if (address == nullptr) return fail();
    try {
      l.unix_path = address;
    } catch (...) {
      return fail();
    }
    l.socket = listen_unix(l.unix_path);
  } else if (address == nullptr || *address == '\0') {
    l.socket = listen_everywhere(static_cast<std::uint16_t>(port_number));
  } else {
    l.socket = listen_at(address, port);
  }
  if (!l.socket) return fail();
  const intptr_t id = l.socket.get();
  try {
    open_listeners().push_back(std::move(listener));
  } catch (...) {
    return -1;
  }
  return id;
}
