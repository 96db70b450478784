// The worker's last status record, made sure of before the download starts.
// `reserve` creates a hidden file in the state folder with room allocated for
// the largest record; `prepare` writes a record into it ahead of time, and
// `land` makes a record the download's status file by writing it there (no
// new space needed) and renaming the file over the status file. Every step is
// tried again when it fails; where the reserve cannot be used, an ordinary
// atomic write is tried. A placed video whose record was prepared before the
// placement needs nothing but that one rename to be reported.
#pragma once

#include <string>

#include "base/files.h"
#include "base/result.h"
#include "state/download_status.h"

namespace vornelle {

// Room held for a record: a "done" record with a path of macOS's PATH_MAX
// (1024 bytes), every byte of it escaped, fits with room to spare.
inline constexpr int64_t kFinalRecordRoom = 8192;

class FinalRecord {
 public:
  FinalRecord(const std::string& stateDir, const std::string& id);
  ~FinalRecord();  // removes the reserve when it was never landed
  FinalRecord(const FinalRecord&) = delete;
  FinalRecord& operator=(const FinalRecord&) = delete;

  // Creates the reserve ".vornelle-<id>-<random>" (0600), holds its room and
  // writes `first` into it. Fails when no reserve can be made.
  Status reserve(const DownloadStatus& first);
  // Writes `status` into the reserve and flushes it, so that landing it later
  // is one rename. A failure leaves the reserve's content unknown (it is then
  // never renamed as it stands).
  Status prepare(const DownloadStatus& status);
  // Makes `status` the status file, flushed with its folder entry.
  Status land(const DownloadStatus& status);

 private:
  Status writeReserve(const std::string& bytes);
  Status renameReserve();

  std::string stateDir_;
  std::string id_;
  std::string statusFile_;
  std::string reservePath_;  // empty: no reserve
  UniqueFd reserve_;
  std::string content_;  // what the reserve holds, flushed; empty: unknown
};

}  // namespace vornelle
