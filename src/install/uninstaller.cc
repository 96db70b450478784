#include "install/uninstaller.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/processes.h"
#include "download/download_queue.h"
#include "download/download_records.h"
#include "download/status_actions.h"
#include "install/installer.h"
#include "install/leftovers.h"
#include "policy/names.h"
#include "protocol/message.h"
#include "state/state_store.h"
#include "state/status_reader.h"
#include "state/user_settings.h"
#include "updates/update_record.h"

namespace vornelle {
namespace {

// A worker sees its cancel marker within one tick (500 ms) and then ends
// its yt-dlp and cleans up; one that is still there after this is stuck.
constexpr std::chrono::seconds kCancelGrace{5};
constexpr std::chrono::seconds kKillGrace{2};
constexpr std::chrono::milliseconds kPoll{100};
// An update about to put bin/ back: waited for this long at most. Its
// verification and switch take seconds; only a slow download of the
// release takes longer, and then bin/ stays and uninstall says so.
constexpr std::chrono::seconds kUpdateWait{60};

// Files of our own in the state folder besides the per-download records,
// "bin" and the host copy.
// yt-dlp's update: its record, its lock and the user's off switch.
constexpr std::array<std::string_view, 3> kStateFiles = {kUpdateRecordName, kUpdateLockName,
                                                         kUpdateOffName};

constexpr const char* kUpdateRunningNote =
    "an update of yt-dlp is running; run uninstall again when it has finished";

std::string errorText(int err) { return std::strerror(err); }

// Removes a file, or a folder with everything in it, links not followed;
// the first failure is the result.
Status removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? okStatus() : systemError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("unlink", path, errno);
    return okStatus();
  }
  auto names = folderNames(path);
  if (!names) return names.error();
  Status result = okStatus();
  for (const auto& name : *names) {
    Status removed = removeAll(joinPath(path, name));
    if (!removed && result) result = removed;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && result) {
    result = systemError("rmdir", path, errno);
  }
  return result;
}

void removeInto(const std::string& path, const std::string& what, UninstallReport* report) {
  Status removed = removeAll(path);
  if (removed) {
    report->removed.push_back({path, what});
  } else {
    report->failed.push_back({path, removed.error().text()});
  }
}

// ---- running downloads ---------------------------------------------------------

// The worker processes of a download: started as "<program> worker <id>".
std::vector<ProcessInfo> workersOf(const std::vector<ProcessInfo>& processes,
                                   const std::string& id) {
  std::vector<ProcessInfo> out;
  for (const auto& p : processes) {
    if (p.args.size() == 3 && p.args[1] == "worker" && p.args[2] == id) out.push_back(p);
  }
  return out;
}

bool anyWorkerOf(const std::vector<std::string>& ids) {
  const auto processes = userProcesses();
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return !workersOf(processes, id).empty(); });
}

void waitForWorkers(const std::vector<std::string>& ids, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (anyWorkerOf(ids) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
}

// The worker and the process groups of its children (yt-dlp leads one).
void killWorker(const ProcessInfo& worker, const std::vector<ProcessInfo>& processes) {
  std::set<pid_t> groups;
  for (const auto& p : processes) {
    if (p.parent == worker.pid && p.group != worker.group && p.group > 1) groups.insert(p.group);
  }
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  ::kill(worker.pid, SIGKILL);
}

// Cancels the downloads as the extension would, then kills what did not end.
void stopDownloads(const std::string& stateDir, const std::vector<std::string>& ids,
                   UninstallReport* report) {
  // A record can say "running" for a while after its worker was killed.
  const auto before = userProcesses();
  for (const auto& id : ids) (void)cancelById(stateDir, id);
  waitForWorkers(ids, kCancelGrace);
  const auto processes = userProcesses();
  std::vector<std::string> killed;
  for (const auto& id : ids) {
    const auto workers = workersOf(processes, id);
    for (const auto& worker : workers) killWorker(worker, processes);
    if (!workers.empty()) killed.push_back(id);
    const char* how = !workers.empty() ? "killed with its yt-dlp: it did not end after its cancel"
                      : workersOf(before, id).empty() ? "its worker had already ended"
                                                      : "cancelled";
    report->stopped.push_back({id, how});
  }
  if (!killed.empty()) waitForWorkers(killed, kKillGrace);
}

// ---- browser registrations ---------------------------------------------------

// The "name" of a manifest file, or why it has none we could read.
struct ManifestName {
  bool readable = false;
  std::string name;
  std::string problem;
};

ManifestName readManifestName(const std::string& path) {
  auto text = readFile(path, size_t{1} << 20);
  if (!text) return {false, "", text.error().text()};
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return {true, "", ""};
  auto name = parsed.find("name");
  return {true, name != parsed.end() && name->is_string() ? name->get<std::string>() : "", ""};
}

// Folders left empty by the manifest's removal: the "NativeMessagingHosts"
// folder, and for the browsers the installer registers even when absent,
// the browser folders it created for them.
void removeEmptyFolders(const std::string& home, const KnownBrowser& browser,
                        UninstallReport* report) {
  const std::string root = browserFolder(home, browser.folder);
  std::vector<std::string> folders = {joinPath(root, "NativeMessagingHosts")};
  if (browser.required) {
    const std::string support = browserFolder(home, "");
    for (std::string folder = root; folder.size() > support.size(); folder = parentPath(folder)) {
      folders.push_back(folder);
    }
  }
  for (const auto& folder : folders) {
    if (::rmdir(folder.c_str()) != 0) return;
    report->removed.push_back({folder, "empty folder of the registration"});
  }
}

void removeRegistration(const std::string& home, const KnownBrowser& browser,
                        UninstallReport* report) {
  const std::string path = manifestPath(browserFolder(home, browser.folder));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) report->failed.push_back({path, errorText(errno)});
    return;
  }
  const std::string what = "registration with " + std::string(browser.name);
  if (!S_ISREG(st.st_mode)) {
    report->kept.push_back({path, "not Vornelle's manifest: not a file"});
    return;
  }
  const ManifestName found = readManifestName(path);
  if (!found.readable) {
    report->failed.push_back({path, found.problem});
    return;
  }
  if (found.name != kHostName) {
    report->kept.push_back(
        {path, "not Vornelle's manifest: its \"name\" is \"" + found.name + "\""});
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    report->failed.push_back({path, errorText(errno)});
    return;
  }
  report->removed.push_back({path, what});
  removeEmptyFolders(home, browser, report);
}

// ---- the state folder ----------------------------------------------------------

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A lock file goes only when nobody holds it: a save in progress does.
void removeRecord(const std::string& path, DownloadFile file, size_t* records,
                  UninstallReport* report) {
  UniqueFd held;
  if (file == DownloadFile::lock) {
    auto lock = lockSave(path);
    if (!lock) {
      report->kept.push_back({path, "a save is in progress: " + lock.error().text()});
      return;
    }
    held = std::move(lock).value();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    report->failed.push_back({path, errorText(errno)});
    return;
  }
  ++*records;
}

// `updateHeld`: we hold the update lock (no update runs); `lockMadeHere`:
// its file did not exist before we took it, and goes without a word.
void clearStateFolder(const std::string& stateDir, const std::set<std::string>& leftoverPaths,
                      bool updateHeld, bool lockMadeHere, UninstallReport* report) {
  auto names = folderNames(stateDir);
  if (!names) {
    struct stat st;
    if (::lstat(stateDir.c_str(), &st) != 0 && errno == ENOENT) return;
    report->failed.push_back({stateDir, names.error().text()});
    return;
  }
  // An update of yt-dlp that runs holds its lock: its files stay until it ends.
  size_t records = 0;
  for (const auto& name : *names) {
    const std::string path = joinPath(stateDir, name);
    if (leftoverPaths.count(path) != 0) continue;  // removed with the leftovers
    if (lockMadeHere && name == kUpdateLockName) {
      ::unlink(path.c_str());
      continue;
    }
    const bool updateFile =
        isUpdateWorkName(name) ||
        std::find(kStateFiles.begin(), kStateFiles.end(), name) != kStateFiles.end();
    if (const auto record = parseStateName(name)) {
      removeRecord(path, record->file, &records, report);
    } else if (name == kSettingsName) {
      removeInto(path, "settings", report);
    } else if (name == kQueueFolderName) {
      // No download runs or waits now: every slot and ticket is free.
      removeInto(path, "download queue", report);
    } else if (updateFile && !updateHeld) {
      report->kept.push_back({path, kUpdateRunningNote});
    } else if (updateFile) {
      removeInto(path, isUpdateWorkName(name) ? "temporary files" : "record", report);
    } else if (isStateTemporaryName(name) && isRegularFile(path)) {
      report->kept.push_back({path,
                              "in use by a running Vornelle process; run uninstall again "
                              "in a minute"});
    } else {
      report->kept.push_back({path, "not Vornelle's"});
    }
  }
  if (records > 0) {
    report->removed.push_back(
        {stateDir, std::to_string(records) + " download record" + (records == 1 ? "" : "s")});
  }
  if (::rmdir(stateDir.c_str()) == 0) report->removed.push_back({stateDir, "the state folder"});
}

// The update lock, held from here to the end so that no update starts and
// puts bin/ back; one that runs is waited for (saying so), within a bound.
// Nothing to hold where there is no state folder, or where something not a
// file sits at the lock's name (no update runs with that either).
bool holdUpdates(const std::string& stateDir, std::FILE* progress, UniqueFd* held, bool* made) {
  struct stat st;
  if (::lstat(stateDir.c_str(), &st) != 0) return true;
  const std::string path = joinPath(stateDir, kUpdateLockName);
  const bool there = ::lstat(path.c_str(), &st) == 0;
  if (there && !S_ISREG(st.st_mode)) return true;
  if (progress != nullptr && toolsUpdateRunning(stateDir)) {
    std::fprintf(progress, "An update of yt-dlp is running; waiting up to %lld seconds for it.\n",
                 static_cast<long long>(kUpdateWait.count()));
    std::fflush(progress);
  }
  auto lock = holdUpdateLock(stateDir, kUpdateWait);
  if (!lock) return false;
  *held = std::move(lock).value();
  *made = !there;
  return true;
}

}  // namespace

UninstallReport uninstall(const std::string& home, const std::string& stateDir,
                          bool stopDownloadsFirst, std::FILE* progress) {
  UninstallReport report;
  auto entries = readDownloads(stateDir);
  if (!entries) {
    report.failed.push_back({stateDir, entries.error().text()});
    return report;
  }
  std::vector<std::string> running;
  for (const auto& e : *entries) {
    if (isRunning(e)) running.push_back(e.id);
  }
  if (!running.empty() && !stopDownloadsFirst) {
    report.running = running.size();
    return report;
  }
  if (!running.empty()) {
    stopDownloads(stateDir, running, &report);
    // Whatever their records still say, none of them runs any more.
    for (auto& e : *entries) {
      if (isRunning(e)) e.status = StatusView{staleStatus()};
    }
  }
  UniqueFd updateLock;
  bool lockMadeHere = false;
  report.updateRunning = !holdUpdates(stateDir, progress, &updateLock, &lockMadeHere);
  // Looked up while the records still name the save folders.
  const LeftoverScan leftovers = findLeftovers(stateDir, *entries, std::time(nullptr));

  for (const KnownBrowser& browser : kBrowsers) removeRegistration(home, browser, &report);

  const std::string hostCopy = hostCopyPath(stateDir);
  struct stat st;
  if (::lstat(hostCopy.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      report.kept.push_back({hostCopy, "not Vornelle's: a folder"});
    } else {
      removeInto(hostCopy, "the host", &report);
    }
  }
  if (::lstat(toolFolder(stateDir).c_str(), &st) == 0) {
    if (report.updateRunning) {
      report.kept.push_back({toolFolder(stateDir), kUpdateRunningNote});
    } else {
      removeInto(toolFolder(stateDir), "the tools", &report);
    }
  }

  std::set<std::string> leftoverPaths;
  for (const auto& item : leftovers.found) {
    leftoverPaths.insert(item.path);
    removeInto(item.path, "left by a stopped download or save", &report);
  }
  for (const auto& folder : leftovers.unchecked) {
    report.failed.push_back({folder, "could not be checked for leftovers"});
  }
  clearStateFolder(stateDir, leftoverPaths, !report.updateRunning, lockMadeHere, &report);
  return report;
}

int printUninstallReport(const UninstallReport& report, std::FILE* out) {
  if (report.running > 0) {
    std::fprintf(out,
                 "%zu download%s running. Nothing was removed.\n"
                 "Run uninstall with --stop-downloads to cancel %s first.\n",
                 report.running, report.running == 1 ? " is" : "s are",
                 report.running == 1 ? "it" : "them");
    return kUninstallDownloadsRunning;
  }
  for (const auto& item : report.stopped) {
    std::fprintf(out, "stopped  download %s: %s\n", item.path.c_str(), item.note.c_str());
  }
  for (const auto& item : report.removed) {
    std::fprintf(out, "removed  %s (%s)\n", item.path.c_str(), item.note.c_str());
  }
  for (const auto& item : report.kept) {
    std::fprintf(out, "kept     %s: %s\n", item.path.c_str(), item.note.c_str());
  }
  for (const auto& item : report.failed) {
    std::fprintf(out, "FAILED   %s: %s\n", item.path.c_str(), item.note.c_str());
  }
  if (report.updateRunning) {
    std::fprintf(out,
                 "Vornelle is not uninstalled: an update of yt-dlp is still running, so the "
                 "tools were kept. Run uninstall again when it has finished.\n");
    return kUninstallIncomplete;
  }
  if (!report.failed.empty()) {
    std::fprintf(out,
                 "Vornelle could not be removed completely. Remove what is marked FAILED in "
                 "Finder, or make it writable for your user and uninstall again.\n");
    return kUninstallIncomplete;
  }
  std::fprintf(out, report.removed.empty() ? "Nothing to remove: Vornelle is not installed.\n"
                                           : "Vornelle is uninstalled.\n");
  return 0;
}

}  // namespace vornelle
