#include "updates/tools_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/subprocess.h"
#include "base/termination.h"
#include "updates/archive_extract.h"
#include "updates/macho_check.h"
#include "updates/release_check.h"
#include "updates/release_fetch.h"
#include "updates/tool_version.h"
#include "updates/tools_settings.h"
#include "updates/ytdlp_layout.h"

namespace vornelle {
namespace {

// Where the verified release is unpacked, inside the work folder.
constexpr const char* kUnpackedName = "build";
constexpr size_t kSumsLimit = 1 << 20;
constexpr size_t kSignatureLimit = 64 << 10;
constexpr auto kSmallFileTime = std::chrono::seconds(120);
constexpr auto kAssetTime = std::chrono::seconds(1800);
// A file in the future by more than this means the clock was set back.
constexpr time_t kClockSlack = 300;
constexpr const char* kUpdateStopped = "The update was stopped.";
// What the record says from the moment a check starts until its end: a
// check killed outright still counts for the hourly and daily rules.
constexpr const char* kCheckUnfinished = "The check did not finish.";

// Where one run keeps its downloads; removed with everything in it.
struct WorkFolder {
  std::string path;
  std::string file(std::string_view name) const { return joinPath(path, name); }
};

class UpdateRun {
 public:
  UpdateRun(std::string stateDir, const UpdateEvents& events)
      : stateDir_(std::move(stateDir)), events_(events) {}

  // Fetches and verifies the release; its version on success, or ""
  // when the signed list names the archive bin/yt-dlp's build came from:
  // then nothing more is fetched.
  Result<std::string> fetchVerified(const WorkFolder& work) {
    VN_TRY(step("Fetching " + std::string(kSumsName)));
    auto sums = fetchSmall(work, kSumsName, kSumsLimit);
    if (!sums) return sums.error();
    auto signatureBytes = fetchSmall(work, kSignatureName, kSignatureLimit);
    if (!signatureBytes) return signatureBytes.error();
    VN_TRY(step("Checking the signature of " + std::string(kSumsName)));
    VN_TRY(checkReleaseSignature(*sums, *signatureBytes));
    auto expected = checksumFor(*sums, releaseAssetName());
    if (!expected) return expected.error();
    if (*expected == installedReleaseSum(stateDir_)) return std::string();
    sha256_ = *expected;

    VN_TRY(step("Fetching " + std::string(releaseAssetName())));
    const std::string asset = work.file(releaseAssetName());
    FetchOptions options;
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

    // Only now, verified, is it unpacked, and run where it was unpacked: the
    // first start's cost is paid here, on the files that become current.
    VN_TRY(step("Unpacking " + std::string(releaseAssetName())));
    const std::string unpacked = work.file(kUnpackedName);
    UnpackOptions unpack;
    unpack.limits = {kDirectoryBuildLimits.entries, toolsSettings::unpackedLimit()};
    unpack.flush = true;
    if (auto done = unpackZip(asset, unpacked, unpack); !done) {
      return done.error().isNoSpace() ? Error(kNoSpaceForUpdate) : done.error();
    }
    ::unlink(asset.c_str());
    VN_TRY(checkDirectoryBuild(unpacked));
    VN_TRY(checkMachOFiles(unpacked, directoryBuildProgram()));
    const std::string program = joinPath(unpacked, directoryBuildProgram());
    VN_TRY(step("Starting the new yt-dlp"));
    auto version = toolVersion(program, toolsSettings::versionLimit(), work.path);
    if (!version) return Error("The new yt-dlp does not start: " + version.error().text());
    VN_TRY(step("Checking the release channel of the new yt-dlp"));
    VN_TRY(checkStableChannel(program, *version, work.path));
    return version;
  }

  const std::string& sha256() const { return sha256_; }

  // Makes the checked build current, the old one kept as
  // bin/yt-dlp.previous, its release's SHA-256 kept in it. A running
  // download keeps the build it started: only builds that neither name
  // and no run holds are removed (build_use.h).
  Status install(const WorkFolder& work, const std::string& version) {
    VN_TRY(keepReleaseSum(work.file(kUnpackedName), sha256_));
    return installDirectoryBuild(stateDir_, work.file(kUnpackedName), version);
  }

 private:
  // Each step begins here; none begins once we are asked to end.
  Status step(const std::string& text) const {
    if (terminationRequested()) return Error(kUpdateStopped);
    if (events_.step) events_.step(text);
    return okStatus();
  }

  Result<std::string> fetchSmall(const WorkFolder& work, const char* name, size_t limit) {
    FetchOptions options;
    options.url = toolsSettings::releaseUrl() + name;
    options.target = work.file(name);
    options.headerFile = work.file("headers");
    options.limit = limit;
    options.totalLimit = kSmallFileTime;
    VN_TRY(fetchFile(options));
    return readFile(options.target, limit);
  }

  std::string stateDir_;
  const UpdateEvents& events_;
  std::string sha256_;  // the verified archive's
};

UpdateRecord failedRecord(UpdateRecord record, const std::string& message) {
  record.outcome = "failed";
  record.message = message;
  return record;
}

std::string offMessage(const std::string& stateDir) {
  if (!toolsSettings::autoUpdate()) return "This build leaves updating yt-dlp to its distributor.";
  return "Updates are turned off: " + joinPath(stateDir, kUpdateOffName) + " exists.";
}

// The run's last word in the record, tried twice; a record that cannot be
// written goes, rather than say "The check did not finish." of a check
// that did (perhaps with an update).
void keepRecord(const std::string& stateDir, const UpdateRecord& record) {
  if (writeUpdateRecord(stateDir, record) || writeUpdateRecord(stateDir, record)) return;
  ::unlink(joinPath(stateDir, kUpdateRecordName).c_str());
}

// The record after a rollback: the automatic update then waits its 24 hours
// before it installs the newer release again. The version left behind stays
// the floor.
void recordRollback(const std::string& stateDir, const std::string& version) {
  auto earlier = readUpdateRecord(stateDir);
  UpdateRecord record;
  record.checked = isoTimeUTC(::time(nullptr));
  record.outcome = "rolledBack";
  record.installedVersion = version;
  if (earlier) {
    record.floorVersion = higherVersion(earlier->floorVersion, earlier->installedVersion);
  }
  (void)writeUpdateRecord(stateDir, record);
}

// Work folders of runs that were killed, and builds in bin/ that no name
// points at (a run killed before its switch); only called with the lock
// held, when no other run can own one.
void removeLeftoverWork(const std::string& stateDir) {
  removeUnusedBuilds(stateDir);
  auto names = folderNames(stateDir);
  if (!names) return;
  for (const auto& name : *names) {
    if (isUpdateWorkName(name)) removeTree(joinPath(stateDir, name));
  }
}

// The version of bin/yt-dlp, which every offer must exceed: without it any
// old signed release would look newer.
Result<std::string> installedVersion(const std::string& stateDir) {
  const std::string installed = ytdlpPath(stateDir);
  const std::string reinstall =
      " Nothing is installed without it; run install.command from the "
      "Vornelle package again.";
  if (!pathExists(installed)) return Error("There is no yt-dlp at " + installed + "." + reinstall);
  auto version = toolVersion(installed, toolsSettings::versionLimit());
  if (!version) {
    return Error("The version of " + installed + " cannot be read: " + version.error().text() +
                 reinstall);
  }
  return version;
}

// One check with the lock held; `newer` is set when a newer version that may
// be installed is offered.
UpdateRecord checkAndInstall(const std::string& stateDir, UpdateMode mode,
                             const UpdateEvents& events, const std::string& floor, bool* newer,
                             std::string* replacedVersion) {
  UpdateRecord record;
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
  const WorkFolder work{*folder};
  Cleanup removeWork([&] { removeTree(work.path); });

  UpdateRun run(stateDir, events);
  auto offered = run.fetchVerified(work);
  if (!offered) return failedRecord(record, offered.error().text());
  if (offered->empty()) {  // the very archive in place: nothing more to fetch
    record.outcome = "current";
    record.offeredVersion = record.installedVersion;
    return record;
  }
  record.offeredVersion = *offered;
  const int order = compareVersions(record.offeredVersion, record.installedVersion);
  // The single file of an older install gives way to the directory build
  // of the same version, which starts many times faster. Healing leaves it:
  // the same version would fix no failed download.
  const bool migrates = buildAt(ytdlpPath(stateDir)) == YtdlpBuild::singleFile &&
                        (mode == UpdateMode::now || mode == UpdateMode::automatic);
  if (order == 0 && !migrates) {
    // The same version as the build in place (the package's, say): its
    // archive is this one, and the next check stops after the list.
    if (mode != UpdateMode::check) (void)keepInstalledReleaseSum(stateDir, run.sha256());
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
  *newer = order > 0;
  if (mode == UpdateMode::check) {
    record.outcome = "current";
    return record;
  }
  if (terminationRequested()) return failedRecord(record, kUpdateStopped);
  if (auto installedNew = run.install(work, record.offeredVersion); !installedNew) {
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
  return !toolsSettings::autoUpdate() || pathExists(joinPath(stateDir, kUpdateOffName));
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

UpdateResult updateTools(const std::string& stateDir, UpdateMode mode, const UpdateEvents& events) {
  UpdateResult result;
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
    result.skipped = UpdateSkip::busy;
    return result;
  }
  removeLeftoverWork(stateDir);
  if (mode == UpdateMode::automatic && !toolsUpdateDue(stateDir, ::time(nullptr))) {
    result.skipped = UpdateSkip::notDue;
    return result;
  }
  // Judged under the lock: downloads failing together start one check.
  if (mode == UpdateMode::heal && !toolsHealDue(stateDir, ::time(nullptr))) {
    result.skipped = UpdateSkip::notDue;
    return result;
  }
  auto earlier = readUpdateRecord(stateDir);
  const std::string floor = earlier ? earlier->floorVersion : "";
  if (toolsUpdateOff(stateDir)) {
    result.record.outcome = "off";
    result.record.message = offMessage(stateDir);
    result.record.floorVersion = floor;
  } else {
    // Its time is recorded before anything is fetched, under the lock: a
    // check that is stopped, fails or is killed still counts as made.
    if (mode != UpdateMode::check) {
      UpdateRecord pending = failedRecord(result.record, kCheckUnfinished);
      pending.floorVersion = floor;
      if (earlier) pending.installedVersion = earlier->installedVersion;
      (void)writeUpdateRecord(stateDir, pending);
    }
    result.record =
        checkAndInstall(stateDir, mode, events, floor, &result.newer, &result.replacedVersion);
  }
  // A run asked to end says so, but for an update that happened.
  if (terminationRequested() && result.record.outcome != "updated") {
    result.record = failedRecord(result.record, kUpdateStopped);
  }
  if (mode != UpdateMode::check) keepRecord(stateDir, result.record);
  return result;
}

Result<std::string> rollbackTools(const std::string& stateDir) {
  auto lock = tryUpdateLock(stateDir);
  if (!lock) return lock.error();
  if (!*lock) return Error("An update of yt-dlp is running; try again when it has finished.");
  removeLeftoverWork(stateDir);
  VN_TRY(swapWithPrevious(stateDir));
  auto version = toolVersion(ytdlpPath(stateDir), toolsSettings::versionLimit());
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
