// A directory build in use is never removed. Each run of yt-dlp through
// bin/yt-dlp holds a shared flock on the lock file in its build's folder for
// as long as it runs, and starts the build's own program (what the link
// names at that moment), so that a switch between the look and the start
// cannot hand it another build. Clean-up takes the same lock exclusively,
// without waiting, and removes a build only while it holds it; a build
// someone holds stays for a later clean-up. The lock's descriptor is
// close-on-exec: yt-dlp and its children never hold it.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"

namespace vornelle {

inline constexpr const char* kBuildLockName = "vornelle-in-use.lock";

struct BuildInUse {
  std::string program;  // what to start
  UniqueFd lock;        // held (shared) while it runs; invalid for no build
};

// For `program`, a link "yt-dlp-<version>-<hex>/<program>" into a build in
// its folder: the build's own program, its lock held. Anything else (a
// single file, a tool elsewhere, a lock that cannot be had) is run as it
// is, without a lock: never a reason not to run.
BuildInUse useBuild(const std::string& program);

// Removes the build folder `folder` unless a run holds it; whether it went
// (or was not there).
bool removeBuildUnlessInUse(const std::string& folder);

}  // namespace vornelle
