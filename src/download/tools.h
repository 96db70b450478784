// Finding yt-dlp, ffmpeg and ffprobe, and the head of every yt-dlp command line.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

// Where package managers put programs on a Mac, searched after the
// installer's own copies.
inline constexpr std::array<std::string_view, 2> kSystemToolFolders = {"/opt/homebrew/bin",
                                                                       "/usr/local/bin"};

// <stateDir>/bin, /opt/homebrew/bin, /usr/local/bin, then PATH. Fails with
// "Vornelle could not find <name>. Run install.command from the complete Mac package."
Result<std::string> findTool(const std::string& stateDir, const std::string& name);

// The environment of every yt-dlp we start: ours, with <stateDir>/bin first
// on PATH, so that yt-dlp finds the installed JavaScript runtime (deno) even
// under the system-only PATH a browser gives us. A missing PATH counts as the
// system's default one; a state folder whose path holds ':' cannot be a PATH
// entry and leaves PATH as it is.
std::vector<std::string> ytdlpEnvironment(const std::string& stateDir);

// What every yt-dlp run for a request starts from, resolution and download
// alike: the checked page, referrer and user agent, and the cookie file.
struct CommonArguments {
  std::vector<std::string> args;
  std::string cookiePath;  // empty when no cookie file was written; the caller removes it
  UniqueFd cookieLock;     // held open while the cookie file is in use (see cookieFile)
};

// The input options of every ffmpeg run by yt-dlp's post-processors (merge,
// re-encode, fix-ups), which work on bytes a site chose: ffmpeg opens only
// the file it is given, through the plain file protocol, and reads it only
// as a real media container. A playlist or list format (HLS, DASH, concat)
// would make it open other files, the user's own ones included.
std::vector<std::string> mediaInputArguments();
// The same limits as ffmpeg's (and ffprobe's) own input options.
std::vector<std::string> mediaInputOptions();

// Checks URL and referrer and builds the common arguments, with the cookie file.
Result<CommonArguments> prepareDownload(const std::string& stateDir, const Message& request);

}  // namespace vornelle
