/* Frame reading for the benchmarks' C yardsticks (floor_host.c,
 * floor_status.c, browser/minimal_host.c, browser/saving_host.c): each reads
 * frames of a 4-byte native-order length and a body from standard input. */
#ifndef VORNELLE_BENCH_FRAME_IO_H
#define VORNELLE_BENCH_FRAME_IO_H

#include <stddef.h>
#include <unistd.h>

/* Fills the buffer from standard input; -1 at end of input or on an error. */
static inline int readFully(void* buffer, size_t size) {
  char* at = (char*)buffer;
  while (size > 0) {
    ssize_t got = read(0, at, size);
    if (got <= 0) return -1;
    at += got;
    size -= (size_t)got;
  }
  return 0;
}

#endif
