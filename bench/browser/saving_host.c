/* The least work a streamed save needs, as a yardstick beside minimal_host.c:
 * it answers the request with {"ready":true}, decodes each {"Chunk":"…"}
 * piece's base64 into one buffer, appends it to a file, answers {"ok":true},
 * and at the closing message flushes the file to storage, removes it and
 * answers {"id":"floor"}. No checks, no placement, no records.
 * Built and run by bench.mjs; not part of the product. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "frame_io.h"

static int reply(const char* body) {
  char frame[64];
  uint32_t length = (uint32_t)strlen(body);
  memcpy(frame, &length, 4);
  memcpy(frame + 4, body, length);
  return write(1, frame, 4 + length) == (ssize_t)(4 + length) ? 0 : -1;
}

static unsigned char value[256];

static size_t decode(const char* in, size_t size, unsigned char* out) {
  size_t n = 0;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t v = (uint32_t)value[(unsigned char)in[i]] << 18 |
                 (uint32_t)value[(unsigned char)in[i + 1]] << 12 |
                 (uint32_t)value[(unsigned char)in[i + 2]] << 6 |
                 (uint32_t)value[(unsigned char)in[i + 3]];
    out[n++] = (unsigned char)(v >> 16);
    if (in[i + 2] != '=') out[n++] = (unsigned char)(v >> 8);
    if (in[i + 3] != '=') out[n++] = (unsigned char)v;
  }
  return n;
}

int main(void) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) value[(unsigned char)alphabet[i]] = (unsigned char)i;
  char path[4096];
  snprintf(path, sizeof path, "%s/floor-save.bin", getenv("HOME") ? getenv("HOME") : "/tmp");
  char* body = malloc(1024 * 1024);
  unsigned char* piece = malloc(1024 * 1024);
  if (body == NULL || piece == NULL) return 1;
  int file = -1;
  for (;;) {
    uint32_t length;
    if (readFully(&length, 4) != 0) break;
    if (length > 1024 * 1024 || readFully(body, length) != 0) break;
    if (file < 0) {
      file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (file < 0 || reply("{\"ready\":true}") != 0) break;
    } else if (length > 12 && memcmp(body, "{\"Chunk\":\"", 10) == 0) {
      size_t n = decode(body + 10, length - 12, piece);
      if (write(file, piece, n) != (ssize_t)n || reply("{\"ok\":true}") != 0) break;
    } else {
      int flushed = fsync(file);
      close(file);
      unlink(path);
      return flushed == 0 && reply("{\"id\":\"floor\"}") == 0 ? 0 : 1;
    }
  }
  if (file >= 0) unlink(path);
  return 0;
}
