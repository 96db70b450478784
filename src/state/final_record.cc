#include "state/final_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/atomic_file.h"
#include "base/platform.h"
#include "state/download_status.h"
#include "state/state_store.h"

namespace vornelle {
namespace {

// A failed write, flush or rename of the state folder is tried this many
// times in all, a short pause apart: a passing error (a busy or briefly
// unreachable volume) should not cost the record of a saved video.
constexpr int kAttempts = 3;
constexpr auto kPause = std::chrono::milliseconds(100);

template <typename Step>
Status withRetries(Step step) {
  Status last = okStatus();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPause);
    last = step();
    if (last.ok()) return last;
  }
  return last;
}

Status writeAt(int fd, std::string_view bytes, const std::string& path) {
  off_t at = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return okStatus();
}

}  // namespace

FinalRecord::FinalRecord(const std::string& stateDir, const std::string& id)
    : stateDir_(stateDir), id_(id), statusFile_(statusPath(stateDir, id)) {}

FinalRecord::~FinalRecord() {
  if (!reservePath_.empty()) ::unlink(reservePath_.c_str());
}

Status FinalRecord::reserve(const DownloadStatus& first) {
  return withRetries([&]() -> Status {
    if (reservePath_.empty()) {
      auto file = createUniqueFile(stateDir_, std::string(kTempPrefix) + id_ + "-", "", 0600);
      if (!file) return file.error();
      reserve_ = std::move(file->fd);
      reservePath_ = file->path;
    }
    VN_TRY(reserveRoom(reserve_.get(), kFinalRecordRoom, reservePath_));
    return writeReserve(encodeJson(statusJson(first)));
  });
}

Status FinalRecord::prepare(const DownloadStatus& status) {
  if (!reserve_.valid()) return Error("no reserve for the final record");
  const std::string bytes = encodeJson(statusJson(status));
  return withRetries([&] { return writeReserve(bytes); });
}

Status FinalRecord::writeReserve(const std::string& bytes) {
  if (content_ == bytes) return okStatus();
  content_.clear();
  VN_TRY(writeAt(reserve_.get(), bytes, reservePath_));
  while (::ftruncate(reserve_.get(), static_cast<off_t>(bytes.size())) != 0) {
    if (errno != EINTR) return systemError("truncate", reservePath_, errno);
  }
  VN_TRY(orderedSync(reserve_.get(), reservePath_));
  content_ = bytes;
  return okStatus();
}

Status FinalRecord::renameReserve() {
  if (::rename(reservePath_.c_str(), statusFile_.c_str()) != 0) {
    return systemError("rename", reservePath_ + " " + statusFile_, errno);
  }
  reservePath_.clear();
  reserve_.reset();
  return okStatus();
}

Status FinalRecord::land(const DownloadStatus& status) {
  const std::string bytes = encodeJson(statusJson(status));
  Status landed = Error("no reserve for the final record");
  if (reserve_.valid()) {
    landed = withRetries([&]() -> Status {
      VN_TRY(writeReserve(bytes));
      return renameReserve();
    });
  }
  if (!landed.ok()) {
    // The reserve is unusable: an ordinary atomic write may still get through.
    landed = withRetries([&] { return writeFile(statusFile_, bytes, 0600, Flush::beforeRename); });
  }
  if (!landed.ok()) return landed;
  // The record counts once its name is on stable storage too.
  return withRetries([&] { return syncFolder(stateDir_); });
}

}  // namespace vornelle
