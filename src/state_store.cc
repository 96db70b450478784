/*
 * Names a download's state files, replaces files atomically and turns status records into JSON and
 * back. A writer goes from statusJson through writeJSON to writeFile, which renames a finished
 * temporary file over the old one. A reader goes through StatusReader::read, which opens the
 * record, decodes it and then corrects it by what the disk shows now. Readers take no lock: the
 * rename swaps whole files, so an open descriptor keeps showing one complete record.
 */
#include "state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "folders.h"
#include "platform.h"

namespace vornelle {

namespace {
// Compared with a strict "greater than": a running record last written 600 seconds ago still
// counts as alive, one of 601 seconds does not.
constexpr time_t kStaleSeconds = 600;

struct FileSuffix {
  DownloadFile file;
  std::string_view suffix;
};
// Read in both directions, by downloadFileName and parseStateName. A new DownloadFile value needs
// a row here, or its file gets the bare ID as its name and is not recognised again. No suffix is
// the end of another, so the order of the rows does not matter.
constexpr FileSuffix kSuffixes[] = {{DownloadFile::status, ".status"},
                                    {DownloadFile::directory, ".directory"},
                                    {DownloadFile::cancel, ".cancel"},
                                    {DownloadFile::lock, ".lock"},
                                    {DownloadFile::log, ".log"}};

std::string statusName(const std::string& id) { return downloadFileName(id, DownloadFile::status); }
std::string directoryName(const std::string& id) {
  return downloadFileName(id, DownloadFile::directory);
}
std::string cancelName(const std::string& id) { return downloadFileName(id, DownloadFile::cancel); }
}  // namespace

std::string downloadFileName(const std::string& id, DownloadFile file) {
  for (const auto& s : kSuffixes) {
    if (s.file == file) return id + std::string(s.suffix);
  }
  return id;
}

std::optional<DownloadFileRef> parseStateName(std::string_view name) {
  for (const auto& s : kSuffixes) {
    if (!name.ends_with(s.suffix)) continue;
    // "abc.status" has 10 characters and the suffix 7, which leaves the first 3, "abc", as the ID.
    const std::string_view id = name.substr(0, name.size() - s.suffix.size());
    // No other suffix can fit the same name, so a bad ID settles the answer without trying the
    // remaining rows.
    if (!matches(Pattern::id, id)) return std::nullopt;
    return DownloadFileRef{std::string(id), s.file};
  }
  return std::nullopt;
}

std::string stateDirFor(const std::string& home) {
  return joinPath(home, "Library/Application Support/Vornelle");
}
std::string statusPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, statusName(id));
}
std::string directoryPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, directoryName(id));
}
std::string cancelPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, cancelName(id));
}
std::string lockPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, downloadFileName(id, DownloadFile::lock));
}
std::string logPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, downloadFileName(id, DownloadFile::log));
}
std::string toolFolder(const std::string& stateDir) { return joinPath(stateDir, "bin"); }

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

// FilesExist stays false here; StatusReader::read sets it from the disk each time the record is
// read.
DownloadStatus doneStatus(const std::string& file, int64_t size) {
  DownloadStatus s;
  s.State = "done";
  s.Files = {file};
  s.TotalBytes = size;
  s.Progress = 100;
  return s;
}

// Zero, empty and false values are left out, except "state" and "filesExist", which are always
// written. A running status with nothing else gives just "state":"running" and "filesExist":false,
// so whoever reads it must take a missing key as the default.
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
  // Reached only when the whole record decoded; without a list in the text, the caller's Files
  // stay as they were.
  if (files) s->Files = std::move(*files);
  return okStatus();
}

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode, Flush flush) {
  // The temporary file goes into the target's own folder because rename cannot cross volumes.
  auto temp = createUniqueFile(parentPath(path), kTempPrefix, "", mode);
  if (!temp) return temp.error();
  const std::string tempPath = temp->path;
  // Set up before the first write, so that each failing return below removes the temporary file.
  Cleanup removeTemp([&] { ::unlink(tempPath.c_str()); });
  VN_TRY(writeAll(temp->fd.get(), bytes, tempPath));
  if (flush == Flush::beforeRename) VN_TRY(orderedSync(temp->fd.get(), tempPath));
  // Closed before the rename because a write error may show only at close; the old file must still
  // be in place then.
  if (int err = temp->fd.close()) return systemError("close", tempPath, err);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    return systemError("rename", tempPath + " " + path, errno);
  }
  // After the rename the temporary name is free again, and an unlink could hit a file that someone
  // else has since created under it.
  removeTemp.dismiss();
  return okStatus();
}

Status writeJSON(const std::string& path, const JsonValue& value, Flush flush) {
  return writeFile(path, encodeJson(value), 0600, flush);
}

Result<UniqueFd> lockSave(const std::string& path) {
  auto fd = openFile(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return fd.error();
  // A lock held elsewhere fails at once and comes back as an error with its errno; only an
  // interrupted call is tried again. The lock belongs to this one open of the file, so a second
  // lockSave on the same path fails even within the same process.
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return systemError("flock", path, errno);
  }
  return std::move(fd).value();
}

namespace {

// Status and directory files are only ever replaced by rename.
Result<std::string> readReplacedFile(int fd, const std::string& name, size_t limit) {
  std::string data;
  VN_TRY(readOpenFile(fd, name, limit, ReadEnd::atShortRead, &data));
  return data;
}

}  // namespace

DownloadStatus notFoundStatus() { return statusWith("error", "Download task was not found."); }
DownloadStatus staleStatus() {
  return statusWith("error", "The download worker stopped responding.");
}

StatusReader::StatusReader(const std::string& stateDir) {
  int fd = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    dir_.reset(fd);
  } else {
    prefix_ = stateDir + "/";  // lookups by full path then fail the usual way
  }
}

DownloadStatus StatusReader::read(const std::string& id, bool withDirectory) const {
  const int base = dir_.valid() ? dir_.get() : AT_FDCWD;
  auto openRelative = [&](const std::string& name, struct stat* st = nullptr) {
    // Whatever kept the file from opening, the caller gets an invalid descriptor and treats the
    // file as absent.
    auto opened = openRegularFile(prefix_ + name, base, st);
    return opened ? std::move(opened).value() : UniqueFd();
  };

  DownloadStatus status;
  {
    // The file is replaced by rename, never written in place: the times of
    // the open file are those of the record read.
    struct stat st;
    UniqueFd file = openRelative(statusName(id), &st);
    if (!file.valid()) return notFoundStatus();
    auto text = readReplacedFile(file.get(), statusName(id), 1 << 20);
    if (!text || !decodeStatus(*text, &status).ok()) return notFoundStatus();
    // Only "running" can go stale, since a final record is not rewritten and may be of any age. A
    // modification time in the future gives a negative age and passes.
    if (status.State == "running" && std::time(nullptr) - st.st_mtime > kStaleSeconds) {
      return staleStatus();
    }
  }

  if (status.State == "done" && !status.Files.empty()) {
    struct stat st;
    // The stored flag is overwritten, because the user may have moved or deleted the file since.
    // Only the first file is looked at; it must be a regular file, reached through a link if need
    // be, and not empty.
    status.FilesExist =
        ::stat(status.Files.front().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  if (status.State == "running") {
    // The marker's mere existence counts, not its content. The two flags are then exact opposites,
    // so cancelDownload refuses a second cancel while the first is being carried out.
    const bool marked = ::faccessat(base, (prefix_ + cancelName(id)).c_str(), F_OK, 0) == 0;
    status.Cancelling = marked;
    status.CanCancel = !marked;
  }
  // Missing and stale records have returned above and so never carry a Directory. A directory file
  // that cannot be read leaves the field empty and the status as it is.
  if (withDirectory) {
    UniqueFd file = openRelative(directoryName(id));
    if (file.valid()) {
      auto directory = readReplacedFile(file.get(), directoryName(id), SIZE_MAX);
      if (directory) status.Directory = std::move(directory).value();
    }
  }
  return status;
}

DownloadStatus readStatus(const std::string& stateDir, const std::string& id) {
  return StatusReader(stateDir).read(id);
}

}  // namespace vornelle
