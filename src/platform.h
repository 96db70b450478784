// The few things that differ between macOS (the product) and Linux (where we
// build and test): the launch path, the full flush, the secure random source
// and the video encoder yt-dlp asks ffmpeg for.
#pragma once

#include <cstddef>
#include <string>

#include "result.h"

namespace vornelle {

// The path under which the kernel was asked to execute this program, as the
// process received it: possibly relative, links not resolved. Empty if unknown.
std::string launchPath();

// Flushes a file to stable storage: F_FULLFSYNC on macOS (falling back to
// fsync where the volume refuses it), fsync elsewhere.
Status fullSync(int fd, const std::string& path);

// Fills the buffer from the system's secure random source.
Status secureRandom(void* buffer, size_t size);

// The ffmpeg output arguments for the MP4 re-encode: the hardware encoder on
// macOS, its software equivalent elsewhere.
const char* reencodeArguments();

}  // namespace vornelle

namespace vornelle {

// The absolute path of the running program: the launch path, made absolute
// against the working directory the process started in, links not resolved.
// Fails with "cannot find executable path" when the launch path is unknown.
Result<std::string> executablePath();

// The rule behind executablePath, for a given launch path and start-up
// working directory (an Error when that directory could not be determined).
Result<std::string> absoluteLaunchPath(const std::string& launch,
                                       const Result<std::string>& startupDirectory);

}  // namespace vornelle
