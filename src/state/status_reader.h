// Reading a download's status as the extension sees it: the record, with
// what only the file system knows (the video still there, a cancel asked
// for) and the 600-second stale rule.
#pragma once

#include <string>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "state/download_status.h"

namespace vornelle {

// What the extension sees of one download: its record, and what only the
// file system knows at the time of reading.
struct StatusView {
  StatusView() = default;
  explicit StatusView(DownloadStatus r) : record(std::move(r)) {}

  DownloadStatus record;
  bool FilesExist = false;   // "done" and its video still a non-empty regular file
  bool CancelAsked = false;  // "running" and its <id>.cancel marker present
  bool Stale = false;        // a "running" record not rewritten for 600 seconds
  std::string Directory;     // from <id>.directory; never in the JSON

  bool running() const { return record.State == DownloadState::running; }
  bool canCancel() const { return running() && !CancelAsked; }
  bool cancelling() const { return running() && CancelAsked; }
};

// The reported JSON: the record's keys, then "filesExist" always, and for a
// running download "canCancel", or "cancelling" once a cancel was asked for.
JsonValue statusViewJson(const StatusView& view);
// The same text as encodeJson(statusViewJson(view)), appended to `out`
// without a document.
void appendStatusViewJson(const StatusView& view, std::string* out);

// What a reply shows of a record has a bound of its own, so that any one
// record fits a reply (six bytes an escape, it stays under 256 KiB): the
// message and each file's path at most kReplyTextBytes (cut where a code
// point starts; a real path is far shorter, macOS's limit being 1024
// bytes), and at most kReplyFiles files.
inline constexpr size_t kReplyTextBytes = 8192;
inline constexpr size_t kReplyFiles = 4;
void boundForReply(StatusView* view);

// The status the extension sees for `id`; never fails (problems become
// "error" records): a missing or undecodable record reads as notFoundStatus,
// a stale one as staleStatus with Stale set.
StatusView readStatus(const std::string& stateDir, const std::string& id);

// readStatus for many IDs: the state directory is opened once and every file
// is looked up relative to it. "statusBatch" skips the Directory it never shows.
class StatusReader {
 public:
  explicit StatusReader(const std::string& stateDir);
  StatusView read(const std::string& id, bool withDirectory = true) const;

 private:
  UniqueFd dir_;
  std::string prefix_;  // "" when dir_ is open, else "<stateDir>/"
};

}  // namespace vornelle
