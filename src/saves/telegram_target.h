// What the two Telegram saves share: the rules for the sub-folder and file
// names the extension sends, and claiming a save's target, that is its folder
// "<Directory>/Telegram/<Folder>" (created where missing) and the per-ID lock.
#pragma once

#include <string>

#include "base/files.h"
#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

// `Folder` and `Filename` are single names of the Telegram forms.
bool validTelegramNames(const Message& request);

struct ClaimedSave {
  std::string folder;  // as downloadDirectory resolved it
  UniqueFd lock;       // held while this lives
};

// Resolves the target folder, creates the state directory and takes the
// per-ID lock; fails with the folder's text, the platform's text or
// "This Telegram file is already being saved.".
Result<ClaimedSave> claimTelegramSave(const std::string& home, const std::string& stateDir,
                                      const Message& request);

// Records a placed video as the finished download `id`: its folder file,
// then its "done" record, each flushed before its rename, then the state
// folder. When either cannot be written the placed video (and the folder
// file) are taken back: a save is recorded whole or not at all.
Status recordTelegramSave(const std::string& stateDir, const std::string& id,
                          const std::string& folder, const std::string& placed, int64_t size);

}  // namespace vornelle
