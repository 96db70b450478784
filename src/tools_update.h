// Keeping the installed yt-dlp current (`update-tools`): the release's
// SHA2-256SUMS must carry a valid signature of the built-in key, the
// platform's directory build (a ZIP archive) must match its line there, it
// must unpack safely (archive_extract.h) into the run's work folder, and the
// program unpacked there must answer --version with a newer version, no
// older than the floor (the newest ever installed here), and name yt-dlp's
// stable channel in its -v header before it becomes bin/yt-dlp (by one
// rename, the old one kept as bin/yt-dlp.previous: ytdlp_layout.h). An
// install's single file is replaced the same way. Without a bin/yt-dlp that
// tells its version nothing is installed. One update runs at a time per state folder; a run that is
// asked to end (SIGTERM, SIGHUP, SIGINT) kills its children, removes its
// work and records nothing, and each run first removes the work folders of
// runs killed outright. Each run leaves its outcome in tools-update.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "result.h"

namespace vornelle {

inline constexpr const char* kUpdateRecordName = "tools-update.json";
inline constexpr const char* kUpdateOffName = "tools-update-off";
// Held (flock) by the one update that runs; its work folder in the state
// folder is ".vornelle-update-<hex>".
inline constexpr const char* kUpdateLockName = "tools-update.lock";
inline constexpr const char* kUpdateWorkPrefix = "update-";
bool isUpdateWorkName(std::string_view name);
inline constexpr time_t kUpdateInterval = 24 * 60 * 60;

// The release file for this platform, yt-dlp's directory build:
// "yt-dlp_macos.zip" on macOS, else "yt-dlp_linux.zip".
std::string_view releaseAssetName();

// tools-update.json: "checked" (UTC, ISO 8601), "outcome" ("updated",
// "current", "failed", "off" or, after --rollback, "rolledBack"),
// "installedVersion" (bin/yt-dlp's after the run; "" when none answers),
// "offeredVersion" ("" when nothing verified was offered), "floorVersion"
// (the newest version ever installed or found in bin/; no offer below it is
// taken) and, for a failure, "message".
struct updateRecord {
  std::string checked;
  std::string outcome;
  std::string installedVersion;
  std::string offeredVersion;
  std::string floorVersion;
  std::string message;
};
Result<updateRecord> readUpdateRecord(const std::string& stateDir);
// Raises the record's floor to `version` (the installer's, for the yt-dlp it
// put in place); the rest of the record stays as it was.
Status raiseUpdateFloor(const std::string& stateDir, const std::string& version);
// Whether an update holds the lock now (its work folder is then no leftover).
bool toolsUpdateRunning(const std::string& stateDir);
// The update lock, for another writer of bin/yt-dlp (the installer): waits
// up to `patience` for a running update to end, then fails saying so.
Result<UniqueFd> holdUpdateLock(const std::string& stateDir, std::chrono::seconds patience);
// "YYYY-MM-DDTHH:MM:SSZ" and back; -1 for text of another form.
std::string isoTimeUTC(time_t when);
time_t parseIsoTimeUTC(std::string_view text);

// The off switches: the build's setting and the file tools-update-off.
bool toolsUpdateOff(const std::string& stateDir);

enum class updateMode {
  automatic,  // started by the host: does nothing unless due
  now,        // asked for: checks and installs
  check,      // asked for: says what is offered, installs nothing, keeps no record
};
struct updateEvents {
  std::function<void(std::string_view step)> step;
  std::function<void(uint64_t received, uint64_t total)> progress;
};
struct updateResult {
  updateRecord record;
  bool busy = false;            // another update held the lock; nothing was done
  bool newer = false;           // a newer verified version is offered
  std::string replacedVersion;  // for "updated": the version replaced
};
updateResult updateTools(const std::string& stateDir, updateMode mode,
                         const updateEvents& events = {});

// Puts bin/yt-dlp.previous back as bin/yt-dlp (and the replaced one as the
// new .previous) and records "rolledBack", so that the next automatic update
// waits its 24 hours. Returns the version now installed, or "" when unknown.
Result<std::string> rollbackTools(const std::string& stateDir);

// Whether an automatic check is due at `now`: no readable record, or its
// check more than 24 hours ago (or in the future: the clock was changed).
bool toolsUpdateDue(const std::string& stateDir, time_t now);

// For "download", "downloadAuthorItem" and "resolve": when updates are on and
// a check is due, starts `update-tools --auto` detached, as the worker is
// started, and returns at once. Failures to start are ignored.
void startToolsUpdateIfDue(const std::string& stateDir);

// The first line `program --version` prints, the program stopped (with its
// children) at `limit`. Fails with the reason: a time-out, an exit status, a
// signal.
Result<std::string> versionLine(const std::string& program, std::chrono::seconds limit,
                                const std::string& workingDirectory = "");
// Digits in dot-separated groups ("2025.11.12"), at most 40 characters.
bool isDottedVersion(std::string_view text);
// What `program --version` prints (its first line) when it is a version:
// digits in dot-separated groups. Fails with the reason.
Result<std::string> toolVersion(const std::string& program, std::chrono::seconds limit,
                                const std::string& workingDirectory = "");
// Compares dot-separated numbers group by group; a missing group is lower
// ("2026.11.30" < "2026.11.30.1"). Negative, zero or positive.
int compareVersions(std::string_view a, std::string_view b);

// `update-tools [--auto | --check | --rollback] [--progress]`: the exit
// status (0, also when another update held the lock; 1 for a failure). It
// prints one sentence (nothing for --auto); with --progress, for a program
// to read, "step <text>" and "progress <received> <total>" lines as it goes,
// then "say <sentence>" and a last line "result <JSON>" (the record with
// "busy" and "newer").
int runToolsUpdateCommand(const std::string& stateDir, const std::vector<std::string>& args);

}  // namespace vornelle
