// The routes the engine's tests talk to, on the engine's C interface: one on_request and one
// on_upgrade, given to http_listen by engine_test_server and to the in-process harness alike.
//
//   /body            "hello"
//   /status          404, "gone"
//   /set-status?N    status N, "status"
//   /none            no answer: the engine gives the empty one
//   /echo            the request body
//   /target          "path=<path> query=<query or (none)>"
//   /sendfile?NAME   the file NAME through http_sendfile2, or 404 "no file"
//   /twice           "first", then a second answer (refused), a status set too late and
//                    http_finish; reports "twice second=<what the second send returned> path=<path>"
//   /slow            "slow", after 300 ms in the callback
//   /big?N           N bytes of 'x' (at most 64 MiB)
//   /header?NAME     the request's NAME header, or "(none)"
//   /pid             the serving process's id
//   /stop            "stopping", then fio_stop()
//   on_upgrade       "upgrade:<protocol>"
#pragma once

#include <http.h>

#include <cstddef>
#include <string>

namespace engine_test {

/// Where a route's reports go when the listener's udata points at one; with no udata they
/// go to standard output, one line each (standard error belongs to the access log).
struct Reports {
  std::string lines;
};

void on_request(http_s *h);
void on_upgrade(http_s *h, char *protocol, std::size_t length);

} // namespace engine_test
