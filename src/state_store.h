// The per-user state directory: every file name in it, the status record and
// its JSON form, atomic file replacement, the per-ID lock and the status
// reader that the extension's polling goes through.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "json.h"
#include "result.h"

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
inline constexpr const char* kTempPrefix = ".vornelle-";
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

// The status of one download, as stored in <id>.status and reported.
struct DownloadStatus {
  std::string State;
  std::string Message;
  std::vector<std::string> Files;
  bool FilesExist = false;
  int64_t TotalBytes = 0;
  int64_t DownloadedBytes = 0;
  double Progress = 0;
  bool CanCancel = false;
  bool Cancelling = false;
  std::string Directory;  // never in JSON; read from <id>.directory
};

DownloadStatus runningStatus();    // "running", nothing else
// How often a running worker rewrites its "running" record: far inside the
// 600 seconds after which it counts as stopped.
inline constexpr auto kStatusTick = std::chrono::milliseconds(500);
// The same for a download waiting its turn: it has nothing new to say but
// that it lives, and every wake-up costs the downloads that run; still well
// inside the 600 seconds.
inline constexpr auto kWaitingStatusTick = std::chrono::seconds(30);
DownloadStatus failedStatus();     // "error", "Download failed."
DownloadStatus cancelledStatus();  // "cancelled", "Download canceled."
// What readStatus makes of a missing or undecodable status file, and of a
// "running" one not rewritten for more than 600 seconds.
DownloadStatus notFoundStatus();  // "error", "Download task was not found."
DownloadStatus staleStatus();     // "error", "The download worker stopped responding."
// "done" with the one saved file, its size and 100 %.
DownloadStatus doneStatus(const std::string& file, int64_t size);

JsonValue statusJson(const DownloadStatus& status);
Status decodeStatus(std::string_view text, DownloadStatus* out);

// Replaces `path` atomically with `bytes` and gives it exactly `mode`: a new
// ".vornelle-*" file in the same folder, then one rename. On failure the target
// is unchanged and no temporary file remains. With Flush::beforeRename the
// bytes reach storage before the rename does (orderedSync), so a power cut
// leaves the old file or the new one whole, never an empty one: for installed
// files and final records, not for the running records rewritten twice a second.
enum class Flush { none, beforeRename };
Status writeFile(const std::string& path, std::string_view bytes, mode_t mode,
                 Flush flush = Flush::none);
// encodeJson + writeFile with mode 0600.
Status writeJSON(const std::string& path, const JsonValue& value, Flush flush = Flush::none);

// An exclusive, non-blocking flock on a lock file (created 0600, never
// truncated or removed). The lock is held while the returned object lives.
Result<UniqueFd> lockSave(const std::string& path);

// The status the extension sees for `id`; never fails (problems become
// "error" records). Derives FilesExist for "done", CanCancel/Cancelling and the
// 600-second stale rule for "running", and fills Directory.
DownloadStatus readStatus(const std::string& stateDir, const std::string& id);

// readStatus for many IDs: the state directory is opened once and every file
// is looked up relative to it. "statusBatch" skips the Directory it never shows.
class StatusReader {
 public:
  explicit StatusReader(const std::string& stateDir);
  DownloadStatus read(const std::string& id, bool withDirectory = true) const;

 private:
  UniqueFd dir_;
  std::string prefix_;  // "" when dir_ is open, else "<stateDir>/"
};

}  // namespace vornelle
