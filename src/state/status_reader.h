// Reading a download's status as the extension sees it: the record, with
// what only the file system knows (the video still there, a cancel asked
// for) and the 600-second stale rule.
#pragma once

#include <string>

#include "base/files.h"
#include "state/download_status.h"

namespace vornelle {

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
