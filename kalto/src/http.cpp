/*
 * Holds a compile-time check on StatusCode's size and nothing that runs.
 */
#include "http.hpp"

namespace kalto::http {

static_assert(sizeof(StatusCode) == 2, "status codes are stored in 16 bits");

} // namespace kalto::http
