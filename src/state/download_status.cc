/*
 * Builds the records a download moves through and converts them to stored JSON and back. The small
 * factories fill a DownloadStatus, statusJson leaves out optional fields that are empty or zero,
 * and decodeStatusJson reads the result again. State names go both ways through one table, indexed
 * by the enum's value.
 */
#include "state/download_status.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace vornelle {

namespace {

// The order must be that of DownloadState: stateName indexes by enum value and decodeStatusJson
// turns a position back into one, so "error" at index 2 is DownloadState::error.
constexpr std::string_view kStateNames[] = {"running", "done", "error", "cancelled"};

DownloadStatus statusWith(DownloadState state, const char* message = "") {
  DownloadStatus s;
  s.State = state;
  s.Message = message;
  return s;
}

}  // namespace

std::string_view stateName(DownloadState state) { return kStateNames[static_cast<size_t>(state)]; }

DownloadStatus runningStatus() { return statusWith(DownloadState::running); }
DownloadStatus failedStatus() { return statusWith(DownloadState::error, "Download failed."); }
DownloadStatus cancelledStatus() {
  return statusWith(DownloadState::cancelled, "Download canceled.");
}

DownloadStatus notFoundStatus() {
  return statusWith(DownloadState::error, "Download task was not found.");
}
DownloadStatus staleStatus() {
  return statusWith(DownloadState::error, "The download worker stopped responding.");
}

// DownloadedBytes stays 0, so for a size of 1000 the JSON holds "state", "files", "totalBytes"
// 1000 and "progress" 100, but no "downloadedBytes".
DownloadStatus doneStatus(const std::string& file, int64_t size) {
  DownloadStatus s;
  s.State = DownloadState::done;
  s.Files = {file};
  s.TotalBytes = size;
  s.Progress = 100;
  return s;
}

JsonValue statusJson(const DownloadStatus& s) {
  JsonValue v = JsonValue::object();
  v.get_ref<JsonValue::object_t&>().reserve(
      9);  // the view's keys too (statusViewJson): one allocation
  v["state"] = stateName(s.State);
  if (!s.Message.empty()) v["message"] = s.Message;
  if (!s.Files.empty()) v["files"] = s.Files;
  if (s.TotalBytes != 0) v["totalBytes"] = s.TotalBytes;
  if (s.DownloadedBytes != 0) v["downloadedBytes"] = s.DownloadedBytes;
  if (s.Progress != 0) v["progress"] = jsonNumber(s.Progress);
  return v;
}

Status decodeStatusJson(std::string_view text, DownloadStatus* s) {
  std::string state;
  std::optional<std::vector<std::string>> files;
  bool derived = false;  // the earlier hosts' stored copies of what the reader works out
  VN_TRY(decodeRecord(text, {textField("state", &state), textField("message", &s->Message),
                             textListField("files", &files), boolField("filesExist", &derived),
                             int64Field("totalBytes", &s->TotalBytes),
                             int64Field("downloadedBytes", &s->DownloadedBytes),
                             float64Field("progress", &s->Progress),
                             boolField("canCancel", &derived), boolField("cancelling", &derived)}));
  const auto* named = std::find(std::begin(kStateNames), std::end(kStateNames), state);
  // A record without "state" ends here too, since the empty string matches no name. The other
  // fields may already be written to *s by then, so after an error its content must not be used.
  if (named == std::end(kStateNames)) return Error("unknown download state");
  s->State = static_cast<DownloadState>(named - std::begin(kStateNames));
  if (files) s->Files = std::move(*files);
  return okStatus();
}

}  // namespace vornelle
