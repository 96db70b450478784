// "statusBatch", "cancel" and "reveal": the extension following and
// controlling downloads through their state files.
#pragma once

#include <string>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

inline constexpr const char* kHostVersion = "1.2.44";

Result<Response> statusBatch(const std::string& stateDir, const Message& request);
Result<Response> cancelDownload(const std::string& stateDir, const Message& request);
Result<Response> revealDownload(const std::string& stateDir, const Message& request);

}  // namespace vornelle
