// The download worker (`worker <id>`): runs yt-dlp for one download, turns
// its progress into the status file twice a second, obeys the cancel marker,
// places the finished video and writes the final status last.
#pragma once

#include <string>
#include <string_view>

#include "result.h"
#include "state_store.h"

namespace vornelle {

// Reads the request from standard input. Success for "done" and "cancelled".
Status runDownload(const std::string& stateDir, const std::string& id);

// A progress line starts with "VN_PROGRESS ".
bool isProgressLine(std::string_view line);
// Applies one progress line to the running status.
void applyProgressLine(std::string_view line, downloadStatus* status);

}  // namespace vornelle
