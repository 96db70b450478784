/*
 * Replaces bin/yt-dlp with a verified release, or puts the previous build back, one run at a time
 * under a lock file in the state folder. runToolsUpdateCommand reads the arguments and calls
 * updateTools or rollbackTools; updateTools takes the lock, clears leftovers and lets
 * checkAndInstall drive an updateRun through fetching, verifying, trial starts and installing. The
 * outcome travels as an updateRecord, and its stored copy steers later runs: its time decides
 * whether a check is due, its floor which offers are refused. The lock has to be held before
 * leftovers are removed or the stored record is rewritten.
 */
#include "tools_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <mbedtls/md.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "archive_extract.h"
#include "files.h"
#include "json.h"
#include "openpgp.h"
#include "platform.h"
#include "release_fetch.h"
#include "state_store.h"
#include "subprocess.h"
#include "termination.h"
#include "tools_settings.h"
#include "ytdlp_layout.h"

namespace vornelle {
namespace {

constexpr const char* kSumsName = "SHA2-256SUMS";
constexpr const char* kSignatureName = "SHA2-256SUMS.sig";
// Where the verified release is unpacked, inside the work folder.
constexpr const char* kUnpackedName = "build";
constexpr const char* kDiskFull = "There is not enough disk space for the update.";
// Both small release files are read whole into memory before anything about them is verified, so
// their sizes are capped: 1 << 20 is 1 MiB for the sums, 64 << 10 is 64 KiB for the signature.
constexpr size_t kSumsLimit = 1 << 20;
constexpr size_t kSignatureLimit = 64 << 10;
constexpr size_t kRecordLimit = 64 << 10;
// Limits for one whole transfer, not for a pause within it: two minutes for the sums or the
// signature, half an hour for the archive.
constexpr auto kSmallFileTime = std::chrono::seconds(120);
constexpr auto kAssetTime = std::chrono::seconds(1800);
// A file in the future by more than this means the clock was set back.
constexpr time_t kClockSlack = 300;
constexpr const char* kEndedBySignal = "The update was stopped.";

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as
// existing. A failure to look, for whatever reason, counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Works on the message text: a full disk is recognised when the text contains the system's own
// wording for ENOSPC. An error reworded on its way here would be shown as it is instead of as
// kDiskFull.
bool diskFull(const Error& error) {
  return error.text().find(std::strerror(ENOSPC)) != std::string::npos;
}

// Shared by the stored record and the printed result line. An empty floor or message is left out,
// while the other four fields are written even when empty.
JsonValue recordJson(const updateRecord& r) {
  JsonValue v = JsonValue::object();
  v["checked"] = r.checked;
  v["outcome"] = r.outcome;
  v["installedVersion"] = r.installedVersion;
  v["offeredVersion"] = r.offeredVersion;
  if (!r.floorVersion.empty()) v["floorVersion"] = r.floorVersion;
  if (!r.message.empty()) v["message"] = r.message;
  return v;
}

// An empty string ranks below every version in compareVersions, so an unset floor gives way to a
// real version: "" and "2025.11.12" give "2025.11.12".
std::string higherVersion(const std::string& a, const std::string& b) {
  return compareVersions(a, b) >= 0 ? a : b;
}

// The lock file: never a symbolic link, never waited on, only a regular file.
Result<UniqueFd> openLock(const std::string& path, int flags) {
  // O_NOFOLLOW makes the open itself refuse a link, so the lstat below serves just to word the
  // error. `flags` is O_CREAT for a run that wants the lock and 0 for a mere question, which must
  // not leave a lock file behind.
  auto fd = openFile(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | flags, 0600);
  if (!fd) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(path + " is a symbolic link; the update's lock must be a file of its own.");
    }
    return fd.error();
  }
  struct stat st;
  // Checks the descriptor that was opened, not the path, which could name another file by now.
  if (::fstat(fd->get(), &st) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file; remove it.");
  return fd;
}

// An exclusive lock that is never waited for: nullopt when another holds it.
Result<std::optional<UniqueFd>> tryLock(const std::string& path) {
  auto fd = openLock(path, O_CREAT);
  if (!fd) return fd.error();
  // Three results leave this loop: a descriptor holding the lock, nullopt when it is taken, or an
  // error. A signal during the call only repeats it. The lock lasts as long as the descriptor
  // stays open, so the caller must keep the returned value alive for as long as it needs the lock.
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (errno != EINTR) return systemError("flock", path, errno);
  }
  return std::optional<UniqueFd>(std::move(fd).value());
}

bool isHex(std::string_view text) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !letter) return false;
  }
  return true;
}

// fileSha256 writes lower-case digits and the two sums are compared as plain strings, so a list
// written in capitals has to be lowered first.
std::string lowerHex(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return out;
}

// The checksum on the one line of `sums` that names `asset`
// ("<hex>  <name>", or "<hex> *<name>" in binary mode).
Result<std::string> checksumFor(std::string_view sums, std::string_view asset) {
  std::optional<std::string> found;
  while (!sums.empty()) {
    const size_t end = sums.find('\n');
    std::string_view line = sums.substr(0, end);
    // The last line may lack its newline; then everything left is consumed and the loop ends.
    sums.remove_prefix(end == std::string_view::npos ? sums.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 64 digits, a space, the mode character and at least one character of a name make 67. The
    // length is tested first, so the indexes 64 and 65 below exist.
    if (line.size() < 67 || !isHex(line.substr(0, 64)) || line[64] != ' ') continue;
    if (line[65] != ' ' && line[65] != '*') continue;
    // The whole rest of the line must equal the name: a line for "yt-dlp_linux.zip.old" does not
    // answer for "yt-dlp_linux.zip".
    if (line.substr(66) != asset) continue;
    const std::string sum = lowerHex(line.substr(0, 64));
    // The same name with the same sum twice is harmless and accepted. With two different sums
    // neither can be preferred, so the whole list is refused.
    if (found && *found != sum) {
      return Error(std::string(kSumsName) + " names " + std::string(asset) + " twice.");
    }
    found = sum;
  }
  if (!found) return Error(std::string(kSumsName) + " has no line for " + std::string(asset) + ".");
  return *found;
}

// Hashes in pieces of 64 KiB, so memory use does not grow with the archive. A read interrupted by
// a signal is repeated.
Result<std::string> fileSha256(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fd.error();
  mbedtls_md_context_t context;
  mbedtls_md_init(&context);
  Cleanup release([&] { mbedtls_md_free(&context); });
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr || mbedtls_md_setup(&context, info, 0) != 0 ||
      mbedtls_md_starts(&context) != 0) {
    return Error("SHA-256 is not available.");
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) break;
    mbedtls_md_update(&context, buffer.data(), static_cast<size_t>(n));
  }
  unsigned char sum[32];
  mbedtls_md_finish(&context, sum);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char b : sum) {
    // The high half of each byte goes first: 0xa7 becomes "a7", and 32 bytes become the 64 digits
    // that checksumFor returns.
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Runs a program in a group of its own, which a signal that ends us kills too.
Result<RunResult> runEndingWithUs(ProcessOptions options, std::chrono::seconds limit) {
  options.newProcessGroup = true;
  // A signal while it starts waits for its registration.
  HoldTermination hold;
  // Runs once the child's group is known. The group is registered first, then a request that came
  // in meanwhile is acted on, and only then is the hold released; released earlier, a signal could
  // end us while the child ran on unregistered. The negative number addresses the whole group.
  options.started = [&hold](pid_t group) {
    setTerminationGroup(group);
    if (terminationRequested()) ::kill(-group, SIGKILL);
    hold.release();
  };
  // Forgets the group on every way out, so that a later signal is not sent to a group number the
  // system may have given to other processes.
  Cleanup forgetGroup([] { setTerminationGroup(0); });
  return runProcess(options, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

// yt-dlp's -v header names the channel it was built for and where:
// "[debug] yt-dlp version stable@<version> from yt-dlp/yt-dlp [<commit>] …".
// Nightly and master builds are signed alike, so only this line tells them apart.
Status checkStableChannel(const std::string& program, const std::string& version,
                          const std::string& workingDirectory) {
  ProcessOptions options;
  options.program = program;
  // A user's configuration could add options of its own, so it is ignored. No address is given, so
  // yt-dlp ends with a usage error after its header; that is why the exit status is not looked at
  // below, only a time-out.
  options.args = {"--ignore-config", "-v"};
  options.workingDirectory = workingDirectory;
  options.pipeStderr = true;
  const auto limit = toolsSettings::versionLimit();
  auto run = runEndingWithUs(options, limit);
  if (!run) return Error("The new yt-dlp does not start: " + run.error().text());
  if (run->timedOut) {
    return Error("The new yt-dlp did not show its -v header within " +
                 std::to_string(limit.count()) + " seconds.");
  }
  constexpr std::string_view kHeader = "[debug] yt-dlp version ";
  const std::string stable = "stable@" + version + " from yt-dlp/yt-dlp";
  std::string_view err = run->err;
  while (!err.empty()) {
    std::string_view line = err.substr(0, err.find('\n'));
    // The last line may have no newline; std::min keeps the cut from going one past the end.
    err.remove_prefix(std::min(err.size(), line.size() + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kHeader)) continue;
    const std::string_view named = line.substr(kHeader.size());
    // The text must end after the repository's name or go on with a space. A bare prefix test
    // would also accept a repository whose name merely begins the same, such as
    // "yt-dlp/yt-dlp-nightly-builds".
    if (named == stable || named.starts_with(stable + " ")) return okStatus();
    // The first header line decides, and nothing after it is read. The quoted part is cut to 100
    // characters to keep the message short.
    return Error("The new yt-dlp is not a stable release of yt-dlp/yt-dlp: it names \"" +
                 std::string(named.substr(0, 100)) + "\".");
  }
  return Error(
      "The new yt-dlp names no release channel; only stable releases of yt-dlp/yt-dlp "
      "are installed.");
}

// Where one run keeps its downloads; removed with everything in it.
struct workFolder {
  std::string path;
  std::string file(std::string_view name) const { return joinPath(path, name); }
};

// One pass over a release, used by checkAndInstall: fetchVerified fills the work folder, and
// install may follow only after it has succeeded with the same folder. `events_` is a reference,
// so the caller's events must outlive the object.
class updateRun {
 public:
  updateRun(std::string stateDir, const updateEvents& events)
      : stateDir_(std::move(stateDir)), events_(events) {}

  // Fetches and verifies the release; its version on success.
  Result<std::string> fetchVerified(const workFolder& work) {
    // The order is the protection: the signature vouches for the sums, the sums for the archive,
    // and only then is anything unpacked or run. VN_TRY leaves the function at the first failure,
    // so no later step runs on unverified data.
    VN_TRY(step("Fetching " + std::string(kSumsName)));
    auto sums = fetchSmall(work, kSumsName, kSumsLimit);
    if (!sums) return sums.error();
    auto signatureBytes = fetchSmall(work, kSignatureName, kSignatureLimit);
    if (!signatureBytes) return signatureBytes.error();
    VN_TRY(step("Checking the signature of " + std::string(kSumsName)));
    VN_TRY(checkSignature(*sums, *signatureBytes));
    // Reads the very string whose signature was just checked, not the file again, so what is
    // parsed is what was signed.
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
    // Hashes the finished file on disk, the same one that unpackZip opens below.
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
    unpackOptions unpack;
    // The number of entries and the unpacked size are both bounded, since the limit on the
    // download says nothing about how much a small archive can expand to.
    unpack.limits = {kDirectoryBuildLimits.entries, toolsSettings::unpackedLimit()};
    unpack.flush = true;
    if (auto done = unpackZip(asset, unpacked, unpack); !done) {
      return diskFull(done.error()) ? Error(kDiskFull) : done.error();
    }
    ::unlink(asset.c_str());
    // The layout is checked before the program inside is started for the first time.
    VN_TRY(checkDirectoryBuild(unpacked));
    const std::string program = joinPath(unpacked, directoryBuildProgram());
    VN_TRY(step("Starting the new yt-dlp"));
    // The version is asked of the program itself and started in the work folder, so files it drops
    // in its current directory go away with that folder.
    auto version = toolVersion(program, toolsSettings::versionLimit(), work.path);
    if (!version) return Error("The new yt-dlp does not start: " + version.error().text());
    VN_TRY(step("Checking the release channel of the new yt-dlp"));
    VN_TRY(checkStableChannel(program, *version, work.path));
    return version;
  }

  // Makes the checked build current, the old one kept as
  // bin/yt-dlp.previous. A running download keeps the build it started:
  // only builds older than the previous one are removed.
  Status install(const workFolder& work, const std::string& version) {
    return installDirectoryBuild(stateDir_, work.file(kUnpackedName), version);
  }

 private:
  // Each step begins here; none begins once we are asked to end.
  Status step(const std::string& text) const {
    // Asked before the event is sent, so a run that is ending announces no further step. A caller
    // that set no `step` leaves an empty function, which would throw if it were called.
    if (terminationRequested()) return Error(kEndedBySignal);
    if (events_.step) events_.step(text);
    return okStatus();
  }

  // The limit is applied to the download and again when the file is read back. The headers file
  // has the same path for every fetch of a run, so fetches must follow one another, not overlap.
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

  // Succeeds when the built-in key made the signature over exactly these bytes. Both the key and
  // the signature have to parse before anything is compared, and each failure gets its own
  // sentence for the record.
  Status checkSignature(const std::string& sums, const std::string& signatureBytes) {
    auto armouredKey = openpgp::dearmor(toolsSettings::signingKey());
    if (!armouredKey) return Error("The built-in release key is damaged.");
    auto key = openpgp::readPublicKey(*armouredKey);
    if (!key) return Error("The built-in release key is damaged.");
    // The signature may come as raw packets or as armoured text; the raw form is assumed unless
    // the file begins with the armour line.
    std::string packets = signatureBytes;
    if (signatureBytes.rfind("-----BEGIN PGP SIGNATURE-----", 0) == 0) {
      auto bytes = openpgp::dearmor(signatureBytes);
      if (!bytes) return Error(std::string(kSignatureName) + " is not a valid signature.");
      packets = std::move(*bytes);
    }
    auto sig = openpgp::readSignature(packets);
    if (!sig) return Error(std::string(kSignatureName) + " is not a valid signature.");
    // Comparing the issuer first tells a release signed by another key apart from a list that was
    // altered after signing. It is no proof by itself; the verification below is.
    if (!openpgp::issuedBy(*sig, *key)) {
      return Error(std::string(kSumsName) + " was not signed by yt-dlp's release key.");
    }
    if (!openpgp::verify(*key, *sig, sums).ok()) {
      return Error("The signature of " + std::string(kSumsName) + " is not valid.");
    }
    return okStatus();
  }

  std::string stateDir_;
  const updateEvents& events_;
};

// Works on a copy and sets only the outcome and the message, so versions learnt before the failure
// stay in the record: a release refused as too old is still named in offeredVersion.
updateRecord failedRecord(updateRecord record, const std::string& message) {
  record.outcome = "failed";
  record.message = message;
  return record;
}

// Meant for when toolsUpdateOff has said yes. The build's setting is tested first, as it is there,
// so the file is named only when it is the cause.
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
  // The current time counts as a check, and that is what holds the automatic update back.
  record.checked = isoTimeUTC(::time(nullptr));
  record.outcome = "rolledBack";
  record.installedVersion = version;
  if (earlier) {
    // With a floor of 2025.10.14 and 2025.11.12 installed before the rollback, the floor becomes
    // 2025.11.12. An offer of 2025.10.22 would then exceed the restored 2025.10.14 but still be
    // refused by checkAndInstall, while 2025.11.12 itself may return.
    record.floorVersion = higherVersion(earlier->floorVersion, earlier->installedVersion);
  }
  (void)writeJSON(joinPath(stateDir, kUpdateRecordName), recordJson(record), Flush::beforeRename);
}

// Work folders of runs that were killed, and builds in bin/ that no name
// points at (a run killed before its switch); only called with the lock
// held, when no other run can own one.
void removeLeftoverWork(const std::string& stateDir) {
  removeUnusedBuilds(stateDir);
  DIR* dir = ::opendir(stateDir.c_str());
  if (dir == nullptr) return;
  // Names are gathered first and removed after the folder is closed, so that entries do not vanish
  // while readdir walks over them.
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
  const std::string installed = ytdlpPath(stateDir);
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
  // Set before anything can fail: the record of a failed run replaces the stored one too, and
  // without the floor here that protection would be lost.
  record.floorVersion = floor;
  auto installed = installedVersion(stateDir);
  if (!installed) return failedRecord(record, installed.error().text());
  record.installedVersion = *installed;
  // The build in bin/ may be newer than the stored floor, or there may be no stored floor at all,
  // so the installed version counts as well.
  record.floorVersion = higherVersion(floor, *installed);

  auto folder = createUniqueFolder(stateDir, std::string(kTempPrefix) + kUpdateWorkPrefix, 0700);
  if (!folder) {
    // errno is copied at once, before building the message can change it.
    const int err = errno;
    return failedRecord(record, err == ENOSPC || err == EDQUOT
                                    ? kDiskFull
                                    : "The state folder does not take new files.");
  }
  const workFolder work{*folder};
  // From here every return removes the work folder, after a success as after a failure.
  Cleanup removeWork([&] { removeTree(work.path); });

  updateRun run(stateDir, events);
  auto offered = run.fetchVerified(work);
  if (!offered) return failedRecord(record, offered.error().text());
  record.offeredVersion = *offered;
  const int order = compareVersions(record.offeredVersion, record.installedVersion);
  // The single file of an older install gives way to the directory build
  // of the same version, which starts many times faster.
  const bool singleFile = buildAt(ytdlpPath(stateDir)) == ytdlpBuild::singleFile;
  // Equal versions end here, except when an installing run finds the single file. Then the run
  // goes on with `order` 0: `newer` stays false, yet the outcome becomes "updated".
  if (order == 0 && (!singleFile || mode == updateMode::check)) {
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
  // A mere check stops after the full verification. Its outcome is "current" even when something
  // newer is offered; `newer` is what tells the two apart.
  if (mode == updateMode::check) {
    record.outcome = "current";
    return record;
  }
  // The last chance to stop. install() announces no step and so does not ask again.
  if (terminationRequested()) return failedRecord(record, kEndedBySignal);
  if (auto installedNew = run.install(work, record.offeredVersion); !installedNew) {
    return failedRecord(record, diskFull(installedNew.error())
                                    ? kDiskFull
                                    : "The new yt-dlp could not be installed: " +
                                          installedNew.error().text());
  }
  // The replaced version is copied out before installedVersion takes the new one. The other way
  // round both would be equal, and outcomeSentence would report a mere change to the directory
  // build.
  record.outcome = "updated";
  *replacedVersion = record.installedVersion;
  record.installedVersion = record.offeredVersion;
  record.floorVersion = higherVersion(record.floorVersion, record.offeredVersion);
  return record;
}

}  // namespace

// Must agree with the prefix checkAndInstall gives its work folder, because removeLeftoverWork
// deletes whatever matches. Asking for the random hex ending spares other names that only share
// the prefix.
bool isUpdateWorkName(std::string_view name) {
  const std::string prefix = std::string(kTempPrefix) + kUpdateWorkPrefix;
  return name.starts_with(prefix) && isRandomHex(name.substr(prefix.size()));
}

std::string_view releaseAssetName() {
  // Static, because the returned view points into this string and has to stay valid after the
  // call.
  static const std::string asset = directoryBuildAsset();
  return asset;
}

// Goes by UTC whatever the machine's time zone: 0 gives "1970-01-01T00:00:00Z". parseIsoTimeUTC
// reads this form back.
std::string isoTimeUTC(time_t when) {
  struct tm parts;
  ::gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

time_t parseIsoTimeUTC(std::string_view text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths let one index walk both texts. In the shape a 'd' stands for a digit and any
  // other character for itself.
  if (text.size() != kShape.size()) return -1;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return -1;
  }
  // The shape has been checked, so each character read here is a digit and needs no further test.
  auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  struct tm parts {};
  // struct tm counts years from 1900 and months from 0: "2025-11-12" gives 125, 10 and 12.
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  // A second of 60 is let through because UTC has leap seconds.
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60) {
    return -1;
  }
  // timegm reads the parts as UTC; mktime would shift them by the local time zone.
  return ::timegm(&parts);
}

// A missing file is an error here, but callers take it as no history: toolsUpdateDue then answers
// yes, and updateTools starts with an empty floor.
Result<updateRecord> readUpdateRecord(const std::string& stateDir) {
  auto text = readFile(joinPath(stateDir, kUpdateRecordName), kRecordLimit);
  if (!text) return text.error();
  updateRecord record;
  VN_TRY(decodeRecord(
      *text,
      {textField("checked", &record.checked), textField("outcome", &record.outcome),
       textField("installedVersion", &record.installedVersion),
       textField("offeredVersion", &record.offeredVersion),
       textField("floorVersion", &record.floorVersion), textField("message", &record.message)}));
  return record;
}

// Never lowers the floor. It reads and rewrites the record without taking the lock, so the caller
// should hold it through holdUpdateLock, or a run's record written in between is lost. With no
// earlier record the new one has an empty `checked`, which leaves a check due.
Status raiseUpdateFloor(const std::string& stateDir, const std::string& version) {
  auto earlier = readUpdateRecord(stateDir);
  updateRecord record = earlier ? *earlier : updateRecord{};
  record.floorVersion = higherVersion(record.floorVersion, version);
  return writeJSON(joinPath(stateDir, kUpdateRecordName), recordJson(record), Flush::beforeRename);
}

bool toolsUpdateRunning(const std::string& stateDir) {
  // Without O_CREAT, a lock file that does not exist yet simply means that no update runs.
  auto fd = openLock(joinPath(stateDir, kUpdateLockName), 0);
  if (!fd) return false;
  // A lock taken here is given back when the file closes.
  while (::flock(fd->get(), LOCK_SH | LOCK_NB) != 0) {
    // A shared lock is refused while an update holds its exclusive one, yet several askers can
    // hold it together and do not mistake each other for an update. The answer describes this
    // moment only.
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;
}

Result<UniqueFd> holdUpdateLock(const std::string& stateDir, std::chrono::seconds patience) {
  // The steady clock keeps the wait right when the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = tryLock(joinPath(stateDir, kUpdateLockName));
    if (!lock) return lock.error();
    if (*lock) return std::move(**lock);
    // Tested after a try, so a patience of zero still makes one attempt before it gives up.
    if (std::chrono::steady_clock::now() >= until) {
      return Error("An update of yt-dlp is running; try again when it has finished.");
    }
    ::usleep(200'000);
  }
}

bool toolsUpdateOff(const std::string& stateDir) {
  return !toolsSettings::autoUpdate() || exists(joinPath(stateDir, kUpdateOffName));
}

// Looks at the time alone, not at the outcome, so a failed run also waits out the interval.
bool toolsUpdateDue(const std::string& stateDir, time_t now) {
  auto record = readUpdateRecord(stateDir);
  if (!record) return true;
  const time_t checked = parseIsoTimeUTC(record->checked);
  // A check stamped 300 seconds ahead is still believed and makes nothing due; one stamped 301
  // seconds ahead is not. Without this test a clock once set far ahead would block checks until
  // that date came.
  if (checked < 0 || checked > now + kClockSlack) return true;
  return now - checked > kUpdateInterval;
}

updateResult updateTools(const std::string& stateDir, updateMode mode, const updateEvents& events) {
  updateResult result;
  result.record.checked = isoTimeUTC(::time(nullptr));
  // The lock file lies in the state folder, so the folder has to exist first.
  if (auto made = makeDirs(stateDir, 0700); !made) {
    result.record =
        failedRecord(result.record, "The state folder cannot be made: " + made.error().text());
    return result;
  }
  auto lock = tryLock(joinPath(stateDir, kUpdateLockName));
  if (!lock) {
    result.record = failedRecord(result.record, lock.error().text());
    return result;
  }
  if (!*lock) {
    result.busy = true;
    return result;
  }
  removeLeftoverWork(stateDir);
  // Asked again under the lock: startToolsUpdateIfDue decides without it, and another run may have
  // finished since. Two hosts that start a run at the same moment thus cause one check, not two.
  if (mode == updateMode::automatic && !toolsUpdateDue(stateDir, ::time(nullptr))) {
    result.busy = true;
    return result;
  }
  // Read under the lock, so no other run can replace the record between this and the write below.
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
  // A check keeps no record, since a new time would put off the automatic update. A stopped run
  // keeps none either, so the next one is still due, but a finished update must be written: its
  // floor and installed version have changed. The lock is held until after the write.
  if (mode != updateMode::check && !stopped) {
    (void)writeJSON(joinPath(stateDir, kUpdateRecordName), recordJson(result.record),
                    Flush::beforeRename);
  }
  return result;
}

Result<std::string> rollbackTools(const std::string& stateDir) {
  auto lock = tryLock(joinPath(stateDir, kUpdateLockName));
  if (!lock) return lock.error();
  if (!*lock) return Error("An update of yt-dlp is running; try again when it has finished.");
  removeLeftoverWork(stateDir);
  // A failed swap returns here and leaves the stored record as it was. Since the two builds trade
  // places, a second rollback undoes the first.
  VN_TRY(swapWithPrevious(stateDir));
  // The swap has already happened, so a build that does not tell its version is no failure: it is
  // recorded and returned as an empty string.
  auto version = toolVersion(ytdlpPath(stateDir), toolsSettings::versionLimit());
  recordRollback(stateDir, version ? *version : std::string());
  return version ? *version : std::string();
}

void startToolsUpdateIfDue(const std::string& stateDir) {
  // Cheap enough for each request, as no lock is taken and no yt-dlp is started; the child settles
  // any race itself.
  if (toolsUpdateOff(stateDir) || !toolsUpdateDue(stateDir, ::time(nullptr))) return;
  auto program = executablePath();
  if (!program) return;
  ProcessOptions options;
  options.program = *program;
  options.args = {"update-tools", "--auto"};
  // In a group of its own, the child is not reached by a signal meant for the host's group, such
  // as an interrupt from the terminal.
  options.newProcessGroup = true;
  // Never waited for: it outlives this request, as a download's worker does.
  (void)startProcess(options);
}

Result<std::string> versionLine(const std::string& program, std::chrono::seconds limit,
                                const std::string& workingDirectory) {
  ProcessOptions options;
  options.program = program;
  options.args = {"--version"};
  options.workingDirectory = workingDirectory;
  options.pipeStdout = true;
  // The one-file Mac build starts a child: a time-out stops them both.
  auto run = runEndingWithUs(options, limit);
  if (!run) return run.error();
  if (run->timedOut) {
    // These reasons begin in lower case because callers put their own words in front: "The new
    // yt-dlp does not start: it did not answer --version within …".
    return Error("it did not answer --version within " + std::to_string(limit.count()) +
                 " seconds.");
  }
  if (!run->status.success()) {
    return Error(run->status.exited
                     ? "it exited with status " + std::to_string(run->status.code) + "."
                     : "it was killed by signal " + std::to_string(run->status.code) + ".");
  }
  std::string_view out = run->out;
  out = out.substr(0, out.find('\n'));
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return std::string(out);
}

bool isDottedVersion(std::string_view text) {
  // The empty text is ruled out first, since front() and back() need at least one character.
  bool shape = !text.empty() && text.size() <= 40 && text.front() != '.' && text.back() != '.';
  for (size_t i = 0; shape && i < text.size(); ++i) {
    const char c = text[i];
    // text[i - 1] is not reached for i = 0, because a leading dot was refused above. "2025..11"
    // fails at its second dot.
    shape = (c >= '0' && c <= '9') || (c == '.' && text[i - 1] != '.');
  }
  return shape;
}

Result<std::string> toolVersion(const std::string& program, std::chrono::seconds limit,
                                const std::string& workingDirectory) {
  auto line = versionLine(program, limit, workingDirectory);
  if (!line) return line.error();
  // Output of any other form, such as a warning on the first line, is refused here, so
  // compareVersions gets nothing but digits and dots from a program.
  if (!isDottedVersion(*line)) return Error("it printed no version.");
  return *line;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto nextGroup = [](std::string_view* text) -> long long {
    // Below every real group, even 0, so the shorter of two otherwise equal versions is the lower:
    // for "2026.11.30" against "2026.11.30.1" the fourth round compares -1 with 1.
    if (text->empty()) return -1;
    long long value = 0;
    size_t i = 0;
    for (; i < text->size() && (*text)[i] != '.'; ++i) {
      // Digits stop counting once the value has reached 10^12, so a very long group cannot
      // overflow. Leading zeros do not matter: "2025.01" equals "2025.1".
      if (value < 1'000'000'000'000LL) value = value * 10 + ((*text)[i] - '0');
    }
    // Takes the dot along with the group, except after the last one, where there is none to take.
    text->remove_prefix(i == text->size() ? i : i + 1);
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const long long x = nextGroup(&a);
    const long long y = nextGroup(&b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

void printResult(const updateRecord& record, bool busy, bool newer) {
  JsonValue v = recordJson(record);
  v["busy"] = busy;
  v["newer"] = newer;
  std::printf("result %s\n", encodeJson(v).c_str());
}

// The sentence for a person reading the outcome.
std::string outcomeSentence(const updateResult& result, updateMode mode) {
  const updateRecord& r = result.record;
  const bool busy = result.busy;
  const bool newer = result.newer;
  // Comes first, because a busy run returns a record whose outcome is still empty.
  if (busy) return "Another update of yt-dlp is running.";
  if (r.outcome == "off") return r.message;
  if (r.outcome == "failed") return "The update of yt-dlp failed: " + r.message;
  if (mode == updateMode::check) {
    return newer ? "yt-dlp " + r.offeredVersion + " is offered (installed: " +
                       (r.installedVersion.empty() ? "none" : r.installedVersion) + ")."
                 : "yt-dlp " + r.installedVersion + " is current.";
  }
  // Equal versions mean that the single file was exchanged for the directory build, so "updated
  // from" would mislead.
  if (r.outcome == "updated" && result.replacedVersion == r.offeredVersion) {
    return "yt-dlp " + r.offeredVersion + " now runs as its directory build.";
  }
  if (r.outcome == "updated") {
    return "yt-dlp was updated from " +
           (result.replacedVersion.empty() ? std::string("none") : result.replacedVersion) +
           " to " + r.offeredVersion + ".";
  }
  return "yt-dlp " + r.installedVersion + " is current.";
}

}  // namespace

int runToolsUpdateCommand(const std::string& stateDir, const std::vector<std::string>& args) {
  bool progress = false;
  std::optional<std::string> action;
  for (const auto& arg : args) {
    if (arg == "--progress") {
      progress = true;
    } else if ((arg == "--auto" || arg == "--check" || arg == "--rollback") && !action) {
      action = arg;
    } else {
      // An unknown word and a second action both end here, before anything is touched. Repeating
      // --progress is allowed.
      std::fprintf(stderr, "usage: update-tools [--auto | --check | --rollback] [--progress]\n");
      return 2;
    }
  }
  // A pipe would otherwise be fully buffered, and a program reading the progress would get it all
  // at the end. It has to be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Asked to end, a run stops its children, removes its work and then ends
  // by the signal.
  recordTermination();
  if (action == "--rollback") {
    auto version = rollbackTools(stateDir);
    // Called after rollbackTools has returned, when its lock is already released.
    endByRequestedSignal();
    updateRecord record;
    record.checked = isoTimeUTC(::time(nullptr));
    record.outcome = version ? "rolledBack" : "failed";
    record.installedVersion = version ? *version : "";
    record.message = version ? "" : version.error().text();
    const std::string sentence =
        version ? "yt-dlp " + (version->empty() ? std::string("(version unknown)") : *version) +
                      " is back in place."
                : record.message;
    if (progress) {
      std::printf("say %s\n", sentence.c_str());
      printResult(record, false, false);
    } else {
      // Without --progress a failure goes to stderr; with it, the reader finds everything on
      // stdout.
      std::fprintf(version ? stdout : stderr, "%s\n", sentence.c_str());
    }
    return version ? 0 : 1;
  }
  const updateMode mode = action == "--auto"    ? updateMode::automatic
                          : action == "--check" ? updateMode::check
                                                : updateMode::now;
  // Without --progress both functions stay empty, which updateRun::step tests for before it calls.
  updateEvents events;
  if (progress) {
    events.step = [](std::string_view text) {
      // A string_view need not end in a null byte, so its length is passed along.
      std::printf("step %.*s\n", static_cast<int>(text.size()), text.data());
    };
    events.progress = [](uint64_t received, uint64_t total) {
      std::printf("progress %llu %llu\n", static_cast<unsigned long long>(received),
                  static_cast<unsigned long long>(total));
    };
  }
  const updateResult result = updateTools(stateDir, mode, events);
  // Only now may the signal end the process: updateTools has returned, so its work folder is
  // removed and its lock released. Ending earlier would skip both.
  endByRequestedSignal();
  if (progress) {
    std::printf("say %s\n", outcomeSentence(result, mode).c_str());
    printResult(result.record, result.busy, result.newer);
  } else if (mode != updateMode::automatic) {
    std::printf("%s\n", outcomeSentence(result, mode).c_str());
  }
  return result.busy || result.record.outcome != "failed" ? 0 : 1;
}

}  // namespace vornelle
