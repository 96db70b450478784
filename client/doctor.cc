#include "doctor.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "config.h"
#include "download_list.h"
#include "download_queue.h"
#include "files.h"
#include "folders.h"
#include "installer.h"
#include "js_runtime_check.h"
#include "leftovers.h"
#include "platform.h"
#include "state_store.h"
#include "status_actions.h"
#include "subprocess.h"
#include "tools.h"
#include "tools_update.h"
#include "user_settings.h"
#include "ytdlp_layout.h"

namespace vornelle {
namespace {

using Json = nlohmann::json;

// Every program we start gets this long to answer, then it is killed.
constexpr std::chrono::seconds kProgramLimit{4};
// yt-dlp follows the sites; one older than this misses their changes.
constexpr int kYtDlpMaxAgeDays = 90;
// yt-dlp's directory build answers --version in about a third of a second
// once it has started before; its single file takes many seconds on a Mac.
constexpr std::chrono::milliseconds kYtDlpSlowStart{3000};
constexpr int64_t kLowSpaceBytes = int64_t{1} << 30;

const char kReinstall[] = "Run install.command from the Vornelle package again.";

checkResult ok(std::string check, std::string detail) {
  return {std::move(check), "ok", std::move(detail), ""};
}
checkResult warn(std::string check, std::string detail, std::string fix) {
  return {std::move(check), "warn", std::move(detail), std::move(fix)};
}
checkResult fail(std::string check, std::string detail, std::string fix) {
  return {std::move(check), "fail", std::move(detail), std::move(fix)};
}

// A path as a shell word, for fixes the user may paste into Terminal.
std::string shellWord(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string exitText(const ExitStatus& status) {
  return status.exited ? "ended with status " + std::to_string(status.code)
                       : "was killed by signal " + std::to_string(status.code);
}

std::string limitText() { return std::to_string(kProgramLimit.count()) + " seconds"; }

// ---- browser registrations ----------------------------------------------

struct registeredHost {
  std::string path;
  std::string origin;  // the first allowed origin, which a browser passes
};

struct registration {
  checkResult result;
  std::optional<registeredHost> host;
  bool absent = false;      // the browser's folder does not exist
  bool noManifest = false;  // the browser is there, our manifest's file is not
  bool ours = false;        // a manifest with our "name" is there
  std::string_view name;    // the browser's
};

// Why a manifest would not let the browser start our host, or nothing.
std::optional<std::string> manifestFault(const Json& m) {
  if (!m.is_object()) return "is not a JSON object";
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text("name") != kHostName) {
    return std::string("has \"name\" ") + (m.contains("name") ? m["name"].dump() : "missing") +
           ", not \"" + kHostName + "\"";
  }
  if (text("type") != "stdio") {
    return std::string("has \"type\" ") + (m.contains("type") ? m["type"].dump() : "missing") +
           ", not \"stdio\"";
  }
  const auto path = text("path");
  if (!path || path->empty() || path->front() != '/') {
    return "has a \"path\" that is not an absolute path: " +
           (m.contains("path") ? m["path"].dump() : std::string("missing"));
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    return "points at " + *path + ", which is missing (" + std::strerror(errno) + ")";
  }
  if (!S_ISREG(st.st_mode)) return "points at " + *path + ", which is not a file";
  if (::access(path->c_str(), X_OK) != 0) {
    return "points at " + *path + ", which may not be executed";
  }
  std::multiset<std::string> expected, found;
  for (std::string_view origin : config::kAllowedOrigins) expected.emplace(origin);
  auto origins = m.find("allowed_origins");
  if (origins != m.end() && origins->is_array()) {
    for (const auto& origin : *origins) {
      found.insert(origin.is_string() ? origin.get<std::string>() : origin.dump());
    }
  }
  if (found != expected) return "does not allow exactly the three Vornelle extension origins";
  return std::nullopt;
}

registration checkBrowser(const std::string& home, const knownBrowser& browser) {
  registration r;
  r.name = browser.name;
  const std::string check = "registration: " + std::string(browser.name);
  auto finding = [&](checkResult result) {
    r.result = std::move(result);
    return r;
  };
  const std::string root = browserFolder(home, browser.folder);
  struct stat st;
  const int found = ::stat(root.c_str(), &st) == 0 ? 0 : errno;
  if (found != 0 && found != ENOENT && found != ENOTDIR) {
    return finding(warn(check, "could not be checked: " + root + ": " + std::strerror(found),
                        "Give your user access to " + root + "."));
  }
  if (found != 0 || !S_ISDIR(st.st_mode)) {
    r.absent = true;
    return finding(ok(check, "not installed"));
  }

  const std::string manifest = manifestPath(root);
  if (::stat(manifest.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      r.noManifest = true;
      return finding(warn(check, "no Vornelle manifest in " + parentPath(manifest), kReinstall));
    }
    return finding(
        warn(check, "could not be checked: " + manifest + ": " + std::strerror(errno), kReinstall));
  }
  auto text = readFile(manifest, size_t{1} << 20);
  if (!text) {
    return finding(warn(check, "the manifest cannot be read: " + text.error().text(), kReinstall));
  }
  const Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) {
    return finding(warn(check, "the manifest " + manifest + " is not JSON", kReinstall));
  }
  r.ours = parsed.is_object() && parsed.value("name", Json()) == kHostName;
  if (auto fault = manifestFault(parsed)) {
    return finding(warn(check, "the manifest " + manifest + " " + *fault, kReinstall));
  }
  r.host = registeredHost{parsed["path"].get<std::string>(),
                          parsed["allowed_origins"][0].get<std::string>()};
  return finding(ok(check, "registered: starts " + r.host->path));
}

// ---- the registered host ---------------------------------------------------

// Starts the host as a browser does and asks for its version.
checkResult checkHost(const registeredHost& host) {
  const char check[] = "host";
  const std::string request = R"({"Action":"statusBatch"})";
  const uint32_t length = static_cast<uint32_t>(request.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame += request;

  ProcessOptions options;
  options.program = host.path;
  options.args = {host.origin};
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.newProcessGroup = true;
  const auto began = std::chrono::steady_clock::now();
  auto run = runProcess(options, kProgramLimit, frame);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  if (!run)
    return fail(check, host.path + " could not be started: " + run.error().text(), kReinstall);
  if (run->timedOut) {
    return fail(check, host.path + " did not answer within " + limitText(), kReinstall);
  }
  uint32_t replyLength = 0;
  if (run->out.size() >= sizeof replyLength) {
    std::memcpy(&replyLength, run->out.data(), sizeof replyLength);
  }
  if (run->out.size() < sizeof replyLength || run->out.size() - sizeof replyLength < replyLength) {
    return fail(check, host.path + " " + exitText(run->status) + " without a reply", kReinstall);
  }
  const Json reply = Json::parse(run->out.substr(sizeof replyLength, replyLength), nullptr, false);
  if (!reply.is_object())
    return fail(check, host.path + " replied with no JSON object", kReinstall);
  if (reply.contains("error")) {
    return fail(check, host.path + " replied with the error " + reply["error"].dump(), kReinstall);
  }
  if (!reply.contains("version") || !reply["version"].is_string()) {
    return fail(check, host.path + " replied without its version", kReinstall);
  }
  const std::string version = reply["version"].get<std::string>();
  if (version != kHostVersion) {
    return warn(check, host.path + " is version " + version + ", this client " + kHostVersion,
                "Run install.command from the same Vornelle package as this client.");
  }
  return ok(check, version + " answered in " + std::to_string(took.count()) + " ms: " + host.path);
}

// ---- the state folder -----------------------------------------------------

std::string userName(uid_t uid) {
  const passwd* user = ::getpwuid(uid);
  return user != nullptr ? user->pw_name : "uid " + std::to_string(uid);
}

checkResult checkStateFolder(const std::string& stateDir) {
  const char check[] = "state folder";
  struct stat st;
  if (::stat(stateDir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return fail(check, stateDir + " does not exist",
                  "Run install.command from the Vornelle package.");
    }
    return fail(check, "could not be checked: " + stateDir + ": " + std::strerror(errno),
                "Give your user access to the folders above " + stateDir + ".");
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(check, stateDir + " is not a folder",
                "Move it away, then run install.command from the Vornelle package again.");
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return fail(check, stateDir + " belongs to " + userName(st.st_uid) + ", not to " + userName(me),
                "Run in Terminal: sudo chown -R " + userName(me) + " " + shellWord(stateDir));
  }
  // What the host does with every state file: a new file beside the target.
  auto probe = createUniqueFile(stateDir, kTempPrefix, "", 0600);
  if (!probe) {
    return fail(check, stateDir + " cannot be written: " + probe.error().text(),
                "Run in Terminal: chmod 700 " + shellWord(stateDir));
  }
  ::unlink(probe->path.c_str());
  const mode_t mode = st.st_mode & 07777;
  if (mode != 0700) {
    return warn(check,
                stateDir + " has mode " + modeText(mode) + "; only you should have access (0700)",
                "Run in Terminal: chmod 700 " + shellWord(stateDir));
  }
  return ok(check, stateDir + ": yours, mode 0700, writable");
}

// ---- the tools ------------------------------------------------------------

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// yt-dlp's versions are release dates, "2024.08.06" (sometimes with a
// build number after them).
std::optional<std::chrono::sys_days> versionDate(const std::string& version) {
  unsigned y = 0, m = 0, d = 0;
  int used = 0;
  if (std::sscanf(version.c_str(), "%4u.%2u.%2u%n", &y, &m, &d, &used) != 3 || used != 10) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(y)),
                                         std::chrono::month(m), std::chrono::day(d)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// The command that updates yt-dlp now: this client's own update.
std::string updateCommand() {
  auto self = executablePath();
  return "Run in Terminal: " + (self ? shellWord(*self) : std::string("vornelle-client")) +
         " update";
}

// A rollback holds only until the next automatic update, a day later,
// unless updates are off.
std::string rollbackText(const std::string& stateDir, const updateRecord& r) {
  std::string text =
      "; rolled back to " +
      (r.installedVersion.empty() ? std::string("an earlier yt-dlp") : r.installedVersion) +
      " at " + r.checked;
  if (toolsUpdateOff(stateDir)) return text + "; automatic updates are off, so it stays";
  return text +
         "; the automatic update installs the newest release again 24 hours later: to "
         "keep this version, create " +
         joinPath(stateDir, kUpdateOffName);
}

// What the last update check recorded (tools-update.json), for the row.
std::string lastUpdateText(const std::string& stateDir, const updateRecord& r) {
  if (r.outcome == "rolledBack") return rollbackText(stateDir, r);
  std::string text = "; last update check " + r.checked + ": " + r.outcome;
  if (r.outcome == "updated") text += " to " + r.offeredVersion;
  if (!r.message.empty()) text += ": " + r.message;
  if (toolsUpdateOff(stateDir)) text += "; automatic updates are off";
  return text;
}

// The record's part of the row; `unreadable` when something sits at its
// name that is not a record (it is then replaced by the next update).
std::string lastUpdateOf(const std::string& stateDir, std::optional<updateRecord>* record,
                         bool* unreadable) {
  const std::string path = joinPath(stateDir, kUpdateRecordName);
  struct stat st;
  *unreadable = false;
  if (::lstat(path.c_str(), &st) != 0) return "";
  auto read = readUpdateRecord(stateDir);
  if (!read) {
    *unreadable = true;
    return "; the update record cannot be read: " + read.error().text();
  }
  if (read->outcome.empty()) return "";  // only the installer's floor: never checked
  *record = *read;
  return lastUpdateText(stateDir, *read);
}

// "0.3 s"
std::string secondsText(std::chrono::milliseconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(took.count()) / 1000.0);
  return text;
}

// The fix for a yt-dlp of ours that starts slowly, by its build.
std::string slowStartFix(ytdlpBuild build) {
  if (build == ytdlpBuild::singleFile) {
    return "Install yt-dlp's directory build, which starts in well under a second: " +
           updateCommand() + ".";
  }
  return "Run the doctor again: the first start after an install checks every library, later "
         "ones are fast. If it stays slow, " +
         std::string(kReinstall);
}

checkResult judgeYtDlp(const std::string& stateDir, const std::string& path,
                       const std::string& line, std::chrono::milliseconds took) {
  const bool ours = parentPath(path) == toolFolder(stateDir);
  const ytdlpBuild build = ours ? buildAt(path) : ytdlpBuild::none;
  // "2026.10.26 (directory build)": the version and how it runs.
  const std::string version =
      build == ytdlpBuild::none ? line : line + " (" + std::string(buildName(build)) + ")";
  const auto date = versionDate(line);
  if (!date) {
    return warn("yt-dlp", path + " printed no release date as its version: \"" + line + "\"",
                "Replace it: " + std::string(kReinstall));
  }
  std::optional<updateRecord> record;
  bool unreadable = false;
  const std::string last = lastUpdateOf(stateDir, &record, &unreadable);
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const auto age = (today - *date).count();
  if (age > kYtDlpMaxAgeDays) {
    return warn("yt-dlp",
                version + " at " + path + " is " + std::to_string(age) +
                    " days old; sites change often and an old yt-dlp stops working on them" + last,
                ours ? "Update yt-dlp: " + updateCommand() + "."
                     : "Update yt-dlp where it came from (Homebrew: brew upgrade yt-dlp; the "
                       "standalone program: " +
                           path + " -U).");
  }
  if (took > kYtDlpSlowStart) {
    return warn("yt-dlp",
                version + " at " + path + " took " + secondsText(took) +
                    " to answer --version; every resolution and download waits for it" + last,
                ours ? slowStartFix(build)
                     : "Use Vornelle's own yt-dlp: " + std::string(kReinstall));
  }
  const std::string speed = ", --version in " + secondsText(took);
  if (unreadable) {
    return warn("yt-dlp", version + " at " + path + speed + last,
                "Remove " + shellWord(joinPath(stateDir, kUpdateRecordName)) +
                    "; the next update writes it again.");
  }
  if (record && record->outcome == "failed") {
    return warn("yt-dlp", version + " at " + path + speed + last,
                "Try the update again: " + updateCommand() + ".");
  }
  return ok("yt-dlp", version + " at " + path + speed + last);
}

// ffmpeg and ffprobe begin with "<name> version <version> Copyright …".
std::string ffmpegVersion(const std::string& line) {
  const std::string marker = " version ";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  std::string rest = line.substr(at + marker.size());
  return rest.substr(0, rest.find(' '));
}

// `installed`: whether anything of Vornelle is installed; a tool that is
// missing with everything else is no fault of its own.
checkResult checkTool(const std::string& stateDir, const std::string& name, bool installed) {
  const std::string fix = "Run install.command from the complete Vornelle package.";
  auto path = findTool(stateDir, name);
  if (!path && !installed) return ok(name, "not installed");
  if (!path) return fail(name, path.error().text(), fix);

  const std::string flag = name == "yt-dlp" ? "--version" : "-version";
  ProcessOptions options;
  options.program = *path;
  options.args = {flag};
  options.pipeStdout = true;
  options.pipeStderr = true;
  options.newProcessGroup = true;
  const auto started = std::chrono::steady_clock::now();
  auto run = runProcess(options, kProgramLimit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string replace = "Replace it: " + std::string(kReinstall);
  if (!run) return fail(name, *path + " cannot run: " + run.error().text(), replace);
  if (run->timedOut) {
    // The single file on a Mac unpacks itself at every start and can take
    // this long; its directory build is the cure.
    const bool singleFile = name == "yt-dlp" && parentPath(*path) == toolFolder(stateDir) &&
                            buildAt(*path) == ytdlpBuild::singleFile;
    return fail(name,
                *path + " " + flag + " did not finish within " + limitText() +
                    (singleFile ? " (single file)" : ""),
                singleFile ? slowStartFix(ytdlpBuild::singleFile) : replace);
  }
  if (!run->status.success()) {
    std::string said = firstLine(run->err.empty() ? run->out : run->err);
    return fail(
        name, *path + " " + flag + " " + exitText(run->status) + (said.empty() ? "" : ": " + said),
        replace);
  }
  const std::string line = firstLine(run->out);
  if (name == "yt-dlp") return judgeYtDlp(stateDir, *path, line, took);
  const std::string version = ffmpegVersion(line);
  if (version.empty()) {
    return warn(name, *path + " printed no version: \"" + line + "\"", replace);
  }
  return ok(name, version + " at " + *path);
}

// ---- downloads and their leftovers -------------------------------------------

bool isStale(const downloadEntry& e) {
  return e.status.State == "error" && e.status.Message == staleStatus().Message;
}

std::vector<checkResult> checkDownloads(const std::vector<downloadEntry>& entries, time_t now) {
  std::map<std::string, int> counts;
  std::vector<std::string> stopped;
  for (const auto& e : entries) {
    ++counts[e.status.State];
    if (isStale(e)) stopped.push_back(e.id + " (last change " + ageText(e.changed, now) + " ago)");
  }
  std::vector<checkResult> out;
  out.push_back(ok("downloads", std::to_string(counts["running"]) + " running, " +
                                    std::to_string(counts["done"]) + " done, " +
                                    std::to_string(counts["error"]) + " failed, " +
                                    std::to_string(counts["cancelled"]) + " cancelled"));
  if (stopped.empty()) {
    out.push_back(ok("stopped downloads", "none"));
  } else {
    std::string list;
    for (const auto& s : stopped) list += (list.empty() ? "" : ", ") + s;
    out.push_back(warn("stopped downloads", "the worker stopped responding: " + list,
                       "Start these downloads again from the extension; they will not finish."));
  }
  return out;
}

// The number of downloads that may run at once (the settings file), and
// how many run and wait now.
checkResult checkDownloadLimit(const std::string& stateDir,
                               const std::vector<downloadEntry>& entries) {
  const char check[] = "download limit";
  int waiting = 0;
  for (const auto& e : entries) waiting += e.waiting ? 1 : 0;
  const std::string now = "; " + std::to_string(runningDownloads(stateDir)) + " running, " +
                          std::to_string(waiting) + " waiting";
  auto settings = readSettings(stateDir);
  if (!settings) {
    auto self = executablePath();
    return warn(check,
                settings.error().text() + " " + std::to_string(kDefaultMaxDownloads) +
                    " at once (the default) is used" + now,
                "Run in Terminal: " + (self ? shellWord(*self) : std::string("vornelle-client")) +
                    " set max-downloads " + std::to_string(kDefaultMaxDownloads));
  }
  const bool isDefault = settings->maxDownloads == kDefaultMaxDownloads;
  return ok(check, std::to_string(settings->maxDownloads) + " at once" +
                       (isDefault ? " (the default)" : "") + now);
}

checkResult checkLeftovers(const std::string& stateDir, const std::vector<downloadEntry>& entries,
                           time_t now) {
  const char check[] = "leftovers";
  const leftoverScan scan = findLeftovers(stateDir, entries, now);
  std::vector<std::string> found;
  for (const auto& item : scan.found)
    found.push_back(item.path + " (" + sizeText(item.bytes) + ")");

  auto joined = [](const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
    return text;
  };
  if (!found.empty()) {
    std::string detail = "left by stopped downloads, saves or updates: " + joined(found);
    if (!scan.unchecked.empty()) detail += "; could not check: " + joined(scan.unchecked);
    return warn(check, detail, "Delete them; nothing uses them any more.");
  }
  if (!scan.unchecked.empty()) {
    return warn(check, "could not check: " + joined(scan.unchecked),
                "Give your user access to these folders.");
  }
  return ok(check, "none in the state folder or the " +
                       std::to_string(saveFolders(entries).size()) +
                       " save folder(s) of the downloads");
}

// ---- the default save folder -------------------------------------------------

checkResult checkDownloadsFolder(const std::string& home) {
  const char check[] = "Downloads folder";
  const std::string folder = joinPath(home, "Downloads");
  const std::string fix =
      "Create the folder " + folder + ", or choose another save folder in the extension.";
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(check, folder + " does not exist", fix);
    return fail(check, "could not be checked: " + folder + ": " + std::strerror(errno),
                "Give your user access to " + folder + ".");
  }
  if (!S_ISDIR(st.st_mode)) return fail(check, folder + " is not a folder", fix);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return fail(check, folder + " is not writable: " + std::strerror(errno),
                "Run in Terminal: chmod u+rwx " + shellWord(folder));
  }
  struct statvfs fs;
  if (::statvfs(folder.c_str(), &fs) != 0) {
    return warn(check,
                "the free space of " + folder + " could not be checked: " + std::strerror(errno),
                "Check the disk in Disk Utility.");
  }
  const int64_t free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  if (free < kLowSpaceBytes) {
    return warn(check, folder + " has only " + sizeText(free) + " free",
                "Free some space on that disk, or choose a save folder on another disk.");
  }
  return ok(check, folder + ": writable, " + sizeText(free) + " free");
}

}  // namespace

std::vector<checkResult> runChecks(const std::string& home) {
  const std::string stateDir = stateDirFor(home);
  std::vector<checkResult> results;

  // A row per browser that is there; the absent ones share one line.
  std::vector<registration> present;
  std::string absent;
  for (const knownBrowser& browser : kBrowsers) {
    registration r = checkBrowser(home, browser);
    r.name = browser.name;
    if (r.absent) {
      absent += (absent.empty() ? "" : ", ") + std::string(browser.name);
    } else {
      present.push_back(std::move(r));
    }
  }
  // Not installed at all (never, or uninstalled): a browser without our
  // manifest is then as it should be, and only the registration fails.
  struct stat st;
  const bool noHostCopy =
      ::lstat(hostCopyPath(stateDir).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  const bool installed = !noHostCopy || std::any_of(present.begin(), present.end(),
                                                    [](const registration& r) { return r.ours; });

  std::vector<registeredHost> hosts;
  std::vector<std::string> registeredWith;
  for (registration& r : present) {
    if (!installed && r.noManifest) r.result = ok(r.result.check, "not installed");
    results.push_back(r.result);
    if (!r.host) continue;
    registeredWith.emplace_back(r.name);
    const bool seen = std::any_of(hosts.begin(), hosts.end(),
                                  [&](const registeredHost& h) { return h.path == r.host->path; });
    if (!seen) hosts.push_back(*r.host);
  }
  if (!absent.empty())
    results.push_back(ok("registration: other browsers", "not installed: " + absent));
  std::string browsers;
  for (const auto& name : registeredWith) browsers += (browsers.empty() ? "" : ", ") + name;
  const char install[] = "Run install.command from the Vornelle package.";
  if (!installed) {
    results.push_back(fail("registration", "Vornelle is not installed", install));
  } else {
    results.push_back(
        registeredWith.empty()
            ? fail("registration", "no browser has a valid Vornelle registration", install)
            : ok("registration", "valid in " + browsers));
  }

  // The programs answer in parallel: each may take up to the time limit.
  std::vector<std::future<checkResult>> hostChecks;
  for (const auto& host : hosts)
    hostChecks.push_back(std::async(std::launch::async, checkHost, host));
  std::vector<std::future<checkResult>> toolChecks;
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) {
    toolChecks.push_back(
        std::async(std::launch::async, checkTool, stateDir, std::string(tool), installed));
  }

  auto runtimeCheck = std::async(std::launch::async, checkJavaScriptRuntime, stateDir, installed);
  const checkResult stateFolder =
      !installed && ::lstat(stateDir.c_str(), &st) != 0 && errno == ENOENT
          ? ok("state folder", "not installed: " + stateDir + " does not exist")
          : checkStateFolder(stateDir);
  const time_t now = std::time(nullptr);
  auto entries = readDownloads(stateDir);

  if (hostChecks.empty()) {
    results.push_back(installed ? fail("host", "no registered host to start", install)
                                : ok("host", "not installed"));
  }
  for (auto& check : hostChecks) results.push_back(check.get());
  results.push_back(stateFolder);
  for (auto& check : toolChecks) results.push_back(check.get());
  results.push_back(runtimeCheck.get());
  if (entries) {
    for (auto& r : checkDownloads(*entries, now)) results.push_back(std::move(r));
    results.push_back(checkDownloadLimit(stateDir, *entries));
    results.push_back(checkLeftovers(stateDir, *entries, now));
  } else {
    const std::string detail = "could not be checked: " + entries.error().text();
    const std::string fix = "Give your user access to " + stateDir + ".";
    for (const char* check : {"downloads", "stopped downloads", "download limit", "leftovers"}) {
      results.push_back(warn(check, detail, fix));
    }
  }
  results.push_back(checkDownloadsFolder(home));
  return results;
}

void printChecks(const std::vector<checkResult>& results, bool json, bool colour, std::FILE* out) {
  if (json) {
    Json list = Json::array();
    for (const auto& r : results) {
      list.push_back(
          {{"check", r.check}, {"status", r.status}, {"detail", r.detail}, {"fix", r.fix}});
    }
    std::fprintf(out, "%s\n", list.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    return;
  }
  int warnings = 0, failures = 0;
  for (const auto& r : results) {
    const bool failed = r.status == "fail", warned = r.status == "warn";
    failures += failed;
    warnings += warned;
    const char* mark = failed ? "FAIL" : warned ? "warn" : "ok  ";
    const char* on = !colour ? "" : failed ? "\x1b[1;31m" : warned ? "\x1b[33m" : "\x1b[32m";
    std::fprintf(out, "%s%s%s  %s: %s\n", on, mark, colour ? "\x1b[0m" : "", r.check.c_str(),
                 r.detail.c_str());
    if (!r.fix.empty()) std::fprintf(out, "      fix: %s\n", r.fix.c_str());
  }
  if (warnings == 0 && failures == 0) {
    std::fprintf(out, "All %zu checks passed.\n", results.size());
  } else {
    std::fprintf(out, "%zu checks: %zu ok, %d warning%s, %d failure%s.\n", results.size(),
                 results.size() - static_cast<size_t>(warnings + failures), warnings,
                 warnings == 1 ? "" : "s", failures, failures == 1 ? "" : "s");
  }
}

int doctorExitStatus(const std::vector<checkResult>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const checkResult& r) { return r.status == "fail"; })
             ? 1
             : 0;
}

}  // namespace vornelle
