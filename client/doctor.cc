/*
 * Builds the rows of a health report on an installation and prints them. runChecks gathers the
 * registrations, starts the host, tool and JavaScript runtime checks side by side, examines the
 * folders and downloads itself, then collects everything in a fixed row order. Each check tests in
 * order of dependence and returns at the first problem it meets, so a row names one cause and a
 * remedy for it. The rows then go to printChecks for text or JSON and to doctorExitStatus for the
 * exit code. Apart from probe files made to test writing, the checks here look and report; repairs
 * are left to the user.
 */
#include "doctor.h"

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
#include <string_view>

#include "base/atomic_file.h"
#include "base/config.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/subprocess.h"
#include "base/threads.h"
#include "doctor_registration.h"
#include "doctor_tools.h"
#include "download/download_queue.h"
#include "download/status_actions.h"
#include "download_list.h"
#include "install/leftovers.h"
#include "js_runtime_check.h"
#include "policy/names.h"
#include "protocol/frame.h"
#include "state/state_store.h"
#include "state/status_reader.h"
#include "state/user_settings.h"

namespace vornelle {
namespace {

using Json = nlohmann::json;

// 1 GiB. The comparison is strict, so a disk with exactly this much free still passes.
constexpr int64_t kLowSpaceBytes = int64_t{1} << 30;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: 040755 becomes
// "0755". Four octal digits and the terminator fit in the 8 bytes.
std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// ---- the registered host ---------------------------------------------------

// Starts the host as a browser does and asks for its version.
CheckResult checkHost(const RegisteredHost& host) {
  const char check[] = "host";
  const std::string frame = encodeFrame(R"({"Action":"statusBatch"})");

  ProcessOptions options;
  options.program = host.path;
  options.args = {host.origin};
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.newProcessGroup = true;
  // A steady clock, so that a change of the system time cannot distort the figure. It covers the
  // whole run of the host, its start included, not just the reply.
  const auto began = std::chrono::steady_clock::now();
  auto run = runProcess(options, kProgramLimit, frame);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  // Here the program never ran. One that started and then failed comes through with a status and
  // is reported further down.
  if (!run)
    return fail(check, host.path + " could not be started: " + run.error().text(), kReinstall);
  // Tested before the output, so that a host that hangs is reported as too slow and not as one
  // that ended without a reply.
  if (run->timedOut) {
    return fail(check, host.path + " did not answer within " + limitText(), kReinstall);
  }
  const auto replies = splitFrames(run->out);
  if (replies.empty()) {
    return fail(check, host.path + " " + exitText(run->status) + " without a reply", kReinstall);
  }
  // With exceptions turned off, malformed text gives a discarded value, which is not an object
  // either: the next test catches both broken JSON and JSON of another kind. Only the first frame
  // is judged.
  const Json reply = Json::parse(replies.front(), nullptr, false);
  if (!reply.is_object())
    return fail(check, host.path + " replied with no JSON object", kReinstall);
  // An error outranks a version in the same reply. It is printed as JSON because its type is not
  // known here: get<std::string>() would throw on a number or an object.
  if (reply.contains("error")) {
    return fail(check, host.path + " replied with the error " + reply["error"].dump(), kReinstall);
  }
  if (!reply.contains("version") || !reply["version"].is_string()) {
    return fail(check, host.path + " replied without its version", kReinstall);
  }
  const std::string version = reply["version"].get<std::string>();
  // A warning and not a failure: the host starts and answers, it merely comes from another package
  // than this client.
  if (version != kHostVersion) {
    return warn(check, host.path + " is version " + version + ", this client " + kHostVersion,
                "Run install.command from the same Vornelle package as this client.");
  }
  return ok(check, version + " answered in " + std::to_string(took.count()) + " ms: " + host.path);
}

// ---- the state folder -----------------------------------------------------

std::string userName(uid_t uid) {
#if defined(__APPLE__)
  const passwd* user = ::getpwuid(uid);
  if (user != nullptr) return user->pw_name;
#else
  // The Linux client is linked statically, and a static glibc's getpwuid
  // loads the name-service modules of the glibc it was built with at run
  // time: the local account file is read here instead.
  if (auto accounts = readFile("/etc/passwd", 1 << 22)) {
    // The views below point into the text of accounts, which lives until the end of this if; the
    // name is copied into a string before it is returned.
    std::string_view rest = *accounts;
    const std::string wanted = std::to_string(uid);
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      // The last line may lack its newline. Then end equals the size, and end + 1 would step past
      // the text, which remove_prefix does not allow; the minimum leaves rest empty and ends the
      // loop.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      // name:password:uid:…
      const size_t first = line.find(':');
      // A missing colon has to be passed on as npos: npos + 1 wraps to 0, and the next search
      // would start over at the beginning of the line.
      const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
      const size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
      if (third == std::string_view::npos || first == 0) continue;
      // Compares the whole field, so uid 100 does not match 1000. In "ana:x:1000:1000:" the colons
      // are at 3, 5 and 10, and substr(6, 4) gives "1000".
      if (line.substr(second + 1, third - second - 1) == wanted) {
        return std::string(line.substr(0, first));
      }
    }
  }
#endif
  // Reached when the account has no entry or the lookup fails, so callers get a printable text in
  // every case.
  return "uid " + std::to_string(uid);
}

// The order matters: existence, kind, owner, a real write, and last the mode. A wrong owner is
// named before the write is tried, because chmod, the advice for a failed write, does not help a
// user who does not own the folder. stat follows links, so a link to a suitable folder passes.
CheckResult checkStateFolder(const std::string& stateDir) {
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
  if (Status probe = probeCreation(stateDir); !probe) {
    return fail(check, stateDir + " cannot be written: " + probe.error().text(),
                "Run in Terminal: chmod 700 " + shellWord(stateDir));
  }
  const mode_t mode = st.st_mode & 07777;
  // Comes after the write probe, so a folder that lands here works but has other bits than 0700,
  // such as 0755, which lets others read it. Special bits count too: 02700 also warns.
  if (mode != 0700) {
    return warn(check,
                stateDir + " has mode " + modeText(mode) + "; only you should have access (0700)",
                "Run in Terminal: chmod 700 " + shellWord(stateDir));
  }
  return ok(check, stateDir + ": yours, mode 0700, writable");
}

// ---- downloads and their leftovers -------------------------------------------

std::vector<CheckResult> checkDownloads(const std::vector<DownloadEntry>& entries, time_t now) {
  std::map<std::string, int> counts;
  std::vector<std::string> stopped;
  for (const auto& e : entries) {
    // A stale download is counted under its recorded state as well as listed in stopped, so the
    // two rows can overlap.
    ++counts[std::string(stateName(e.status.record.State))];
    if (e.status.Stale)
      stopped.push_back(e.id + " (last change " + ageText(e.changed, now) + " ago)");
  }
  std::vector<CheckResult> out;
  // A state that no download has is missing from the map; operator[] then adds it as 0, so all
  // four numbers are printed.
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

// The settings file: the number of downloads that may run at once and the
// picture quality; and how many downloads run and wait now.
CheckResult checkDownloadLimit(const std::string& stateDir,
                               const std::vector<DownloadEntry>& entries) {
  const char check[] = "download limit";
  int waiting = 0;
  for (const auto& e : entries) waiting += e.waiting ? 1 : 0;
  // The running number is asked of the state folder now, while the waiting one comes from entries
  // read earlier, so the two can show slightly different moments.
  const std::string now = "; " + std::to_string(runningDownloads(stateDir)) + " running, " +
                          std::to_string(waiting) + " waiting";
  const std::string picture = ", picture: ";
  auto settings = readSettings(stateDir);
  if (!settings) {
    // Without a path to this program the advice falls back to its bare name, so the user still
    // gets a command to type.
    auto self = executablePath();
    return warn(check,
                settings.error().text() + " " + std::to_string(kDefaultMaxDownloads) + " at once" +
                    picture + std::string(qualityName(kDefaultPictureQuality)) +
                    " (the defaults) are used" + now,
                "Run in Terminal: " + (self ? shellWord(*self) : std::string("vornelle-client")) +
                    " set max-downloads " + std::to_string(kDefaultMaxDownloads));
  }
  // Judged by value: a user who chose the default number or quality explicitly sees this note too.
  auto byDefault = [](bool isDefault) { return isDefault ? " (the default)" : ""; };
  return ok(check, std::to_string(settings->maxDownloads) + " at once" +
                       byDefault(settings->maxDownloads == kDefaultMaxDownloads) + picture +
                       std::string(qualityName(settings->quality)) +
                       byDefault(settings->quality == kDefaultPictureQuality) + now);
}

CheckResult checkLeftovers(const std::string& stateDir, const std::vector<DownloadEntry>& entries,
                           time_t now) {
  const char check[] = "leftovers";
  const LeftoverScan scan = findLeftovers(stateDir, entries, now);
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
    // When there are both leftovers and unreadable folders, one row carries both, and its advice
    // is for the leftovers.
    if (!scan.unchecked.empty()) detail += "; could not check: " + joined(scan.unchecked);
    return warn(check, detail, "Delete them; nothing uses them any more.");
  }
  // Nothing found is not the same as nothing there: with folders left unread, "none" would claim
  // more than the scan saw.
  if (!scan.unchecked.empty()) {
    return warn(check, "could not check: " + joined(scan.unchecked),
                "Give your user access to these folders.");
  }
  return ok(check, "none in the state folder or the " +
                       std::to_string(saveFolders(entries).size()) +
                       " save folder(s) of the downloads");
}

// ---- the default save folder -------------------------------------------------

CheckResult checkDownloadsFolder(const std::string& home) {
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
  const std::string allow =
      "System Settings \u203a Privacy & Security \u203a Files and Folders: allow vornelle-host "
      "to use the Downloads folder.";
  // Making a file in a folder takes both write and search permission, hence the two bits together.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    // Missing mode bits give EACCES, for which chmod is the remedy below; EPERM means that the
    // system refuses for another reason, which chmod would not change.
    if (errno == EPERM) return fail(check, kPrivacyRefused, allow);  // not the mode's doing
    return fail(check, folder + " is not writable: " + std::strerror(errno),
                "Run in Terminal: chmod u+rwx " + shellWord(folder));
  }
  // macOS lets stat and access through and refuses what a download does,
  // making a file in the folder: a probe file, made and removed at once.
  if (Status probe = probeCreation(folder); !probe) {
    if (probe.error().systemErrno() == EPERM) return fail(check, kPrivacyRefused, allow);
    return fail(check, folder + " is not writable: " + probe.error().text(),
                "Run in Terminal: chmod u+rwx " + shellWord(folder));
  }
  struct statvfs fs;
  if (::statvfs(folder.c_str(), &fs) != 0) {
    return warn(check,
                "the free space of " + folder + " could not be checked: " + std::strerror(errno),
                "Check the disk in Disk Utility.");
  }
  // Blocks open to ordinary users, not those reserved for root, times the fragment size, in 64
  // bits. With 4096-byte units, 262,143 of them fall just below the limit and warn; 262,144 make
  // exactly 1 GiB and pass.
  const int64_t free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  if (free < kLowSpaceBytes) {
    return warn(check, folder + " has only " + sizeText(free) + " free",
                "Free some space on that disk, or choose a save folder on another disk.");
  }
  return ok(check, folder + ": writable, " + sizeText(free) + " free");
}

}  // namespace

std::vector<CheckResult> runChecks(const std::string& home) {
  const std::string stateDir = stateDirFor(home);
  RegistrationFindings registrations = checkRegistrations(home);
  // Only the rows are moved out; installed and hosts are still read from registrations below.
  std::vector<CheckResult> results = std::move(registrations.rows);
  const bool installed = registrations.installed;

  // The programs answer in parallel: each may take up to the time limit.
  std::vector<std::future<CheckResult>> hostChecks;
  for (const auto& host : registrations.hosts) {
    // Captures a copy of the host, so the check does not depend on the loop's reference while it
    // runs.
    hostChecks.push_back(startAsyncOrDefer([host] { return checkHost(host); }));
  }
  std::vector<std::future<CheckResult>> toolChecks;
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) {
    toolChecks.push_back(startAsyncOrDefer(
        [stateDir, tool, installed] { return checkTool(stateDir, tool, installed); }));
  }

  auto runtimeCheck = startAsyncOrDefer(
      [stateDir, installed] { return checkJavaScriptRuntime(stateDir, installed); });
  struct stat st;
  // Before an installation a missing folder is normal and counts as ok. lstat looks at the name
  // itself: a dangling link exists for it, so that case goes on to checkStateFolder, which fails
  // it.
  const CheckResult stateFolder =
      !installed && ::lstat(stateDir.c_str(), &st) != 0 && errno == ENOENT
          ? ok("state folder", "not installed: " + stateDir + " does not exist")
          : checkStateFolder(stateDir);
  // Read once, so that the download and leftover checks measure ages from the same moment.
  const time_t now = std::time(nullptr);
  auto entries = readDownloads(stateDir);

  if (hostChecks.empty()) {
    results.push_back(installed ? fail("host", "no registered host to start",
                                       "Run install.command from the Vornelle package.")
                                : ok("host", "not installed"));
  }
  // get() waits for each check in the order of the list, so the rows keep their places whichever
  // program answers first.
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
    // The same four names, in the same order, as the rows of the branch above, so a reader of the
    // JSON finds them whether or not the downloads could be read. Keep both in step.
    for (const char* check : {"downloads", "stopped downloads", "download limit", "leftovers"}) {
      results.push_back(warn(check, detail, fix));
    }
  }
  results.push_back(checkDownloadsFolder(home));
  return results;
}

void printChecks(const std::vector<CheckResult>& results, bool json, bool colour, std::FILE* out) {
  if (json) {
    Json list = Json::array();
    for (const auto& r : results) {
      list.push_back(
          {{"check", r.check}, {"status", r.status}, {"detail", r.detail}, {"fix", r.fix}});
    }
    // Paths and system messages may hold bytes that are not UTF-8. By default dump would throw on
    // them; this handler writes a replacement character, and the report still comes out.
    std::fprintf(out, "%s\n", list.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    return;
  }
  int warnings = 0, failures = 0;
  for (const auto& r : results) {
    // Any status other than these two words is shown and counted as ok, so a misspelt one would
    // hide a problem.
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
    // What is neither a warning nor a failure counts as ok: 14 rows with 2 warnings and 1 failure
    // print "14 checks: 11 ok, 2 warnings, 1 failure."
    std::fprintf(out, "%zu checks: %zu ok, %d warning%s, %d failure%s.\n", results.size(),
                 results.size() - static_cast<size_t>(warnings + failures), warnings,
                 warnings == 1 ? "" : "s", failures, failures == 1 ? "" : "s");
  }
}

// Warnings leave the status at 0, and so does an empty list; a single failure makes it 1.
int doctorExitStatus(const std::vector<CheckResult>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](const CheckResult& r) { return r.status == "fail"; })
             ? 1
             : 0;
}

}  // namespace vornelle
