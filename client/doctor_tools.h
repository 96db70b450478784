// The doctor's rows for yt-dlp, ffmpeg and ffprobe: each found by the host's
// own lookup and asked its version within kProgramLimit. yt-dlp's row names
// its build (directory build or single file) and how long --version took; a
// start slower than 3 seconds, or a release more than 90 days old, is a
// warning. The row also tells the last update check (tools-update.json) and
// what a rollback or the off switch means.
#pragma once

#include <string>

#include "doctor_checks.h"

namespace vornelle {

// `installed`: whether anything of Vornelle is installed; a tool that is
// missing with everything else is no fault of its own.
CheckResult checkTool(const std::string& stateDir, const std::string& name, bool installed);

}  // namespace vornelle
