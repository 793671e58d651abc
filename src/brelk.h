/* libbrelk: one function, callable from C and C++. Link with libbrelk.a. */
#ifndef BRELK_H
#define BRELK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exact sum of a and b. A sum outside the range of int32_t is a fatal error: the report
   "thread <tid> panic: integer overflow" and a stack trace go to standard error, and the
   process ends by SIGABRT. */
int32_t add(int32_t a, int32_t b);

#ifdef __cplusplus
}
#endif

#endif
