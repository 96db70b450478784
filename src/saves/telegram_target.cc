/*
 * Checks the names sent with a Telegram save, claims its folder and per-ID lock, places the video
 * and records it as finished. Folder and file are each tried under the name as sent and, only when
 * that fails with EILSEQ, once more under what plainVariant makes of it. The two resulting flags
 * become the done record's message through plainNamesMessage. The ClaimedSave must outlive the
 * placing and recording, since the lock ends with it.
 */
#include "saves/telegram_target.h"

#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "policy/names.h"
#include "state/download_status.h"
#include "state/state_store.h"

namespace vornelle {

bool validTelegramNames(const Message& request) {
  return cleanSegment(request.Folder) && matches(Pattern::telegramFolder, request.Folder) &&
         cleanSegment(request.Filename) && matches(Pattern::telegramFile, request.Filename);
}

namespace {

// The name's printable ASCII without leading blanks and dots, or "" when
// that would be no other valid name.
std::string plainVariant(const std::string& name, Pattern form) {
  std::string ascii = printableAscii(name);
  // An ASCII form of " .chat" becomes "chat" here; one made of blanks and dots alone becomes empty
  // and is refused below.
  const size_t first = ascii.find_first_not_of(" .");
  ascii = first == std::string::npos ? "" : ascii.substr(first);
  if (ascii.empty() || ascii == name || !cleanSegment(ascii) || !matches(form, ascii)) return "";
  return ascii;
}

}  // namespace

Result<ClaimedSave> claimTelegramSave(const std::string& home, const std::string& stateDir,
                                      const Message& request) {
  auto folder = downloadDirectory(home, request.Directory, {"Telegram", request.Folder});
  bool plainFolder = false;
  // Other errors, such as a missing permission, would not change with the name, so they are
  // returned as they are.
  if (!folder && folder.error().systemErrno() == EILSEQ) {
    if (const std::string plain = plainVariant(request.Folder, Pattern::telegramFolder);
        !plain.empty()) {
      folder = downloadDirectory(home, request.Directory, {"Telegram", plain});
      plainFolder = true;
    }
  }
  if (!folder) return folder.error();
  // The lock file lies in the state directory, which must therefore exist before lockSave can
  // create it.
  VN_TRY(makeDirs(stateDir, 0700));
  auto lock = lockSave(lockPath(stateDir, request.ID));
  if (!lock) return Error("This Telegram file is already being saved.");
  return ClaimedSave{std::move(folder).value(), std::move(lock).value(), plainFolder};
}

std::string plainNamesMessage(bool plainFolder, bool plainFile) {
  std::string said = plainFolder ? kPlainTelegramFolder : "";
  if (plainFile) said += std::string(said.empty() ? "" : " ") + kPlainTelegramName;
  return said;
}

Result<std::string> placeTelegramVideo(const std::string& source, const std::string& folder,
                                       const std::string& filename, int64_t size,
                                       const PlacementOptions& options, bool* plain) {
  *plain = false;
  auto placed = saveVideo(source, joinPath(folder, filename), size, options);
  if (placed || placed.error().systemErrno() != EILSEQ) return placed;
  // The date and number at its end are ASCII: a plain name always keeps them.
  const std::string ascii = plainVariant(filename, Pattern::telegramFile);
  // Without a usable plain name the caller gets the first attempt's EILSEQ error, and *plain stays
  // false.
  if (ascii.empty()) return placed;
  *plain = true;
  return saveVideo(source, joinPath(folder, ascii), size, options);
}

Status recordTelegramSave(const std::string& stateDir, const std::string& id,
                          const std::string& folder, const std::string& placed, int64_t size,
                          const std::string& message) {
  // The folder file comes first, so a failure here leaves no status record; receiveTelegram
  // refuses an ID once its status file exists.
  const std::string directory = directoryPath(stateDir, id);
  if (Status wrote = writeFile(directory, folder, 0600, Flush::beforeRename); !wrote) {
    ::unlink(placed.c_str());
    return wrote;
  }
  DownloadStatus done = doneStatus(placed, size);
  done.Message = message;
  Status wrote = writeJSON(statusPath(stateDir, id), statusJson(done), Flush::beforeRename);
  if (!wrote) {
    ::unlink(placed.c_str());
    ::unlink(directory.c_str());
    return wrote;
  }
  // The save is recorded either way; the flush only makes the record last.
  (void)syncFolder(stateDir);
  return okStatus();
}

}  // namespace vornelle
