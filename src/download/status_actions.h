// "statusBatch", "cancel" and "reveal": the extension following and
// controlling downloads through their state files.
#pragma once

#include <string>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

inline constexpr const char* kHostVersion = "1.2.44";

// The whole reply frame of "statusBatch" (length and body), for writeFrame:
// every status of the IDs asked for that fits, under the frame limit.
Result<std::string> statusBatchFrame(const std::string& stateDir, const Message& request);
Result<Response> cancelDownload(const std::string& stateDir, const Message& request);
// What "cancel" does for one valid download ID: its marker, taken back when
// the download ended meanwhile, and a ring for one waiting its turn. Already
// cancelled is success; any other state that cannot be cancelled fails.
Status cancelById(const std::string& stateDir, const std::string& id);
Result<Response> revealDownload(const std::string& stateDir, const Message& request);

}  // namespace vornelle
