#include "state_store.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vornelle {

namespace {
constexpr time_t kStaleSeconds = 600;
}

std::string stateDirFor(const std::string& home) {
  return joinPath(home, "Library/Application Support/Vornelle");
}
std::string statusPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, id + ".status");
}
std::string directoryPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, id + ".directory");
}
std::string cancelPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, id + ".cancel");
}
std::string lockPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, id + ".lock");
}
std::string toolFolder(const std::string& stateDir) { return joinPath(stateDir, "bin"); }

downloadStatus runningStatus() {
  downloadStatus s;
  s.State = "running";
  return s;
}
downloadStatus failedStatus() {
  downloadStatus s;
  s.State = "error";
  s.Message = "Download failed.";
  return s;
}
downloadStatus cancelledStatus() {
  downloadStatus s;
  s.State = "cancelled";
  s.Message = "Download canceled.";
  return s;
}

downloadStatus doneStatus(const std::string& file, int64_t size) {
  downloadStatus s;
  s.State = "done";
  s.Files = {file};
  s.TotalBytes = size;
  s.Progress = 100;
  return s;
}

JsonValue statusJson(const downloadStatus& s) {
  JsonValue v = JsonValue::object();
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

Status decodeStatus(std::string_view text, downloadStatus* s) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  std::optional<std::vector<std::string>> files;
  VN_TRY(decodeFields(*doc, {textField("state", &s->State), textField("message", &s->Message),
                             textListField("files", &files),
                             boolField("filesExist", &s->FilesExist),
                             int64Field("totalBytes", &s->TotalBytes),
                             int64Field("downloadedBytes", &s->DownloadedBytes),
                             float64Field("progress", &s->Progress),
                             boolField("canCancel", &s->CanCancel),
                             boolField("cancelling", &s->Cancelling)}));
  if (files) s->Files = std::move(*files);
  return okStatus();
}

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto temp = createUniqueFile(parentPath(path), kTempPrefix, "", mode);
  if (!temp) return temp.error();
  const std::string tempPath = temp->path;
  Cleanup removeTemp([&] { ::unlink(tempPath.c_str()); });
  VN_TRY(writeAll(temp->fd.get(), bytes, tempPath));
  if (int err = temp->fd.close()) return systemError("close", tempPath, err);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    return systemError("rename", tempPath + " " + path, errno);
  }
  removeTemp.dismiss();
  return okStatus();
}

Status writeJSON(const std::string& path, const JsonValue& value) {
  return writeFile(path, encodeJson(value), 0600);
}

Result<UniqueFd> lockSave(const std::string& path) {
  auto fd = openFile(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return fd.error();
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return systemError("flock", path, errno);
  }
  return std::move(fd).value();
}

downloadStatus readStatus(const std::string& stateDir, const std::string& id) {
  downloadStatus notFound;
  notFound.State = "error";
  notFound.Message = "Download task was not found.";

  const std::string path = statusPath(stateDir, id);
  auto text = readFile(path, 1 << 20);
  if (!text) return notFound;
  downloadStatus status;
  if (!decodeStatus(*text, &status).ok()) return notFound;

  if (status.State == "done" && !status.Files.empty()) {
    struct stat st;
    status.FilesExist = ::stat(status.Files.front().c_str(), &st) == 0 &&
                        S_ISREG(st.st_mode) && st.st_size > 0;
  }
  if (status.State == "running") {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime > kStaleSeconds) {
      downloadStatus stale;
      stale.State = "error";
      stale.Message = "The download worker stopped responding.";
      return stale;
    }
    const bool marked = ::access(cancelPath(stateDir, id).c_str(), F_OK) == 0;
    status.Cancelling = marked;
    status.CanCancel = !marked;
  }
  auto directory = readFile(directoryPath(stateDir, id));
  if (directory) status.Directory = std::move(directory).value();
  return status;
}

}  // namespace vornelle
