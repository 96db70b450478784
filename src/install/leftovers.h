// What downloads and saves that no longer run leave behind, recognised by
// name, type and age alone: the doctor reports these and the uninstaller
// removes them, so both go by this one rule.
//   - in a save folder that a download record names: a worker's temporary
//     folder ".vornelle-<id>-<hex>" whose ID is a recorded download that no
//     longer runs, and a streamed save's ".vornelle-<hex>.partial" file
//     untouched for 10 minutes;
//   - in the state folder: cookie files "cookies-<hex>" and temporary files
//     ".vornelle-<hex>" older than a minute, cookie files only when no
//     running download can own them; the work folders of updates of yt-dlp
//     ".vornelle-update-<hex>" while no update runs.
// Anything else, however its name begins, is not ours.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "download/download_records.h"

namespace vornelle {

struct Leftover {
  std::string path;
  int64_t bytes = 0;  // below the path, links not followed
};

struct LeftoverScan {
  std::vector<Leftover> found;
  std::vector<std::string> unchecked;  // folders that could not be listed, with the reason
};

// The save folders the records name (absolute paths only).
std::set<std::string> saveFolders(const std::vector<DownloadEntry>& entries);

// The leftovers in those folders and in the state folder at time `now`.
LeftoverScan findLeftovers(const std::string& stateDir, const std::vector<DownloadEntry>& entries,
                           time_t now);

// A short-lived file of a running process in the state folder, by its name
// ("cookies-<hex>", ".vornelle-<hex>", or a worker's room for its final
// record, ".vornelle-<id>-<hex>"), whatever its age.
bool isStateTemporaryName(const std::string& name);

}  // namespace vornelle
