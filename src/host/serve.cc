#include "host/serve.h"

#include <utility>

#include "host/dispatch.h"
#include "protocol/frame.h"

namespace vornelle {
namespace {

// A reply too large for a frame is never simply not written: the browser
// would wait for an answer that never comes. A short error goes instead.
Status replyOrSayWhyNot(int out, Response reply) {
  Status written = writeReply(out, std::move(reply));
  if (written || written.error().text() != kReplyTooLarge) return written;
  return writeReply(out, errorResponse("The answer was too large to send."));
}

}  // namespace

Status serve(int in, int out, const std::string& home, const std::string& stateDir) {
  Message request;
  VN_TRY(readMessage(in, &request));
  auto answer = handle(ActionContext{home, stateDir, in, out}, std::move(request));
  if (!answer) return replyOrSayWhyNot(out, errorResponse(answer.error().text()));
  if (!answer->has_value()) return okStatus();  // answered on the channel already
  return replyOrSayWhyNot(out, std::move(**answer));
}

}  // namespace vornelle
