// What the two Telegram saves share: the rules for the sub-folder and file
// names the extension sends, and claiming a save's target, that is its folder
// "<Directory>/Telegram/<Folder>" (created where missing) and the per-ID lock.
#pragma once

#include <string>

#include "base/files.h"
#include "base/result.h"
#include "protocol/message.h"
#include "saves/placement.h"

namespace vornelle {

// `Folder` and `Filename` are single names of the Telegram forms.
bool validTelegramNames(const Message& request);

struct ClaimedSave {
  std::string folder;  // as downloadDirectory resolved it
  UniqueFd lock;       // held while this lives
  // The volume refused the chat's folder name (EILSEQ), and the folder
  // was made under the name's printable ASCII instead.
  bool plainFolder = false;
};

// Resolves the target folder (once more with the chat name's printable
// ASCII where the volume refused it), creates the state directory and takes
// the per-ID lock; fails with the folder's text, the platform's text or
// "This Telegram file is already being saved.".
Result<ClaimedSave> claimTelegramSave(const std::string& home, const std::string& stateDir,
                                      const Message& request);

// Places the video as `filename` in `folder` (saveVideo), or once more under
// the name's printable ASCII where the volume refused the name (EILSEQ:
// APFS does not know one of its code points); `*plain` says which.
Result<std::string> placeTelegramVideo(const std::string& source, const std::string& folder,
                                       const std::string& filename, int64_t size,
                                       const PlacementOptions& options, bool* plain);
inline constexpr char kPlainTelegramName[] =
    "The disk refused some characters of the file name, so it keeps only plain ones.";
inline constexpr char kPlainTelegramFolder[] =
    "The disk refused some characters of the chat's name, so its folder keeps only plain ones.";

// The done record's message for a save whose folder or file (or both)
// took a plain name: kPlainTelegramFolder, kPlainTelegramName or both.
std::string plainNamesMessage(bool plainFolder, bool plainFile);

// Records a placed video as the finished download `id`: its folder file,
// then its "done" record (with `message`), each flushed before its rename,
// then the state folder. When either cannot be written the placed video
// (and the folder file) are taken back: a save is recorded whole or not at
// all.
Status recordTelegramSave(const std::string& stateDir, const std::string& id,
                          const std::string& folder, const std::string& placed, int64_t size,
                          const std::string& message = "");

}  // namespace vornelle
