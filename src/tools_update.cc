#include "tools_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files.h"
#include "platform.h"
#include "release_check.h"
#include "release_fetch.h"
#include "state_store.h"
#include "subprocess.h"
#include "termination.h"
#include "tool_version.h"
#include "tools_settings.h"

namespace vornelle {
namespace {

constexpr const char* kProgramName = "yt-dlp";
constexpr const char* kPreviousName = "yt-dlp.previous";
constexpr size_t kSumsLimit = 1 << 20;
constexpr size_t kSignatureLimit = 64 << 10;
constexpr auto kSmallFileTime = std::chrono::seconds(120);
constexpr auto kAssetTime = std::chrono::seconds(1800);
// A file in the future by more than this means the clock was set back.
constexpr time_t kClockSlack = 300;
constexpr const char* kUpdateStopped = "The update was stopped.";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string previousPath(const std::string& stateDir) {
  return joinPath(toolFolder(stateDir), kPreviousName);
}
std::string programPath(const std::string& stateDir) {
  return joinPath(toolFolder(stateDir), kProgramName);
}

// Where one run keeps its downloads; removed with everything in it.
struct workFolder {
  std::string path;
  std::string file(std::string_view name) const { return joinPath(path, name); }
};

class updateRun {
 public:
  updateRun(std::string stateDir, const updateEvents& events)
      : stateDir_(std::move(stateDir)), events_(events) {}

  // Fetches and verifies the release; its version on success.
  Result<std::string> fetchVerified(const workFolder& work) {
    VN_TRY(step("Fetching " + std::string(kSumsName)));
    auto sums = fetchSmall(work, kSumsName, kSumsLimit);
    if (!sums) return sums.error();
    auto signatureBytes = fetchSmall(work, kSignatureName, kSignatureLimit);
    if (!signatureBytes) return signatureBytes.error();
    VN_TRY(step("Checking the signature of " + std::string(kSumsName)));
    VN_TRY(checkReleaseSignature(*sums, *signatureBytes));
    auto expected = checksumFor(*sums, releaseAssetName());
    if (!expected) return expected.error();

    VN_TRY(step("Fetching " + std::string(releaseAssetName())));
    const std::string asset = work.file(releaseAssetName());
    fetchOptions options;
    options.url = toolsSettings::releaseUrl() + std::string(releaseAssetName());
    options.target = asset;
    options.headerFile = work.file("headers");
    options.limit = toolsSettings::assetLimit();
    options.totalLimit = kAssetTime;
    options.progress = events_.progress;
    VN_TRY(fetchFile(options));
    auto actual = fileSha256(asset);
    if (!actual) return actual.error();
    if (*actual != *expected) {
      return Error("The downloaded " + std::string(releaseAssetName()) +
                   " does not match its SHA-256 checksum.");
    }

    // Only now, verified, may the file run.
    VN_TRY(step("Starting the new yt-dlp"));
    if (::chmod(asset.c_str(), 0700) != 0) return systemError("chmod", asset, errno);
    auto version = toolVersion(asset, toolsSettings::versionLimit(), work.path);
    if (!version) return Error("The new yt-dlp does not start: " + version.error().text());
    VN_TRY(step("Checking the release channel of the new yt-dlp"));
    VN_TRY(checkStableChannel(asset, *version, work.path));
    return version;
  }

  // Puts the verified file in place of bin/yt-dlp, the old one kept as
  // bin/yt-dlp.previous. A running download keeps the file it started.
  Status install(const workFolder& work) {
    const std::string bin = toolFolder(stateDir_);
    VN_TRY(makeDirs(bin, 0700));
    const std::string asset = work.file(releaseAssetName());
    {
      auto fd = openFile(asset, O_RDONLY);
      if (!fd) return fd.error();
      VN_TRY(orderedSync(fd->get(), asset));
    }
    const std::string installed = programPath(stateDir_);
    if (exists(installed)) VN_TRY(keepAsPrevious(installed));
    if (::rename(asset.c_str(), installed.c_str()) != 0) {
      return systemError("rename", installed, errno);
    }
    // The rename put the new program in place and nothing here undoes it: a
    // failing flush of the folder must not record the update as failed.
    (void)syncFolder(bin);
    return okStatus();
  }

 private:
  // Each step begins here; none begins once we are asked to end.
  Status step(const std::string& text) const {
    if (terminationRequested()) return Error(kUpdateStopped);
    if (events_.step) events_.step(text);
    return okStatus();
  }

  Result<std::string> fetchSmall(const workFolder& work, const char* name, size_t limit) {
    fetchOptions options;
    options.url = toolsSettings::releaseUrl() + name;
    options.target = work.file(name);
    options.headerFile = work.file("headers");
    options.limit = limit;
    options.totalLimit = kSmallFileTime;
    VN_TRY(fetchFile(options));
    return readFile(options.target, limit);
  }

  // bin/yt-dlp.previous becomes a second name of the installed file, by one
  // rename over it (a copy where the volume has no hard links).
  Status keepAsPrevious(const std::string& installed) {
    const std::string previous = previousPath(stateDir_);
    auto suffix = randomHex(8);
    if (!suffix) return suffix.error();
    const std::string staged = joinPath(toolFolder(stateDir_), kTempPrefix + *suffix);
    Cleanup removeStaged([&] { ::unlink(staged.c_str()); });
    if (::link(installed.c_str(), staged.c_str()) != 0) {
      auto bytes = readFile(installed);
      if (!bytes) return bytes.error();
      return writeFile(previous, *bytes, 0700, Flush::beforeRename);
    }
    if (::rename(staged.c_str(), previous.c_str()) != 0) {
      return systemError("rename", previous, errno);
    }
    return okStatus();
  }

  std::string stateDir_;
  const updateEvents& events_;
};

updateRecord failedRecord(updateRecord record, const std::string& message) {
  record.outcome = "failed";
  record.message = message;
  return record;
}

std::string offMessage(const std::string& stateDir) {
  if (!toolsSettings::autoUpdate()) return "This build leaves updating yt-dlp to its distributor.";
  return "Updates are turned off: " + joinPath(stateDir, kUpdateOffName) + " exists.";
}

// The record after a rollback: the automatic update then waits its 24 hours
// before it installs the newer release again. The version left behind stays
// the floor.
void recordRollback(const std::string& stateDir, const std::string& version) {
  auto earlier = readUpdateRecord(stateDir);
  updateRecord record;
  record.checked = isoTimeUTC(::time(nullptr));
  record.outcome = "rolledBack";
  record.installedVersion = version;
  if (earlier) {
    record.floorVersion = higherVersion(earlier->floorVersion, earlier->installedVersion);
  }
  (void)writeUpdateRecord(stateDir, record);
}

// Work folders of runs that were killed; only called with the lock held,
// when no other run can own one.
void removeLeftoverWork(const std::string& stateDir) {
  DIR* dir = ::opendir(stateDir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> leftovers;
  while (struct dirent* entry = ::readdir(dir)) {
    if (isUpdateWorkName(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : leftovers) removeTree(joinPath(stateDir, name));
}

// The version of bin/yt-dlp, which every offer must exceed: without it any
// old signed release would look newer.
Result<std::string> installedVersion(const std::string& stateDir) {
  const std::string installed = programPath(stateDir);
  const std::string reinstall =
      " Nothing is installed without it; run install.command from the "
      "Vornelle package again.";
  if (!exists(installed)) return Error("There is no yt-dlp at " + installed + "." + reinstall);
  auto version = toolVersion(installed, toolsSettings::versionLimit());
  if (!version) {
    return Error("The version of " + installed + " cannot be read: " + version.error().text() +
                 reinstall);
  }
  return version;
}

// One check with the lock held; `newer` is set when a newer version that may
// be installed is offered.
updateRecord checkAndInstall(const std::string& stateDir, updateMode mode,
                             const updateEvents& events, const std::string& floor, bool* newer,
                             std::string* replacedVersion) {
  updateRecord record;
  record.checked = isoTimeUTC(::time(nullptr));
  record.floorVersion = floor;
  auto installed = installedVersion(stateDir);
  if (!installed) return failedRecord(record, installed.error().text());
  record.installedVersion = *installed;
  record.floorVersion = higherVersion(floor, *installed);

  auto folder = createUniqueFolder(stateDir, std::string(kTempPrefix) + kUpdateWorkPrefix, 0700);
  if (!folder) {
    return failedRecord(record, folder.error().isNoSpace()
                                    ? kNoSpaceForUpdate
                                    : "The state folder does not take new files.");
  }
  const workFolder work{*folder};
  Cleanup removeWork([&] { removeTree(work.path); });

  updateRun run(stateDir, events);
  auto offered = run.fetchVerified(work);
  if (!offered) return failedRecord(record, offered.error().text());
  record.offeredVersion = *offered;
  const int order = compareVersions(record.offeredVersion, record.installedVersion);
  if (order == 0) {
    record.outcome = "current";
    return record;
  }
  if (order < 0) {
    return failedRecord(record, "The release offered, " + record.offeredVersion +
                                    ", is not newer than the installed " + record.installedVersion +
                                    ".");
  }
  // Above the installed one after a rollback, yet older than what was here before.
  if (compareVersions(record.offeredVersion, record.floorVersion) < 0) {
    return failedRecord(record, "The release offered, " + record.offeredVersion +
                                    ", is older than " + record.floorVersion +
                                    ", the newest yt-dlp installed here before.");
  }
  *newer = true;
  if (mode == updateMode::check) {
    record.outcome = "current";
    return record;
  }
  if (terminationRequested()) return failedRecord(record, kUpdateStopped);
  if (auto installedNew = run.install(work); !installedNew) {
    return failedRecord(
        record, installedNew.error().isNoSpace()
                    ? kNoSpaceForUpdate
                    : "The new yt-dlp could not be installed: " + installedNew.error().text());
  }
  record.outcome = "updated";
  *replacedVersion = record.installedVersion;
  record.installedVersion = record.offeredVersion;
  record.floorVersion = higherVersion(record.floorVersion, record.offeredVersion);
  return record;
}

}  // namespace

bool toolsUpdateOff(const std::string& stateDir) {
  return !toolsSettings::autoUpdate() || exists(joinPath(stateDir, kUpdateOffName));
}

bool toolsUpdateDue(const std::string& stateDir, time_t now) {
  auto record = readUpdateRecord(stateDir);
  if (!record) return true;
  const time_t checked = parseIsoTimeUTC(record->checked);
  if (checked < 0 || checked > now + kClockSlack) return true;
  return now - checked > kUpdateInterval;
}

bool toolsHealDue(const std::string& stateDir, time_t now) {
  if (toolsUpdateOff(stateDir)) return false;
  auto record = readUpdateRecord(stateDir);
  if (!record) return true;
  const time_t checked = parseIsoTimeUTC(record->checked);
  if (checked < 0 || checked > now + kClockSlack) return true;
  const time_t wait = record->outcome == "rolledBack" ? kUpdateInterval : kHealInterval;
  return now - checked >= wait;
}

updateResult updateTools(const std::string& stateDir, updateMode mode, const updateEvents& events) {
  updateResult result;
  result.record.checked = isoTimeUTC(::time(nullptr));
  if (auto made = makeDirs(stateDir, 0700); !made) {
    result.record =
        failedRecord(result.record, "The state folder cannot be made: " + made.error().text());
    return result;
  }
  auto lock = tryUpdateLock(stateDir);
  if (!lock) {
    result.record = failedRecord(result.record, lock.error().text());
    return result;
  }
  if (!*lock) {
    result.skipped = updateSkip::busy;
    return result;
  }
  removeLeftoverWork(stateDir);
  if (mode == updateMode::automatic && !toolsUpdateDue(stateDir, ::time(nullptr))) {
    result.skipped = updateSkip::notDue;
    return result;
  }
  // Judged under the lock: downloads failing together start one check.
  if (mode == updateMode::heal && !toolsHealDue(stateDir, ::time(nullptr))) {
    result.skipped = updateSkip::notDue;
    return result;
  }
  auto earlier = readUpdateRecord(stateDir);
  const std::string floor = earlier ? earlier->floorVersion : "";
  if (toolsUpdateOff(stateDir)) {
    result.record.outcome = "off";
    result.record.message = offMessage(stateDir);
    result.record.floorVersion = floor;
  } else {
    result.record =
        checkAndInstall(stateDir, mode, events, floor, &result.newer, &result.replacedVersion);
  }
  // A run asked to end records nothing but an update that happened.
  const bool stopped = terminationRequested() && result.record.outcome != "updated";
  if (mode != updateMode::check && !stopped) {
    (void)writeUpdateRecord(stateDir, result.record);
  }
  return result;
}

Result<std::string> rollbackTools(const std::string& stateDir) {
  auto lock = tryUpdateLock(stateDir);
  if (!lock) return lock.error();
  if (!*lock) return Error("An update of yt-dlp is running; try again when it has finished.");
  removeLeftoverWork(stateDir);
  const std::string installed = programPath(stateDir);
  const std::string previous = previousPath(stateDir);
  if (!exists(previous)) return Error("There is no earlier yt-dlp to go back to.");
  // The two names swap: the current file gets a spare name first, so
  // bin/yt-dlp always names a whole program.
  auto suffix = randomHex(8);
  if (!suffix) return suffix.error();
  const std::string spare = joinPath(toolFolder(stateDir), kTempPrefix + *suffix);
  const bool hadCurrent = exists(installed);
  if (hadCurrent && ::link(installed.c_str(), spare.c_str()) != 0) {
    return systemError("link", installed, errno);
  }
  Cleanup removeSpare([&] { ::unlink(spare.c_str()); });
  if (::rename(previous.c_str(), installed.c_str()) != 0) {
    return systemError("rename", installed, errno);
  }
  if (hadCurrent && ::rename(spare.c_str(), previous.c_str()) != 0) {
    return systemError("rename", previous, errno);
  }
  VN_TRY(syncFolder(toolFolder(stateDir)));
  auto version = toolVersion(installed, toolsSettings::versionLimit());
  recordRollback(stateDir, version ? *version : std::string());
  return version ? *version : std::string();
}

void startToolsUpdateIfDue(const std::string& stateDir) {
  if (toolsUpdateOff(stateDir) || !toolsUpdateDue(stateDir, ::time(nullptr))) return;
  auto program = executablePath();
  if (!program) return;
  ProcessOptions options;
  options.program = *program;
  options.args = {"update-tools", "--auto"};
  options.newProcessGroup = true;
  // Never waited for: it outlives this request, as a download's worker does.
  (void)startProcess(options);
}

}  // namespace vornelle
