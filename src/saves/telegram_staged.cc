/*
 * Places an already staged video in its folder and records the save. The request's text is checked
 * first, then the save is claimed, an earlier record is consulted and the staged file is examined;
 * only then is the video placed and, last, recorded. Each failure returns at once, so no later
 * step runs.
 */
#include "saves/telegram_staged.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/platform.h"
#include "policy/names.h"
#include "saves/placement.h"
#include "saves/telegram_target.h"
#include "state/download_status.h"
#include "state/state_store.h"
#include "state/status_reader.h"

namespace vornelle {
namespace {

// Looks at the request's text only, not at the disk. With ID 7 and extension .mp4, the path must
// end in Quendra-Telegram/7.mp4.
bool validStaging(const Message& request, const std::string& source,
                  const std::string& stagingFolder, const std::string& extension) {
  return matches(Pattern::id, request.ID) && !source.empty() && source.front() == '/' &&
         baseName(stagingFolder) == "Quendra-Telegram" &&
         baseName(source) == request.ID + extension && matches(Pattern::videoExt, extension) &&
         !request.Directory.empty() && request.TotalBytes >= 1;
}

// The wanted name must carry the staged file's own extension.
bool validNames(const Message& request, const std::string& extension) {
  return validTelegramNames(request) && extensionOf(request.Filename) == extension;
}

Response savedReply(const std::string& id) {
  Response r;
  r["id"] = id;
  return r;
}

}  // namespace

Result<Response> saveTelegram(const std::string& home, const std::string& stateDir,
                              const Message& request) {
  const std::string source = cleanPath(request.Source);
  const std::string stagingFolder = parentPath(source);
  const std::string extension = extensionOf(source);

  if (!validStaging(request, source, stagingFolder, extension)) {
    return Error("Invalid Telegram staging file.");
  }
  if (!validNames(request, extension)) return Error("Invalid Telegram download filename.");

  auto claim = claimTelegramSave(home, stateDir, request);
  if (!claim) return claim.error();
  // Refers into `claim`, which therefore has to live as long as `folder` is used.
  const std::string& folder = claim->folder;

  // A repeated request for the same save is answered as a success; any other
  // finished record of this ID is left alone.
  const StatusView earlier = readStatus(stateDir, request.ID);
  // A record in any other state does not stop the save.
  if (earlier.record.State == DownloadState::done) {
    if (earlier.Directory == folder && earlier.FilesExist &&
        earlier.record.TotalBytes == request.TotalBytes) {
      // Answered before the staged file is examined, so a repeat succeeds even when that file is
      // gone.
      return savedReply(request.ID);
    }
    return Error("This Telegram download has already been recorded.");
  }

  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the folder or the file is
  // refused.
  if (::lstat(stagingFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("The Telegram staging folder is inaccessible.");
  }
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != request.TotalBytes) {
    return Error("The Telegram staging file is incomplete or inaccessible.");
  }
  const int64_t size = st.st_size;

  bool plain = false;
  auto placed = placeTelegramVideo(source, folder, request.Filename, size, {}, &plain);
  if (!placed) return placed.error();
  // Records the path that placing returned, not the requested filename, and runs only once the
  // video is in place.
  VN_TRY(recordTelegramSave(stateDir, request.ID, folder, *placed, size,
                            plainNamesMessage(claim->plainFolder, plain)));
  return savedReply(request.ID);
}

}  // namespace vornelle
