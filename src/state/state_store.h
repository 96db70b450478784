// The per-user state folder's layout: where it is, every file name in it
// and the per-ID lock. The status record is download_status.h, its reader
// status_reader.h; atomic replacement of a file is atomic_file.h.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace vornelle {

// The state directory, the names of each download's files in it and the
// prefixes of temporary and cookie files are made and recognised here. The
// units that own the other files name them: installer.h the host copy,
// update_record.h the update's files, user_settings.h the settings and
// download_queue.h the queue folder.
std::string stateDirFor(const std::string& home);  // <home>/Library/Application Support/Vornelle
std::string statusPath(const std::string& stateDir, const std::string& id);
std::string directoryPath(const std::string& stateDir, const std::string& id);
std::string cancelPath(const std::string& stateDir, const std::string& id);
std::string lockPath(const std::string& stateDir, const std::string& id);
// yt-dlp's last lines for a failed download (download_log.h).
std::string logPath(const std::string& stateDir, const std::string& id);
std::string toolFolder(const std::string& stateDir);  // <stateDir>/bin
inline constexpr const char* kCookiePrefix = "cookies-";

// A download's files: "<id>.status", ".directory", ".cancel", ".lock" and ".log".
enum class DownloadFile { status, directory, cancel, lock, log };
std::string downloadFileName(const std::string& id, DownloadFile file);
struct DownloadFileRef {
  std::string id;
  DownloadFile file;
};
// Which download's file `name` is: a valid ID and one of the suffixes above;
// nothing for any other name.
std::optional<DownloadFileRef> parseStateName(std::string_view name);

// An exclusive, non-blocking flock on a lock file (created 0600, never
// truncated or removed). The lock is held while the returned object lives.
Result<UniqueFd> lockSave(const std::string& path);

}  // namespace vornelle
