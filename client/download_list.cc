#include "download_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>

#include "files.h"
#include "folders.h"

namespace vornelle {
namespace {

// A waiting download is "running" to the extension; the list tells it apart.
std::string stateText(const downloadEntry& e) { return e.waiting ? "waiting" : e.status.State; }

std::string progressText(const downloadEntry& e) {
  const downloadStatus& s = e.status;
  if (e.waiting || (s.State != "running" && s.State != "done")) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", s.Progress);
  return text;
}

std::string sizeColumn(const downloadStatus& s) {
  if (s.State == "running") {
    if (s.TotalBytes > 0) return sizeText(s.DownloadedBytes) + " of " + sizeText(s.TotalBytes);
    return s.DownloadedBytes > 0 ? sizeText(s.DownloadedBytes) : "";
  }
  return s.TotalBytes > 0 ? sizeText(s.TotalBytes) : "";
}

// The saved file for "done" (marked when it is gone), else the message.
std::string outcome(const downloadStatus& s) {
  if (s.State == "done" && !s.Files.empty()) {
    return s.Files.front() + (s.FilesExist ? "" : "  (no longer there)");
  }
  return s.Message;
}

nlohmann::json entryJson(const downloadEntry& e, time_t now) {
  const downloadStatus& s = e.status;
  return {{"id", e.id},
          {"state", s.State},
          {"progress", s.Progress},
          {"downloadedBytes", s.DownloadedBytes},
          {"totalBytes", s.TotalBytes},
          {"file", s.State == "done" && !s.Files.empty() ? s.Files.front() : ""},
          {"filesExist", s.FilesExist},
          {"message", s.Message},
          {"directory", s.Directory},
          {"changed", static_cast<int64_t>(e.changed)},
          {"secondsAgo", static_cast<int64_t>(std::max<time_t>(0, now - e.changed))},
          {"waiting", e.waiting}};
}

}  // namespace

std::string ageText(time_t then, time_t now) {
  const int64_t seconds = std::max<int64_t>(0, static_cast<int64_t>(now - then));
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " d";
}

std::string sizeText(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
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
    for (const auto& entry : *entries) list.push_back(entryJson(entry, now));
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
  for (const auto& e : *entries) {
    char row[512];
    std::snprintf(row, sizeof row, "%-8s  %-9s  %6s  %-21s  %-10s  ", e.id.substr(0, 8).c_str(),
                  stateText(e).c_str(), progressText(e).c_str(), sizeColumn(e.status).c_str(),
                  (ageText(e.changed, now) + " ago").c_str());
    std::string line = row + outcome(e.status);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::fprintf(out, "%s\n", line.c_str());
  }
  return 0;
}

}  // namespace vornelle
