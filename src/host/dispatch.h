// The action table: which handler answers which "Action". It is the whole
// list of what the extension can ask for.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

// What a handler is given besides the request: the user's home, the state
// folder and both ends of the channel. Only the streamed Telegram save,
// which exchanges many frames, reads and writes the channel itself.
struct ActionContext {
  const std::string& home;
  const std::string& stateDir;
  int in;   // the channel's reader, after the request frame
  int out;  // the channel's writer
};

// The reply for the caller to write, or none when the handler has answered
// on the channel itself. A failure is answered with one {"error"} reply.
using Answer = Result<std::optional<Response>>;

// Answers one request by its action (compared in full, case-sensitively).
// An unknown action fails with "未知操作。".
Answer handle(const ActionContext& context, Message request);

}  // namespace vornelle
