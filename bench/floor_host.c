/* The least a native-messaging host can do for one request: read one frame
 * (4-byte native-order length, then the body) and write one fixed frame.
 * Any failure exits with status 1, as the real host does. */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "frame_io.h"

static const char kReply[] =
    "{\"statuses\":{},\"telegramBotSave\":true,\"telegramDirectSave\":true,"
    "\"telegramSave\":true,\"telegramStableFolder\":true,\"version\":\"1.2.44\"}";

int main(void) {
  static char body[1048576];
  uint32_t length;
  if (readFully(&length, 4) != 0) return 1;
  if (length < 2 || length > sizeof body) return 1;
  if (readFully(body, length) != 0) return 1;
  char frame[4 + sizeof kReply];
  uint32_t replyLength = (uint32_t)(sizeof kReply - 1);
  memcpy(frame, &replyLength, 4);
  memcpy(frame + 4, kReply, replyLength);
  return write(1, frame, 4 + replyLength) == (ssize_t)(4 + replyLength) ? 0 : 1;
}
