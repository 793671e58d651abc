// libbrelk: one function, `add`, callable from C.
//
// Compiled without exceptions or RTTI and free of static constructors: the archive links into a
// plain C program with nothing but the C library behind it.
#include "brelk.h"

#include "runtime/panic.hpp"

#include <cstdint>

/// The exact sum of `a` and `b`. A sum outside the range of int32_t is a fatal error:
/// "integer overflow" is reported with the stack, and the process ends by SIGABRT.
extern "C" [[gnu::visibility("default")]] std::int32_t add(std::int32_t a, std::int32_t b) {
  std::int32_t sum;
  if (__builtin_add_overflow(a, b, &sum)) [[unlikely]]
    runtime::panic("integer overflow");
  return sum;
}
