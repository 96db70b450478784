#include "state/status_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "state/download_status.h"
#include "state/state_store.h"
#include "state/status_flat_reader.h"

namespace vornelle {
namespace {

constexpr time_t kStaleSeconds = 600;
constexpr size_t kMaxStatusBytes = 1 << 20;

std::string statusName(const std::string& id) { return downloadFileName(id, DownloadFile::status); }
std::string directoryName(const std::string& id) {
  return downloadFileName(id, DownloadFile::directory);
}
std::string cancelName(const std::string& id) { return downloadFileName(id, DownloadFile::cancel); }

// Status and directory files are only ever replaced by rename.
Result<std::string> readReplacedFile(int fd, const std::string& name, size_t limit) {
  std::string data;
  VN_TRY(readOpenFile(fd, name, limit, ReadEnd::atShortRead, &data));
  return data;
}

}  // namespace

JsonValue statusViewJson(const StatusView& view) {
  JsonValue v = statusJson(view.record);
  v["filesExist"] = view.FilesExist;
  if (view.canCancel()) v["canCancel"] = true;
  if (view.cancelling()) v["cancelling"] = true;
  return v;
}

void appendStatusViewJson(const StatusView& view, std::string* out) {
  const DownloadStatus& s = view.record;
  *out += "{\"state\":\"";
  *out += stateName(s.State);
  *out += '"';
  if (!s.Message.empty()) {
    *out += ",\"message\":";
    appendJsonString(s.Message, out);
  }
  if (!s.Files.empty()) {
    *out += ",\"files\":[";
    for (size_t i = 0; i < s.Files.size(); ++i) {
      if (i > 0) *out += ',';
      appendJsonString(s.Files[i], out);
    }
    *out += ']';
  }
  if (s.TotalBytes != 0) {
    *out += ",\"totalBytes\":";
    appendJsonNumber(s.TotalBytes, out);
  }
  if (s.DownloadedBytes != 0) {
    *out += ",\"downloadedBytes\":";
    appendJsonNumber(s.DownloadedBytes, out);
  }
  if (s.Progress != 0) {
    *out += ",\"progress\":";
    appendJsonNumber(s.Progress, out);
  }
  *out += view.FilesExist ? ",\"filesExist\":true" : ",\"filesExist\":false";
  if (view.canCancel()) *out += ",\"canCancel\":true";
  if (view.cancelling()) *out += ",\"cancelling\":true";
  *out += '}';
}

void boundForReply(StatusView* view) {
  DownloadStatus& s = view->record;
  auto bound = [](std::string& text) { text.resize(utf8Prefix(text, kReplyTextBytes).size()); };
  bound(s.Message);
  if (s.Files.size() > kReplyFiles) s.Files.resize(kReplyFiles);
  for (auto& file : s.Files) bound(file);
}

StatusReader::StatusReader(const std::string& stateDir) {
  int fd = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    dir_.reset(fd);
  } else {
    prefix_ = stateDir + "/";  // lookups by full path then fail the usual way
  }
}

StatusView StatusReader::read(const std::string& id, bool withDirectory) const {
  const int base = dir_.valid() ? dir_.get() : AT_FDCWD;
  StatusView view;
  DownloadStatus& status = view.record;
  {
    // O_NONBLOCK: a FIFO planted at the name reads as empty instead of
    // waiting for a writer, and anything that is not a file fails its read.
    const std::string name = prefix_ + statusName(id);
    int raw;
    do {
      raw = ::openat(base, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return StatusView(notFoundStatus());
    const UniqueFd file(raw);
    // A record is a few hundred bytes: one read into the stack takes it
    // whole (the file is replaced by rename, never written in place, so a
    // short read is its end); a longer one is read on into a string.
    char first[16384];
    ssize_t got;
    do {
      got = ::read(file.get(), first, sizeof first);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return StatusView(notFoundStatus());
    std::string rest;
    std::string_view text(first, static_cast<size_t>(got));
    if (static_cast<size_t>(got) == sizeof first) {
      rest.assign(first, sizeof first);
      if (!readOpenFile(file.get(), name, kMaxStatusBytes, ReadEnd::atShortRead, &rest).ok()) {
        return StatusView(notFoundStatus());
      }
      text = rest;
    }
    if (!decodeStatus(text, &status).ok()) return StatusView(notFoundStatus());
    if (status.State == DownloadState::running) {
      // The stale rule alone needs the file's time; it is the time of the
      // record read, the file being replaced whole. Only a regular file counts.
      struct stat st;
      if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return StatusView(notFoundStatus());
      }
      if (std::time(nullptr) - st.st_mtime > kStaleSeconds) {
        StatusView stale{staleStatus()};
        stale.Stale = true;
        return stale;
      }
    }
  }

  if (status.State == DownloadState::done && !status.Files.empty()) {
    struct stat st;
    view.FilesExist =
        ::stat(status.Files.front().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  if (status.State == DownloadState::running) {
    view.CancelAsked = ::faccessat(base, (prefix_ + cancelName(id)).c_str(), F_OK, 0) == 0;
  }
  if (withDirectory) {
    auto opened = openRegularFile(prefix_ + directoryName(id), base);
    UniqueFd file = opened ? std::move(opened).value() : UniqueFd();
    if (file.valid()) {
      auto directory = readReplacedFile(file.get(), directoryName(id), SIZE_MAX);
      if (directory) view.Directory = std::move(directory).value();
    }
  }
  return view;
}

StatusView readStatus(const std::string& stateDir, const std::string& id) {
  return StatusReader(stateDir).read(id);
}

}  // namespace vornelle
