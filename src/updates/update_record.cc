/*
 * Keeps the record of the last update as JSON in the state folder, and the lock that lets one
 * update run at a time. Writing and reading a record use the same six key names, so the two lists
 * must change together. The record functions take no lock themselves. One attempt at the lock is
 * the base: the patient variant repeats it, and the probe opens the same file without creating it.
 */
#include "updates/update_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "updates/tool_version.h"

namespace vornelle {
namespace {

constexpr size_t kRecordLimit = 64 << 10;

std::string recordPath(const std::string& stateDir) {
  return joinPath(stateDir, kUpdateRecordName);
}

// The lock file: never a symbolic link, never waited on, only a regular file.
Result<UniqueFd> openLock(const std::string& path, int flags) {
  // O_NOFOLLOW makes the open fail on a symbolic link. O_NONBLOCK concerns the opening alone; what
  // keeps a lock attempt from waiting is LOCK_NB at the flock.
  auto fd = openFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | flags, 0600);
  if (!fd) {
    struct stat st;
    // The open has failed already; this look only picks a clearer message, and otherwise the
    // open's own error is returned.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(path + " is a symbolic link; the update's lock must be a file of its own.");
    }
    return fd.error();
  }
  struct stat st;
  // Asks the descriptor, not the path, so the check concerns the very file that will be locked.
  if (::fstat(fd->get(), &st) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file; remove it.");
  return fd;
}

}  // namespace

bool isUpdateWorkName(std::string_view name) {
  const std::string prefix = std::string(kTempPrefix) + kUpdateWorkPrefix;
  return name.starts_with(prefix) && isRandomHex(name.substr(prefix.size()));
}

JsonValue updateRecordJson(const UpdateRecord& r) {
  JsonValue v = JsonValue::object();
  v["checked"] = r.checked;
  v["outcome"] = r.outcome;
  v["installedVersion"] = r.installedVersion;
  v["offeredVersion"] = r.offeredVersion;
  // These two keys are left out when empty; the four above are written even then.
  if (!r.floorVersion.empty()) v["floorVersion"] = r.floorVersion;
  if (!r.message.empty()) v["message"] = r.message;
  return v;
}

Result<UpdateRecord> readUpdateRecord(const std::string& stateDir) {
  auto text = readFile(recordPath(stateDir), kRecordLimit);
  if (!text) return text.error();
  UpdateRecord record;
  VN_TRY(decodeRecord(
      *text,
      {textField("checked", &record.checked), textField("outcome", &record.outcome),
       textField("installedVersion", &record.installedVersion),
       textField("offeredVersion", &record.offeredVersion),
       textField("floorVersion", &record.floorVersion), textField("message", &record.message)}));
  return record;
}

Status writeUpdateRecord(const std::string& stateDir, const UpdateRecord& record) {
  return writeJSON(recordPath(stateDir), updateRecordJson(record), Flush::beforeRename);
}

Status raiseUpdateFloor(const std::string& stateDir, const std::string& version) {
  auto earlier = readUpdateRecord(stateDir);
  // A record that can't be read gives way to one holding only the floor. Its empty "checked" then
  // parses to -1.
  UpdateRecord record = earlier ? *earlier : UpdateRecord{};
  record.floorVersion = higherVersion(record.floorVersion, version);
  return writeUpdateRecord(stateDir, record);
}

std::string isoTimeUTC(time_t when) {
  struct tm parts;
  ::gmtime_r(&when, &parts);
  // The text takes 20 characters and its end mark: 0 becomes "1970-01-01T00:00:00Z".
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

time_t parseIsoTimeUTC(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  // Must come first, since the loop indexes the text by the shape's positions.
  if (text.size() != kShape.size()) return -1;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' stands for one digit and other characters for themselves, so number() below meets
    // digits only.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return -1;
  }
  auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  struct tm parts {};
  // struct tm counts years from 1900 and months from 0: "2024-03" gives 124 and 2.
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60) {
    return -1;
  }
  return ::timegm(&parts);
}

Result<std::optional<UniqueFd>> tryUpdateLock(const std::string& stateDir) {
  const std::string path = joinPath(stateDir, kUpdateLockName);
  // The file's presence says nothing of a running update; the flock on it does.
  auto fd = openLock(path, O_CREAT);
  if (!fd) return fd.error();
  if (const int err = flockRetrying(fd->get(), LOCK_EX | LOCK_NB); err != 0) {
    if (err == EWOULDBLOCK) return std::optional<UniqueFd>();
    return systemError("flock", path, err);
  }
  // The lock lasts as long as this descriptor stays open, so the caller must keep it for the whole
  // update.
  return std::optional<UniqueFd>(std::move(fd).value());
}

Result<UniqueFd> holdUpdateLock(const std::string& stateDir, std::chrono::seconds patience) {
  // The steady clock keeps a change of the system's time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = tryUpdateLock(stateDir);
    // Only a held lock is worth another try; other errors end the wait at once.
    if (!lock) return lock.error();
    if (*lock) return std::move(**lock);
    // Looked at after the attempt, so a patience of zero still tries once.
    if (std::chrono::steady_clock::now() >= until) {
      return Error("An update of yt-dlp is running; try again when it has finished.");
    }
    ::usleep(200'000);
  }
}

bool toolsUpdateRunning(const std::string& stateDir) {
  // Without O_CREAT, asking leaves no lock file behind, and a missing one means that no update
  // runs. The shared lock lets two such questions pass each other without either being taken for
  // an update.
  auto fd = openLock(joinPath(stateDir, kUpdateLockName), 0);
  if (!fd) return false;
  // A lock taken here is given back when the file closes.
  return flockRetrying(fd->get(), LOCK_SH | LOCK_NB) == EWOULDBLOCK;
}

}  // namespace vornelle
