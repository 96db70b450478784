#include "host/serve.h"

#include <utility>

#include "host/dispatch.h"
#include "protocol/frame.h"

namespace vornelle {

Status serve(int in, int out, const std::string& home, const std::string& stateDir) {
  Message request;
  VN_TRY(readMessage(in, &request));
  auto answer = handle(ActionContext{home, stateDir, in, out}, std::move(request));
  if (!answer) return writeReply(out, errorResponse(answer.error().text()));
  if (!answer->has_value()) return okStatus();  // answered on the channel already
  return writeReply(out, std::move(**answer));
}

}  // namespace vornelle
