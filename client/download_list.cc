/*
 * Turns the download records of a state directory into a table, a JSON array, or the kept yt-dlp
 * lines of one download. Both commands start from readDownloads: listCommand formats every entry
 * through the small text helpers, while findDownload narrows the entries to one ID, whose log
 * logCommand then prints. Results go to the stream the caller passes; errors go to standard error
 * with status 1. No state is kept here between calls, so each command reads the directory afresh.
 */
#include "download_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/files.h"
#include "download/download_log.h"
#include "policy/names.h"
#include "state/download_status.h"
#include "state/state_store.h"
#include "state/status_reader.h"

namespace vornelle {
namespace {

// A waiting download is "running" to the extension; the list tells it apart.
std::string stateText(const DownloadEntry& e) {
  return e.waiting ? "waiting" : std::string(stateName(e.status.record.State));
}

// Blank for a waiting download and for states other than running and done, so a failed one shows
// no percentage in the table.
std::string progressText(const DownloadEntry& e) {
  const DownloadStatus& s = e.status.record;
  if (e.waiting || (s.State != DownloadState::running && s.State != DownloadState::done)) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", s.Progress);
  return text;
}

// A total of 0 counts as unknown: a running download then shows just the bytes so far, or nothing
// before the first byte. With 1500000 of 3000000 bytes it reads "1.5 MB of 3.0 MB".
std::string sizeColumn(const DownloadStatus& s) {
  if (s.State == DownloadState::running) {
    if (s.TotalBytes > 0) return sizeText(s.DownloadedBytes) + " of " + sizeText(s.TotalBytes);
    return s.DownloadedBytes > 0 ? sizeText(s.DownloadedBytes) : "";
  }
  return s.TotalBytes > 0 ? sizeText(s.TotalBytes) : "";
}

// The saved file for "done" (marked when it is gone), else the message.
std::string outcome(const StatusView& view) {
  const DownloadStatus& s = view.record;
  if (s.State == DownloadState::done && !s.Files.empty()) {
    // What was done to make it play (or to its name), after the file.
    return s.Files.front() + (view.FilesExist ? "" : "  (no longer there)") +
           (s.Message.empty() ? "" : "  " + s.Message);
  }
  return s.Message;
}

// lstat does not follow links, so a symbolic link in the log's place does not count as a log.
bool hasLog(const std::string& stateDir, const std::string& id) {
  struct stat st;
  return ::lstat(logPath(stateDir, id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Here "state" stays the record's own, so a waiting download still reads "running"; readers of the
// JSON must look at "waiting" to tell the two apart. A change time ahead of `now` gives 0 seconds,
// not a negative age.
nlohmann::json entryJson(const DownloadEntry& e, time_t now, bool log) {
  const DownloadStatus& s = e.status.record;
  const bool done = s.State == DownloadState::done;
  return {{"id", e.id},
          {"state", stateName(s.State)},
          {"progress", s.Progress},
          {"downloadedBytes", s.DownloadedBytes},
          {"totalBytes", s.TotalBytes},
          {"file", done && !s.Files.empty() ? s.Files.front() : ""},
          {"filesExist", e.status.FilesExist},
          {"message", s.Message},
          {"directory", e.status.Directory},
          {"changed", static_cast<int64_t>(e.changed)},
          {"secondsAgo", static_cast<int64_t>(std::max<time_t>(0, now - e.changed))},
          {"waiting", e.waiting},
          {"log", log}};
}

// Eight date digits, "-" and ten digits, as the download start makes it.
bool isDownloadNumber(std::string_view text) {
  // The length is tested first, which keeps text[8] in range for short or empty input.
  if (text.size() != 19 || text[8] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// Capital letters are refused, so "ABCD" is not taken for the start of an ID.
bool isHexText(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Whole units, rounded down: 7199 seconds is "1 h". A time after `now` gives "0 s".
std::string ageText(time_t then, time_t now) {
  const int64_t seconds = std::max<int64_t>(0, static_cast<int64_t>(now - then));
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

// Divides by 1000 until the value drops below 1000: 1234567 becomes 1234.567 kB, then 1.234567 MB,
// printed as "1.2 MB".
std::string sizeText(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // The bound on `unit` keeps the index inside `units`; from there on the number grows instead, as
  // in "5000.0 TB".
  while (value >= 1000.0 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

int listCommand(const std::string& stateDir, bool json, std::FILE* out) {
  auto entries = readDownloads(stateDir);
  if (!entries) {
    std::fprintf(stderr, "vornelle-client: %s\n", entries.error().text().c_str());
    return 1;
  }
  const time_t now = std::time(nullptr);
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : *entries) {
      list.push_back(entryJson(entry, now, hasLog(stateDir, entry.id)));
    }
    // With its default handler dump throws on text that is not valid UTF-8. One odd file name or
    // message would then cost the whole list, so bad bytes are replaced instead.
    std::fprintf(out, "%s\n",
                 list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }
  if (entries->empty()) {
    std::fprintf(out, "No downloads in %s\n", stateDir.c_str());
    return 0;
  }
  std::fprintf(out, "%-8s  %-9s  %6s  %-21s  %-10s  %s\n", "ID", "STATE", "DONE", "SIZE", "CHANGED",
               "FILE OR MESSAGE");
  bool logs = false;
  for (const auto& e : *entries) {
    // Once one failed download with a log is found, the short circuit spares the remaining entries
    // the file lookup.
    logs = logs || (e.status.record.State == DownloadState::error && hasLog(stateDir, e.id));
    char row[512];
    std::snprintf(row, sizeof row, "%-8s  %-9s  %6s  %-21s  %-10s  ", e.id.substr(0, 8).c_str(),
                  stateText(e).c_str(), progressText(e).c_str(),
                  sizeColumn(e.status.record).c_str(), (ageText(e.changed, now) + " ago").c_str());
    // The buffer holds just the padded columns. The outcome is appended as a string, so a long
    // path or message is not cut at the buffer's size; when it is empty, the padding before it is
    // trimmed off.
    std::string line = row + outcome(e.status);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(out, "%s\n", line.c_str());
  }
  if (logs)
    std::fprintf(out, "\nWhat yt-dlp said about a failed download: vornelle-client log ID\n");
  return 0;
}

// An ID start needs pure hex and a number needs its "-", so `which` can be one or the other, not
// both. A number is looked up inside the logs, hence a download without a readable log cannot be
// found by it.
Result<std::string> findDownload(const std::string& stateDir, const std::string& which) {
  auto entries = readDownloads(stateDir);
  if (!entries) return entries.error();
  std::vector<std::string> found;
  // The shortest start that the list's eight digits make worth typing.
  const bool idStart = which.size() >= 4 && isHexText(which);
  const bool number = isDownloadNumber(which);
  for (const auto& e : *entries) {
    if (idStart && e.id.starts_with(which)) {
      found.push_back(e.id);
    } else if (number) {
      auto log = readDownloadLog(stateDir, e.id);
      if (log && logNumber(*log) == which) found.push_back(e.id);
    }
  }
  // Tested before the empty result, so a malformed word gets an explanation of the accepted forms
  // and not a plain "No download".
  if (!idStart && !number) {
    return Error("\"" + which +
                 "\" is neither a download ID (or its first digits, as list "
                 "shows them) nor a download number such as 20250301-0123456789.");
  }
  if (found.empty()) return Error("No download in " + stateDir + " matches " + which + ".");
  if (found.size() > 1)
    return Error(which + " matches " + std::to_string(found.size()) +
                 " downloads; give more of the ID.");
  return found.front();
}

int logCommand(const std::string& stateDir, const std::string& which, std::FILE* out) {
  auto id = findDownload(stateDir, which);
  if (!id) {
    std::fprintf(stderr, "vornelle-client: %s\n", id.error().text().c_str());
    return 1;
  }
  auto log = readDownloadLog(stateDir, *id);
  if (!log) {
    const DownloadStatus record = readStatus(stateDir, *id).record;
    const std::string state(stateName(record.State));
    std::fprintf(stderr,
                 "vornelle-client: download %s (%s) kept no yt-dlp lines: only a download that "
                 "failed in yt-dlp keeps them.\n",
                 id->c_str(), state.c_str());
    // A finished download's own sentence (a conversion, a plainer name).
    if (record.State == DownloadState::done && !record.Message.empty()) {
      std::fprintf(stderr, "%s\n", record.Message.c_str());
    }
    return 1;
  }
  std::fputs(log->c_str(), out);
  // Ends the output with a newline even when the log lacks one, so the shell prompt starts on its
  // own line.
  if (!log->empty() && log->back() != '\n') std::fputc('\n', out);
  return 0;
}

}  // namespace vornelle
