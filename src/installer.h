// `install`: copy the tools and the host into the state directory and
// register the host copy with the browsers.
#pragma once

#include <string>

#include "result.h"

namespace vornelle {

inline constexpr const char* kHostName = "com.quendra.video_downloader";

Status install(const std::string& home, const std::string& stateDir,
               const std::string& executable);

}  // namespace vornelle
