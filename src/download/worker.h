// The download worker (`worker <id>`): waits its turn, runs yt-dlp for one
// download, turns its progress into the status file twice a second, obeys
// the cancel marker, places the finished video and writes the final status
// last.
#pragma once

#include <string>

#include "base/result.h"

namespace vornelle {

// Reads its job (worker_job.h) from standard input. Success for "done" and
// "cancelled".
Status runDownload(const std::string& home, const std::string& stateDir, const std::string& id);

}  // namespace vornelle
