// The doctor's row for the JavaScript runtime yt-dlp needs for YouTube: the
// installed Deno's version, and, for a yt-dlp that needs one, what yt-dlp
// itself finds when run as the worker runs it.
#pragma once

#include <string>

#include "doctor_checks.h"

namespace vornelle {

// `installed`: whether anything of Vornelle is installed; a Deno that is
// missing with everything else is no fault of its own.
CheckResult checkJavaScriptRuntime(const std::string& stateDir, bool installed);

}  // namespace vornelle
