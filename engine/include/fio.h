/* The engine's core C interface: objects, their text views, and the reactor's start and stop. */
#ifndef ENGINE_FIO_H
#define ENGINE_FIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A handle to an engine object (a string, or the request's header table). 0 is no object. */
typedef uintptr_t FIOBJ;

/** A text view of an object: capacity, length and the bytes, which the object owns. */
typedef struct fio_str_info_s {
  size_t capa;
  size_t len;
  char *data;
} fio_str_info_s;

/** Views an object as text. The view of 0 is the 4-byte text "null". */
fio_str_info_s fiobj_obj2cstr(FIOBJ o);

/** Reactor threads and worker processes; see fio_start for how 0 and negative values resolve. */
struct fio_start_args {
  int16_t threads;
  int16_t workers;
};

/**
 * Runs the reactor until SIGINT or SIGTERM (or fio_stop) stops it, then returns.
 * Both 0: the core count (at most 8) for each, one worker less above 3 cores.
 * A negative value is the core count divided by its magnitude; 0 beside a non-zero
 * value takes that value's magnitude; anything below 1 becomes 1.
 */
void fio_start(struct fio_start_args args);

/** Asks a running reactor to stop in order, as SIGINT does. Safe from any thread. */
void fio_stop(void);

#ifdef __cplusplus
}
#endif

#endif
