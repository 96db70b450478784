#include "doctor_tools.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "files.h"
#include "platform.h"
#include "state_store.h"
#include "subprocess.h"
#include "tools.h"
#include "tools_update.h"

namespace vornelle {
namespace {

// yt-dlp follows the sites; one older than this misses their changes.
constexpr int kYtDlpMaxAgeDays = 90;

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

checkResult judgeYtDlp(const std::string& stateDir, const std::string& path,
                       const std::string& version) {
  const auto date = versionDate(version);
  if (!date) {
    return warn("yt-dlp", path + " printed no release date as its version: \"" + version + "\"",
                "Replace it: " + std::string(kReinstall));
  }
  const bool ours = parentPath(path) == toolFolder(stateDir);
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
  if (unreadable) {
    return warn("yt-dlp", version + " at " + path + last,
                "Remove " + shellWord(joinPath(stateDir, kUpdateRecordName)) +
                    "; the next update writes it again.");
  }
  if (record && record->outcome == "failed") {
    return warn("yt-dlp", version + " at " + path + last,
                "Try the update again: " + updateCommand() + ".");
  }
  return ok("yt-dlp", version + " at " + path + last);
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

checkResult checkTool(const std::string& stateDir, const std::string& name, bool installed) {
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
  auto run = runProcess(options, kProgramLimit);
  const std::string replace = "Replace it: " + std::string(kReinstall);
  if (!run) return fail(name, *path + " cannot run: " + run.error().text(), replace);
  if (run->timedOut) {
    return fail(name, *path + " " + flag + " did not finish within " + limitText(), replace);
  }
  if (!run->status.success()) {
    std::string said = firstLine(run->err.empty() ? run->out : run->err);
    return fail(
        name, *path + " " + flag + " " + exitText(run->status) + (said.empty() ? "" : ": " + said),
        replace);
  }
  const std::string line = firstLine(run->out);
  if (name == "yt-dlp") return judgeYtDlp(stateDir, *path, line);
  const std::string version = ffmpegVersion(line);
  if (version.empty()) {
    return warn(name, *path + " printed no version: \"" + line + "\"", replace);
  }
  return ok(name, version + " at " + *path);
}

}  // namespace vornelle
