// Healing a download that failed for a cause only a newer yt-dlp fixes (a
// site changed): the worker asks for an update at once, in a process of its
// own (`update-tools --heal`, which keeps to one check an hour across all
// downloads and never runs with updates off), and runs the download once
// more when a newer yt-dlp took the place of the one that failed. Resolve
// only starts the update and never waits for it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/subprocess.h"
#include "download/failure_reasons.h"

namespace vornelle {

// Which file a program path names: an update puts a new file in its place.
struct ProgramFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const ProgramFile&) const = default;
};
std::optional<ProgramFile> programFileOf(const std::string& path);

// Whether `cause` is worth an update now: a newer yt-dlp fixes it, and
// toolsHealDue allows one.
bool healWorthTrying(const std::string& stateDir, FailureCause cause);

// `<this program> update-tools --heal`, in a group of its own, its output on
// the null device. The worker waits for it; a SIGTERM ends it cleanly.
Result<ChildProcess> startHealing();
// The same, released at once (for resolve).
void startHealingDetached(const std::string& stateDir, FailureCause cause);

// What asking for a newer yt-dlp came to.
struct HealOutcome {
  bool asked = false;                    // an update was asked for (healWorthTrying held)
  std::optional<std::string> installed;  // the newer version now in place
  std::string checkOutcome;  // the update record's outcome after it ("current", "failed"…)
};

// The worker's side: asks for an update when `cause` is worth one and waits
// for it, and for any other update running, calling `tick` every
// `tickEvery` meanwhile; a tick that returns true (a cancel, a signal) ends
// the update early. `failed` is the yt-dlp that failed, and its file.
HealOutcome healDownloader(const std::string& stateDir, FailureCause cause,
                           const std::string& failed, const ProgramFile& failedFile,
                           const std::function<bool()>& tick);

// The final record's message after healing: the reason, and what became of
// the update (nothing more when none was asked for).
std::string healedMessage(const std::string& reason, const HealOutcome& heal, bool done);

// After the update: the version of the newer yt-dlp that is now found in
// place of `failed` (the program that failed, and the file it was), or
// nothing when no update installed one.
std::optional<std::string> healedVersion(const std::string& stateDir, const std::string& failed,
                                         const ProgramFile& failedFile);

}  // namespace vornelle
