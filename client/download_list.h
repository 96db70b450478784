// `vornelle-client list`: every download the state directory holds, read as
// the extension's polling reads it (the stale-worker rule included), most
// recently changed first. The doctor counts the same records. A failed
// download's message is its reason; `log` shows what yt-dlp said.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "download/download_records.h"

namespace vornelle {

// "3 s", "12 min", "5 h", "40 d": how long before `now` the time lies.
std::string ageText(time_t then, time_t now);
// Decimal units, as Finder shows sizes: "512 B", "1.2 MB".
std::string sizeText(int64_t bytes);

// Prints the downloads as a table or a JSON array; the exit status.
int listCommand(const std::string& stateDir, bool json, std::FILE* out);

// The ID of the download `which` names: its whole ID, the start of one (as
// the list shows it), or its download number; or why none is meant.
Result<std::string> findDownload(const std::string& stateDir, const std::string& which);
// `log ID-or-number`: prints the last lines yt-dlp wrote for a failed
// download (download_log.h); the exit status.
int logCommand(const std::string& stateDir, const std::string& which, std::FILE* out);

}  // namespace vornelle
