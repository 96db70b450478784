// Putting a finished video into its folder under the wanted name or the
// first free variant "name (2).ext", "name (3).ext"…, never overwriting:
// a hard link where possible, else a streamed copy by exclusive creation.
#pragma once

#include <cstdint>
#include <string>

#include "result.h"

namespace vornelle {

// Returns the path used. Fails with "Could not open the completed video.",
// "Could not write the video to the selected folder." or "Could not save the
// complete video."; nothing new is left behind on failure, and the source is
// never touched.
Result<std::string> saveVideo(const std::string& source, const std::string& target,
                              int64_t expectedSize);

}  // namespace vornelle
