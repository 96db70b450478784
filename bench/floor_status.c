/* The file operations a "statusBatch" for many IDs cannot avoid, and nothing
 * else: read one request frame, take every quoted 32-hex-digit ID from it,
 * and per ID do what the status reader must: open <id>.status relative to the
 * state folder and read it; for a running download the file's time (fstat)
 * and the cancel marker (faccessat); for a finished one a stat of the saved
 * file named in it. The reply is the status texts joined, one frame. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame_io.h"

static int isIdAt(const char* p, const char* end) {
  if (end - p < 34 || p[0] != '"' || p[33] != '"') return 0;
  for (int i = 1; i <= 32; ++i) {
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return 0;
  }
  return 1;
}

static char body[1048576];
static char reply[4 + 1048576];

int main(void) {
  uint32_t length;
  if (readFully(&length, 4) != 0 || length < 2 || length > sizeof body) return 1;
  if (readFully(body, length) != 0) return 1;
  const char* home = getenv("HOME");
  if (home == NULL) return 1;
  char stateDir[4096];
  snprintf(stateDir, sizeof stateDir, "%s/Library/Application Support/Vornelle", home);
  int dir = open(stateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 1;

  size_t used = 4;
  const char* end = body + length;
  for (const char* p = body; p < end; ++p) {
    if (!isIdAt(p, end)) continue;
    char name[64];
    snprintf(name, sizeof name, "%.32s.status", p + 1);
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[8192];
      ssize_t n = read(fd, text, sizeof text - 1);
      text[n > 0 ? n : 0] = '\0';
      if (strstr(text, "\"running\"") != NULL) {
        struct stat st;
        fstat(fd, &st);
        snprintf(name, sizeof name, "%.32s.cancel", p + 1);
        faccessat(dir, name, F_OK, 0);
      } else {
        char* file = strstr(text, "\"files\":[\"");
        char* close = file ? strchr(file + 10, '"') : NULL;
        if (close != NULL) {
          struct stat st;
          *close = '\0';
          stat(file + 10, &st);
          *close = '"';
        }
      }
      close(fd);
      if (n > 0 && used + (size_t)n < sizeof reply) {
        memcpy(reply + used, text, (size_t)n);
        used += (size_t)n;
      }
    }
    p += 33;
  }
  uint32_t replyLength = (uint32_t)(used - 4);
  memcpy(reply, &replyLength, 4);
  return write(1, reply, used) == (ssize_t)used ? 0 : 1;
}
