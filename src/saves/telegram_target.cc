#include "saves/telegram_target.h"

#include "policy/names.h"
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

}  // namespace vornelle
