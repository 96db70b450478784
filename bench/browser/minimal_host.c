/* The cheapest possible native-messaging host, as a yardstick: it answers
 * every frame it reads with the same fixed frame and ends at end of input.
 * Built and run by bench.mjs; not part of the product. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "frame_io.h"

int main(void) {
  static const char reply[] = "{\"ok\":true}";
  char frame[4 + sizeof reply - 1];
  uint32_t replyLength = sizeof reply - 1;
  memcpy(frame, &replyLength, 4);
  memcpy(frame + 4, reply, replyLength);
  char* body = malloc(1024 * 1024);
  if (body == NULL) return 1;
  for (;;) {
    uint32_t length;
    if (readFully(&length, 4) != 0) return 0;
    if (length > 1024 * 1024 || readFully(body, length) != 0) return 1;
    if (write(1, frame, sizeof frame) != (ssize_t)sizeof frame) return 1;
  }
}
