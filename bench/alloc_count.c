/*
 * Counts heap calls of the process it is preloaded into:
 *
 *   ALLOC_COUNT_FILE=/path LD_PRELOAD=./alloc_count.so program ...
 *
 * The counters live in the named file, mapped shared, so another process reads them while
 * the program runs: five little-endian 64-bit words, in the order malloc, calloc, realloc,
 * free, aligned (posix_memalign, aligned_alloc, memalign, valloc, pvalloc).
 * The real work is glibc's own __libc_* entry points, so no symbol lookup (which itself
 * allocates) is needed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void __libc_free(void *);
extern void *__libc_memalign(size_t, size_t);

enum { MALLOC, CALLOC, REALLOC, FREE, ALIGNED, COUNTERS };

/* Calls made before the file is mapped land here and are not reported. */
static uint64_t early[COUNTERS];
static uint64_t *counters = early;

static void count(int which) { __atomic_fetch_add(&counters[which], 1, __ATOMIC_RELAXED); }

__attribute__((constructor)) static void map_counters(void) {
  const char *name = getenv("ALLOC_COUNT_FILE");
  if (name == NULL) return;
  int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(uint64_t) * COUNTERS) == 0) {
    void *p = mmap(NULL, sizeof(uint64_t) * COUNTERS, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counters = p;
  }
  close(fd);
}

void *malloc(size_t n) {
  count(MALLOC);
  return __libc_malloc(n);
}

void *calloc(size_t k, size_t n) {
  count(CALLOC);
  return __libc_calloc(k, n);
}

void *realloc(void *p, size_t n) {
  count(REALLOC);
  return __libc_realloc(p, n);
}

void free(void *p) {
  if (p == NULL) return;
  count(FREE);
  __libc_free(p);
}

void *memalign(size_t alignment, size_t n) {
  count(ALIGNED);
  return __libc_memalign(alignment, n);
}

void *aligned_alloc(size_t alignment, size_t n) {
  count(ALIGNED);
  return __libc_memalign(alignment, n);
}

int posix_memalign(void **out, size_t alignment, size_t n) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count(ALIGNED);
  void *p = __libc_memalign(alignment, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t n) {
  count(ALIGNED);
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), n);
}

void *pvalloc(size_t n) {
  count(ALIGNED);
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return __libc_memalign(page, (n + page - 1) / page * page);
}
