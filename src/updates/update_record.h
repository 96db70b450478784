// The update's own files in the state folder, and their names: the record
// of the last run (tools-update.json), the user's off switch, the lock that
// lets one update run at a time, and the work folders of runs. The record
// is replaced atomically and flushed before its rename.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"

namespace vornelle {

inline constexpr const char* kUpdateRecordName = "tools-update.json";
inline constexpr const char* kUpdateOffName = "tools-update-off";
// Held (flock) by the one update that runs; its work folder in the state
// folder is ".vornelle-update-<hex>".
inline constexpr const char* kUpdateLockName = "tools-update.lock";
inline constexpr const char* kUpdateWorkPrefix = "update-";
bool isUpdateWorkName(std::string_view name);

// tools-update.json: "checked" (UTC, ISO 8601), "outcome" ("updated",
// "current", "failed", "off" or, after --rollback, "rolledBack"),
// "installedVersion" (bin/yt-dlp's after the run; "" when none answers),
// "offeredVersion" ("" when nothing verified was offered), "floorVersion"
// (the newest version ever installed or found in bin/; no offer below it is
// taken) and, for a failure, "message". A check writes "failed", "The check
// did not finish." before it fetches anything, and its outcome at its end.
struct UpdateRecord {
  std::string checked;
  std::string outcome;
  std::string installedVersion;
  std::string offeredVersion;
  std::string floorVersion;
  std::string message;
};
JsonValue updateRecordJson(const UpdateRecord& record);
Result<UpdateRecord> readUpdateRecord(const std::string& stateDir);
Status writeUpdateRecord(const std::string& stateDir, const UpdateRecord& record);
// Raises the record's floor to `version` (the installer's, for the yt-dlp it
// put in place); the rest of the record stays as it was.
Status raiseUpdateFloor(const std::string& stateDir, const std::string& version);

// "YYYY-MM-DDTHH:MM:SSZ" and back; -1 for text of another form.
std::string isoTimeUTC(time_t when);
time_t parseIsoTimeUTC(std::string_view text);

// The update's lock, never waited for: nothing when another holds it. The
// lock file must be a regular file of its own (never a symbolic link).
Result<std::optional<UniqueFd>> tryUpdateLock(const std::string& stateDir);
// The lock for another writer of bin/yt-dlp (the installer): waits up to
// `patience` for a running update to end, then fails saying so.
Result<UniqueFd> holdUpdateLock(const std::string& stateDir, std::chrono::seconds patience);
// Whether an update holds the lock now (its work folder is then no leftover).
bool toolsUpdateRunning(const std::string& stateDir);

}  // namespace vornelle
