// The action table: which handler answers which "Action".
#pragma once

#include <string>

#include "message.h"
#include "result.h"

namespace vornelle {

// Answers one request by its action (compared in full, case-sensitively).
// An unknown action fails with "未知操作。". "receiveTelegramDownload" is
// routed by `serve` and is unknown here.
Result<Response> handle(const std::string& home, const std::string& stateDir, Message request);

}  // namespace vornelle
