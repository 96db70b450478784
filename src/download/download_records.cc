/*
 * Lists the downloads of a state folder, latest change first. One listing finds the status files;
 * each ID then gets its record from StatusReader, its times from file modification times and its
 * waiting mark from a single look at the queue's held tickets. No lock spans these steps, so an
 * entry can mix moments slightly apart.
 */
#include "download/download_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "download/download_queue.h"
#include "state/state_store.h"
#include "state/status_reader.h"

namespace vornelle {
namespace {

// The IDs of the status files in the folder, in no particular order.
Result<std::vector<std::string>> statusIds(int dirFd, const std::string& stateDir) {
  auto names = folderNamesAt(dirFd, stateDir);
  if (!names) return names.error();
  std::vector<std::string> ids;
  for (const std::string& name : *names) {
    auto file = parseStateName(name);
    if (file && file->file == DownloadFile::status) ids.push_back(std::move(file->id));
  }
  return ids;
}

// In whole seconds; any failure of fstatat, not just a missing file, gives nothing.
std::optional<time_t> changeTime(int dirFd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) return std::nullopt;
  return st.st_mtime;
}

}  // namespace

Result<std::vector<DownloadEntry>> readDownloads(const std::string& stateDir) {
  std::vector<DownloadEntry> entries;
  UniqueFd dir(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    // No state folder yet means no downloads, not an error.
    if (errno == ENOENT) return entries;
    return systemError("open", stateDir, errno);
  }
  auto ids = statusIds(dir.get(), stateDir);
  if (!ids) return ids.error();

  const StatusReader reader(stateDir);
  const std::set<std::string> waiting = waitingDownloads(stateDir);
  for (std::string& id : *ids) {
    // The time first: a worker that rewrites the file meanwhile only makes
    // the record newer than the time shown.
    auto changed = changeTime(dir.get(), downloadFileName(id, DownloadFile::status));
    if (!changed) continue;  // removed since the listing
    DownloadEntry entry;
    entry.status = reader.read(id);
    entry.changed = *changed;
    entry.started = changeTime(dir.get(), downloadFileName(id, DownloadFile::directory));
    // A held ticket alone is not enough: the record must still be running too.
    entry.waiting = entry.status.running() && waiting.count(id) != 0;
    // Moved last, because the lookups above still need id.
    entry.id = std::move(id);
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const DownloadEntry& a, const DownloadEntry& b) {
    // Changes within the same second are ordered by ID, which keeps the order stable between
    // calls.
    return a.changed != b.changed ? a.changed > b.changed : a.id < b.id;
  });
  return entries;
}

bool isRunning(const DownloadEntry& entry) { return entry.status.running(); }

}  // namespace vornelle
