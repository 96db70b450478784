#include "saves/telegram_target.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "policy/names.h"
#include "state/download_status.h"
#include "state/state_store.h"

namespace vornelle {

bool validTelegramNames(const Message& request) {
  return cleanSegment(request.Folder) && matches(Pattern::telegramFolder, request.Folder) &&
         cleanSegment(request.Filename) && matches(Pattern::telegramFile, request.Filename);
}

Result<ClaimedSave> claimTelegramSave(const std::string& home, const std::string& stateDir,
                                      const Message& request) {
  auto folder = downloadDirectory(home, request.Directory, {"Telegram", request.Folder});
  if (!folder) return folder.error();
  VN_TRY(makeDirs(stateDir, 0700));
  auto lock = lockSave(lockPath(stateDir, request.ID));
  if (!lock) return Error("This Telegram file is already being saved.");
  return ClaimedSave{std::move(folder).value(), std::move(lock).value()};
}

Status recordTelegramSave(const std::string& stateDir, const std::string& id,
                          const std::string& folder, const std::string& placed, int64_t size) {
  const std::string directory = directoryPath(stateDir, id);
  if (Status wrote = writeFile(directory, folder, 0600, Flush::beforeRename); !wrote) {
    ::unlink(placed.c_str());
    return wrote;
  }
  Status wrote = writeJSON(statusPath(stateDir, id), statusJson(doneStatus(placed, size)),
                           Flush::beforeRename);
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
