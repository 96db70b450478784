#include "doctor_tools.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/files.h"
#include "base/platform.h"
#include "base/subprocess.h"
#include "download/tools.h"
#include "state/state_store.h"
#include "updates/tools_update.h"
#include "updates/ytdlp_layout.h"

namespace vornelle {
namespace {

// yt-dlp follows the sites; one older than this misses their changes.
constexpr int kYtDlpMaxAgeDays = 90;
// yt-dlp's directory build answers --version in about a third of a second
// once it has started before; its single file takes many seconds on a Mac.
constexpr std::chrono::milliseconds kYtDlpSlowStart{3000};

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
std::string rollbackText(const std::string& stateDir, const UpdateRecord& r) {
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
std::string lastUpdateText(const std::string& stateDir, const UpdateRecord& r) {
  if (r.outcome == "rolledBack") return rollbackText(stateDir, r);
  // A check records its start before it fetches: what that says is no
  // failure while it runs.
  if (toolsUpdateRunning(stateDir)) return "; an update check is running, since " + r.checked;
  std::string text = "; last update check " + r.checked + ": " + r.outcome;
  if (r.outcome == "updated") text += " to " + r.offeredVersion;
  if (!r.message.empty()) text += ": " + r.message;
  if (toolsUpdateOff(stateDir)) text += "; automatic updates are off";
  return text;
}

// The record's part of the row; `unreadable` when something sits at its
// name that is not a record (it is then replaced by the next update).
std::string lastUpdateOf(const std::string& stateDir, std::optional<UpdateRecord>* record,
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
std::string slowStartFix(YtdlpBuild build) {
  if (build == YtdlpBuild::singleFile) {
    return "Install yt-dlp's directory build, which starts in well under a second: " +
           updateCommand() + ".";
  }
  return "Run the doctor again: the first start after an install checks every library, later "
         "ones are fast. If it stays slow, " +
         std::string(kReinstall);
}

CheckResult judgeYtDlp(const std::string& stateDir, const std::string& path,
                       const std::string& line, std::chrono::milliseconds took) {
  const bool ours = parentPath(path) == toolFolder(stateDir);
  const YtdlpBuild build = ours ? buildAt(path) : YtdlpBuild::none;
  // "2026.10.26 (directory build)": the version and how it runs.
  const std::string version =
      build == YtdlpBuild::none ? line : line + " (" + std::string(buildName(build)) + ")";
  const auto date = versionDate(line);
  if (!date) {
    return warn("yt-dlp", path + " printed no release date as its version: \"" + line + "\"",
                "Replace it: " + std::string(kReinstall));
  }
  std::optional<UpdateRecord> record;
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
    return warn(
        "yt-dlp",
        version + " at " + path + " took " + secondsText(took) +
            " to answer --version; every resolution and download waits for it" + last,
        ours ? slowStartFix(build) : "Use Vornelle's own yt-dlp: " + std::string(kReinstall));
  }
  const std::string speed = ", --version in " + secondsText(took);
  if (unreadable) {
    return warn("yt-dlp", version + " at " + path + speed + last,
                "Remove " + shellWord(joinPath(stateDir, kUpdateRecordName)) +
                    "; the next update writes it again.");
  }
  if (record && record->outcome == "failed" && !toolsUpdateRunning(stateDir)) {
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

}  // namespace

CheckResult checkTool(const std::string& stateDir, const std::string& name, bool installed) {
  auto path = findTool(stateDir, name);
  if (!path && !installed) return ok(name, "not installed");
  if (!path) return fail(name, path.error().text(), kReinstallComplete);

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
                            buildAt(*path) == YtdlpBuild::singleFile;
    return fail(name,
                *path + " " + flag + " did not finish within " + limitText() +
                    (singleFile ? " (single file)" : ""),
                singleFile ? slowStartFix(YtdlpBuild::singleFile) : replace);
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

}  // namespace vornelle
