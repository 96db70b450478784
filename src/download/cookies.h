// The browser's cookies for a video, as a Netscape cookie file for yt-dlp.
// Accepted whole or refused whole.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

// The file's content, or "The browser cookies do not match this video source.".
Result<std::string> cookieFileText(const std::string& host, const std::vector<SiteCookie>& cookies);

// Writes the file as a new "cookies-*" file (0600) in `folder` and returns its
// path with a descriptor that holds an exclusive lock (flock) on it; an empty
// list gives "" and no file. The caller keeps the descriptor open while the
// file is in use and removes the file. Before writing a file, removes the
// cookie files that nobody holds a lock on: the kernel drops a lock when its
// holder dies, so these were left by a process killed outright (SIGKILL, a
// power loss), and no running process can own them.
Result<TempFile> cookieFile(const std::string& folder, const std::string& host,
                            const std::optional<std::vector<SiteCookie>>& cookies);

// The sweep above on its own.
void removeOrphanedCookieFiles(const std::string& folder);

}  // namespace vornelle
