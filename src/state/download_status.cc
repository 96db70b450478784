#include "state/download_status.h"

#include <optional>
#include <utility>

namespace vornelle {

namespace {

DownloadStatus statusWith(const char* state, const char* message = "") {
  DownloadStatus s;
  s.State = state;
  s.Message = message;
  return s;
}
}  // namespace

DownloadStatus runningStatus() { return statusWith("running"); }
DownloadStatus failedStatus() { return statusWith("error", "Download failed."); }
DownloadStatus cancelledStatus() { return statusWith("cancelled", "Download canceled."); }

DownloadStatus notFoundStatus() { return statusWith("error", "Download task was not found."); }
DownloadStatus staleStatus() {
  return statusWith("error", "The download worker stopped responding.");
}

DownloadStatus doneStatus(const std::string& file, int64_t size) {
  DownloadStatus s;
  s.State = "done";
  s.Files = {file};
  s.TotalBytes = size;
  s.Progress = 100;
  return s;
}

JsonValue statusJson(const DownloadStatus& s) {
  JsonValue v = JsonValue::object();
  v.get_ref<JsonValue::object_t&>().reserve(9);  // every key below: one allocation
  v["state"] = s.State;
  if (!s.Message.empty()) v["message"] = s.Message;
  if (!s.Files.empty()) v["files"] = s.Files;
  v["filesExist"] = s.FilesExist;
  if (s.TotalBytes != 0) v["totalBytes"] = s.TotalBytes;
  if (s.DownloadedBytes != 0) v["downloadedBytes"] = s.DownloadedBytes;
  if (s.Progress != 0) v["progress"] = jsonNumber(s.Progress);
  if (s.CanCancel) v["canCancel"] = true;
  if (s.Cancelling) v["cancelling"] = true;
  return v;
}

Status decodeStatus(std::string_view text, DownloadStatus* s) {
  std::optional<std::vector<std::string>> files;
  VN_TRY(decodeRecord(
      text,
      {textField("state", &s->State), textField("message", &s->Message),
       textListField("files", &files), boolField("filesExist", &s->FilesExist),
       int64Field("totalBytes", &s->TotalBytes), int64Field("downloadedBytes", &s->DownloadedBytes),
       float64Field("progress", &s->Progress), boolField("canCancel", &s->CanCancel),
       boolField("cancelling", &s->Cancelling)}));
  if (files) s->Files = std::move(*files);
  return okStatus();
}

}  // namespace vornelle
