// Healing a download that failed for a cause only a newer yt-dlp fixes (a
// site changed): the worker asks for an update at once, in a process of its
// own (`update-tools --heal`, which keeps to one check an hour across all
// downloads and never runs with updates off), and runs the download once
// more when a newer yt-dlp took the place of the one that failed. Resolve
// only starts the update and never waits for it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "failure_reasons.h"
#include "result.h"
#include "subprocess.h"

namespace vornelle {

// Which file a program path names: an update puts a new file in its place.
struct programFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const programFile&) const = default;
};
std::optional<programFile> programFileOf(const std::string& path);

// Whether `cause` is worth an update now: a newer yt-dlp fixes it, and
// toolsHealDue allows one.
bool healWorthTrying(const std::string& stateDir, failureCause cause);

// `<this program> update-tools --heal`, in a group of its own, its output on
// the null device. The worker waits for it; a SIGTERM ends it cleanly.
Result<ChildProcess> startHealing();
// The same, released at once (for resolve).
void startHealingDetached(const std::string& stateDir, failureCause cause);

// After the update: the version of the newer yt-dlp that is now found in
// place of `failed` (the program that failed, and the file it was), or
// nothing when no update installed one.
std::optional<std::string> healedVersion(const std::string& stateDir, const std::string& failed,
                                         const programFile& failedFile);

}  // namespace vornelle
