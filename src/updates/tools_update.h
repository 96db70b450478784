// Keeping the installed yt-dlp current (`update-tools`): the release, the
// platform's directory build as a ZIP archive, is verified
// (release_check.h), unpacked safely (archive_extract.h) into the run's work
// folder, and run there; when it answers --version with a newer version, no
// older than the floor (the newest ever installed here), and passes the
// channel check, it becomes bin/yt-dlp by one rename, the old one kept as
// bin/yt-dlp.previous (ytdlp_layout.h). An older install's single file gives
// way to the directory build of the same version too. Without a bin/yt-dlp
// that tells its version nothing is installed. A check records its time
// before it fetches, so that one stopped or killed still counts for the
// daily and hourly rules; when the signed list names the archive the build
// in place was verified with, the check ends there. One update runs at a
// time per state folder; a run that is asked to end (SIGTERM, SIGHUP,
// SIGINT) kills its children, removes its work and records that it was
// stopped, and each run first removes the work folders of runs killed
// outright and the builds no run holds. Each run leaves its outcome in the
// record (update_record.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/update_record.h"

namespace vornelle {

inline constexpr time_t kUpdateInterval = 24 * 60 * 60;

// The off switches: the build's setting and the file tools-update-off.
bool toolsUpdateOff(const std::string& stateDir);

enum class UpdateMode {
  automatic,  // started by the host: does nothing unless due
  now,        // asked for: checks and installs
  check,      // asked for: says what is offered, installs nothing, keeps no record
  heal,       // asked for by a failure a newer yt-dlp fixes: does nothing unless toolsHealDue
};
struct UpdateEvents {
  std::function<void(std::string_view step)> step;
  std::function<void(uint64_t received, uint64_t total)> progress;
};
// Why a run did nothing at all.
enum class UpdateSkip {
  none,    // it ran: checked, or found updates off, and recorded that
  busy,    // another update held the lock
  notDue,  // automatic or heal, and toolsUpdateDue or toolsHealDue says no
};
struct UpdateResult {
  UpdateRecord record;
  UpdateSkip skipped = UpdateSkip::none;
  bool newer = false;           // a newer verified version is offered
  std::string replacedVersion;  // for "updated": the version replaced
};
UpdateResult updateTools(const std::string& stateDir, UpdateMode mode,
                         const UpdateEvents& events = {});

// Puts bin/yt-dlp.previous back as bin/yt-dlp (and the replaced one as the
// new .previous) and records "rolledBack", so that the next automatic update
// waits its 24 hours. Returns the version now installed, or "" when unknown;
// fails, changing nothing, when .previous is the build in place or none
// (rollbackTarget).
Result<std::string> rollbackTools(const std::string& stateDir);

// Whether an automatic check is due at `now`: no readable record, or its
// check more than 24 hours ago (or in the future: the clock was changed).
bool toolsUpdateDue(const std::string& stateDir, time_t now);

// Whether a download that failed for a cause a newer yt-dlp fixes may ask
// for an update at `now`: updates are on, no check ran in the last hour (so
// at most one such update an hour, whatever the number of downloads), and
// none was rolled back in the last 24 hours (the user chose that yt-dlp).
inline constexpr time_t kHealInterval = 60 * 60;
bool toolsHealDue(const std::string& stateDir, time_t now);

// For "download", "downloadAuthorItem" and "resolve": when updates are on and
// a check is due, starts `update-tools --auto` detached, as the worker is
// started, and returns at once. Failures to start are ignored.
void startToolsUpdateIfDue(const std::string& stateDir);

}  // namespace vornelle
