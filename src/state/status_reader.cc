#include "state/status_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include "state/download_status.h"
#include "state/state_store.h"

namespace vornelle {
namespace {

constexpr time_t kStaleSeconds = 600;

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
  auto openRelative = [&](const std::string& name, struct stat* st = nullptr) {
    auto opened = openRegularFile(prefix_ + name, base, st);
    return opened ? std::move(opened).value() : UniqueFd();
  };

  StatusView view;
  DownloadStatus& status = view.record;
  {
    // The file is replaced by rename, never written in place: the times of
    // the open file are those of the record read.
    struct stat st;
    UniqueFd file = openRelative(statusName(id), &st);
    if (!file.valid()) return StatusView(notFoundStatus());
    auto text = readReplacedFile(file.get(), statusName(id), 1 << 20);
    if (!text || !decodeStatus(*text, &status).ok()) return StatusView(notFoundStatus());
    if (status.State == DownloadState::running &&
        std::time(nullptr) - st.st_mtime > kStaleSeconds) {
      StatusView stale{staleStatus()};
      stale.Stale = true;
      return stale;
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
    UniqueFd file = openRelative(directoryName(id));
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
