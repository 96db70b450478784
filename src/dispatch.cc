/*
 * Finds the function that answers a request by the request's action name. handle walks a fixed
 * table from the top and calls the handler of the first entry whose name matches. The handlers
 * share one signature, and each passes on just the arguments its function needs.
 */
#include "dispatch.h"

#include <string_view>

#include "download_start.h"
#include "folders.h"
#include "resolve.h"
#include "status_actions.h"
#include "telegram_staged.h"

namespace vornelle {
namespace {

using Handler = Result<Response> (*)(const std::string& home, const std::string& stateDir,
                                     Message request);

// The handlers are lambdas without captures, so they convert to plain function pointers, and
// whatever they need has to arrive as an argument. A new action needs just a new row.
struct Action {
  std::string_view name;
  Handler handler;
};

// Every action the extension can ask for, but "receiveTelegramDownload",
// which keeps the channel and is routed by serve().
const Action kActions[] = {
    {"cancel", [](const std::string&, const std::string& state, Message m) {
       return cancelDownload(state, m);
     }},
    {"reveal", [](const std::string&, const std::string& state, Message m) {
       return revealDownload(state, m);
     }},
    {"resolve", [](const std::string&, const std::string& state, Message m) {
       return resolveVideo(state, std::move(m));
     }},
    {"download", [](const std::string& home, const std::string& state, Message m) {
       return startDownload(home, state, std::move(m));
     }},
    {"downloadAuthorItem", [](const std::string& home, const std::string& state, Message m) {
       // Same function as for "download"; the request is passed on whole, with its Action still in
       // it.
       return startDownload(home, state, std::move(m));
     }},
    {"statusBatch", [](const std::string&, const std::string& state, Message m) {
       return statusBatch(state, m);
     }},
    {"chooseDirectory", [](const std::string& home, const std::string&, Message) {
       return chooseDirectory(home);
     }},
    {"validateDirectory", [](const std::string& home, const std::string&, Message m) {
       return validateDirectory(home, m);
     }},
    {"saveTelegramDownload", [](const std::string& home, const std::string& state, Message m) {
       return saveTelegram(home, state, m);
     }},
};

}  // namespace

Result<Response> handle(const std::string& home, const std::string& stateDir, Message request) {
  for (const auto& action : kActions) {
    // The request is moved only once a name has matched, and the loop ends there, so the
    // comparisons before it read an intact Action.
    if (action.name == request.Action) return action.handler(home, stateDir, std::move(request));
  }
  return Error("未知操作。");
}

}  // namespace vornelle
