/*
 * Looks up a request's action in a constant table and runs the handler found there. Handlers with
 * a single reply go through a shared adapter and leave the writing to the caller. The two that
 * write to the channel themselves return an empty optional, so that no second reply follows.
 * Errors travel back the same way from both kinds.
 */
#include "host/dispatch.h"

#include <string_view>
#include <utility>

#include "download/download_start.h"
#include "download/resolve.h"
#include "download/status_actions.h"
#include "host/folder_actions.h"
#include "protocol/frame.h"
#include "saves/telegram_staged.h"
#include "saves/telegram_stream.h"

namespace vornelle {
namespace {

using Handler = Answer (*)(const ActionContext& context, Message request);

struct Action {
  std::string_view name;
  Handler handler;
};

// A handler whose one reply is written by the caller.
template <typename Reply>
Answer replied(Reply reply) {
  if (!reply) return reply.error();
  return std::optional<Response>(std::move(*reply));
}

// The lambdas capture nothing, which lets them convert to plain Handler pointers; whatever they
// need must come through the context or the message.
const Action kActions[] = {
    {"cancel",
     [](const ActionContext& c, Message m) { return replied(cancelDownload(c.stateDir, m)); }},
    {"reveal",
     [](const ActionContext& c, Message m) { return replied(revealDownload(c.stateDir, m)); }},
    {"resolve", [](const ActionContext& c,
                   Message m) { return replied(resolveVideo(c.stateDir, std::move(m))); }},
    {"download",
     [](const ActionContext& c, Message m) {
       return replied(startDownload(c.home, c.stateDir, std::move(m)));
     }},
    {"downloadAuthorItem",
     [](const ActionContext& c, Message m) {
       // Same call as for "download": only the message itself can tell the two actions apart.
       return replied(startDownload(c.home, c.stateDir, std::move(m)));
     }},
    // Its reply is encoded straight into the frame that is written.
    {"statusBatch",
     [](const ActionContext& c, Message m) -> Answer {
       auto frame = statusBatchFrame(c.stateDir, m);
       // Nothing is written yet, so the caller's error reply is the only answer.
       if (!frame) return frame.error();
       Status written = writeFrame(c.out, *frame);
       if (!written) return written.error();
       return std::optional<Response>();
     }},
    {"chooseDirectory",
     [](const ActionContext& c, Message) { return replied(chooseDirectory(c.home)); }},
    {"validateDirectory",
     [](const ActionContext& c, Message m) { return replied(validateDirectory(c.home, m)); }},
    {"saveTelegramDownload",
     [](const ActionContext& c, Message m) {
       return replied(saveTelegram(c.home, c.stateDir, m));
     }},
    // The video arrives in pieces on the channel, each answered there.
    {"receiveTelegramDownload",
     [](const ActionContext& c, Message m) -> Answer {
       Status saved = receiveTelegram(c.in, c.out, c.home, c.stateDir, m);
       if (!saved) return saved.error();
       return std::optional<Response>();
     }},
};

}  // namespace

Answer handle(const ActionContext& context, Message request) {
  for (const auto& action : kActions) {
    // Moving the request is safe for the loop because the return ends it: no later name is
    // compared with a moved-from Action.
    if (action.name == request.Action) return action.handler(context, std::move(request));
  }
  return Error("未知操作。");
}

}  // namespace vornelle
