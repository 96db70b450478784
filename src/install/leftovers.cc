#include "install/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/atomic_file.h"
#include "base/files.h"
#include "policy/names.h"
#include "state/state_store.h"
#include "updates/update_record.h"

namespace vornelle {
namespace {

// A streamed save writes a piece every moment; a ".partial" file untouched
// for as long as the host's stale-worker rule allows has no writer left.
constexpr time_t kPartialIdleSeconds = 600;
// Cookie and temporary files of a host process live no longer than its
// longest step (resolution's 25-second limit).
constexpr time_t kShortLivedSeconds = 60;

// Bytes below a path, links not followed.
int64_t treeSize(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_size;
  int64_t total = 0;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  Cleanup closeDir([dir] { ::closedir(dir); });
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") total += treeSize(joinPath(path, name));
  }
  return total;
}

struct FolderEntry {
  std::string name;
  struct stat st;
};

// The entries whose names begin with `prefix`, with their (link) status.
Result<std::vector<FolderEntry>> entriesStartingWith(const std::string& folder,
                                                     std::string_view prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return systemError("open", folder, errno);
  Cleanup closeDir([dir] { ::closedir(dir); });
  std::vector<FolderEntry> out;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    FolderEntry e{std::string(name), {}};
    if (::lstat(joinPath(folder, name).c_str(), &e.st) == 0) out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

// The download ID inside a worker's folder name ".vornelle-<id>-<hex>".
std::string workerFolderId(std::string_view name) {
  const size_t prefix = std::strlen(kTempPrefix), idLength = 32;
  if (name.size() <= prefix + idLength + 1 || name[prefix + idLength] != '-') return "";
  if (!isRandomHex(name.substr(prefix + idLength + 1))) return "";
  const std::string id(name.substr(prefix, idLength));
  return matches(Pattern::id, id) ? id : "";
}

// ".vornelle-<hex>.partial"
bool isPartialName(std::string_view name) {
  constexpr std::string_view kSuffix = ".partial";
  const size_t prefix = std::strlen(kTempPrefix);
  return name.size() > prefix + kSuffix.size() && name.ends_with(kSuffix) &&
         isRandomHex(name.substr(prefix, name.size() - prefix - kSuffix.size()));
}

void note(const std::string& path, LeftoverScan* scan) {
  scan->found.push_back({path, treeSize(path)});
}

bool folderGone(const std::string& folder) {
  struct stat st;
  return ::stat(folder.c_str(), &st) != 0 && errno == ENOENT;
}

void scanSaveFolder(const std::string& folder, const std::set<std::string>& stoppedIds, time_t now,
                    LeftoverScan* scan) {
  auto entries = entriesStartingWith(folder, kTempPrefix);
  if (!entries) {
    if (!folderGone(folder)) scan->unchecked.push_back(entries.error().text());
    return;
  }
  for (const auto& e : *entries) {
    const bool workerFolder =
        S_ISDIR(e.st.st_mode) && stoppedIds.count(workerFolderId(e.name)) != 0;
    const bool partialFile =
        S_ISREG(e.st.st_mode) && isPartialName(e.name) && now - e.st.st_mtime > kPartialIdleSeconds;
    if (workerFolder || partialFile) note(joinPath(folder, e.name), scan);
  }
}

// Cookie files and half-written temporary files of host processes and
// workers that were killed. A running worker keeps its cookie file until it
// ends; it made it after its download's directory file. It also keeps the
// room for its final record, ".vornelle-<id>-<hex>", from its start.
void scanStateFolder(const std::string& stateDir, const std::vector<DownloadEntry>& entries,
                     time_t now, LeftoverScan* scan) {
  std::optional<time_t> earliestRunning;
  std::set<std::string> runningIds;
  for (const auto& e : entries) {
    if (!isRunning(e)) continue;
    runningIds.insert(e.id);
    const time_t started = e.started.value_or(0);
    earliestRunning = std::min(earliestRunning.value_or(started), started);
  }
  for (std::string_view prefix : {std::string_view(kCookiePrefix), std::string_view(kTempPrefix)}) {
    auto found = entriesStartingWith(stateDir, prefix);
    if (!found) {
      if (!folderGone(stateDir)) scan->unchecked.push_back(found.error().text());
      return;
    }
    for (const auto& e : *found) {
      if (!S_ISREG(e.st.st_mode) || !isStateTemporaryName(e.name)) continue;
      // The room a worker holds names its download: it is left over once that
      // download no longer runs, however young it is.
      const std::string owner = workerFolderId(e.name);
      if (!owner.empty()) {
        if (runningIds.count(owner) == 0) note(joinPath(stateDir, e.name), scan);
        continue;
      }
      if (now - e.st.st_mtime <= kShortLivedSeconds) continue;
      const bool maybeInUse =
          prefix == kCookiePrefix && earliestRunning && e.st.st_mtime >= *earliestRunning;
      if (!maybeInUse) note(joinPath(stateDir, e.name), scan);
    }
  }
}

// The work folders of updates of yt-dlp killed outright: all of them while
// no update holds the lock (a later run removes them).
void scanUpdateWork(const std::string& stateDir, LeftoverScan* scan) {
  if (toolsUpdateRunning(stateDir)) return;
  auto found = entriesStartingWith(stateDir, kTempPrefix);
  if (!found) return;  // scanStateFolder says why
  for (const auto& e : *found) {
    if (S_ISDIR(e.st.st_mode) && isUpdateWorkName(e.name)) note(joinPath(stateDir, e.name), scan);
  }
}

}  // namespace

std::set<std::string> saveFolders(const std::vector<DownloadEntry>& entries) {
  std::set<std::string> folders;
  for (const auto& e : entries) {
    if (!e.status.Directory.empty() && e.status.Directory.front() == '/') {
      folders.insert(e.status.Directory);
    }
  }
  return folders;
}

bool isStateTemporaryName(const std::string& name) {
  for (std::string_view prefix : {std::string_view(kCookiePrefix), std::string_view(kTempPrefix)}) {
    if (name.starts_with(prefix) && isRandomHex(std::string_view(name).substr(prefix.size()))) {
      return true;
    }
  }
  return !workerFolderId(name).empty();
}

LeftoverScan findLeftovers(const std::string& stateDir, const std::vector<DownloadEntry>& entries,
                           time_t now) {
  std::set<std::string> stoppedIds;
  for (const auto& e : entries) {
    if (!isRunning(e)) stoppedIds.insert(e.id);
  }
  LeftoverScan scan;
  for (const auto& folder : saveFolders(entries)) scanSaveFolder(folder, stoppedIds, now, &scan);
  scanStateFolder(stateDir, entries, now, &scan);
  scanUpdateWork(stateDir, &scan);
  return scan;
}

}  // namespace vornelle
