// "download" and "downloadAuthorItem": record a new download and launch its
// detached worker, replying at once with the ID and the download number.
#pragma once

#include <ctime>
#include <string>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

Result<Response> startDownload(const std::string& home, const std::string& stateDir,
                               Message request);

// "YYYYMMDD-" and the last ten digits of the nanosecond clock.
std::string downloadNumber(const struct tm& localDate, const struct timespec& now);

}  // namespace vornelle
