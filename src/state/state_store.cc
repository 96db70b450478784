/*
 * Maps a download ID to the paths of its files in the state folder, recognises such file names
 * again, and takes the per-ID save lock. Building and parsing share one suffix table, so the two
 * directions agree. The path functions only put names together; lockSave is what opens a file
 * here.
 */
#include "state/state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "policy/names.h"

namespace vornelle {

namespace {
struct FileSuffix {
  DownloadFile file;
  std::string_view suffix;
};
// No suffix is the ending of another, so parseStateName finds the same entry in whatever order
// they stand. A DownloadFile without an entry would get the bare ID as its name.
constexpr FileSuffix kSuffixes[] = {{DownloadFile::status, ".status"},
                                    {DownloadFile::directory, ".directory"},
                                    {DownloadFile::cancel, ".cancel"},
                                    {DownloadFile::lock, ".lock"},
                                    {DownloadFile::log, ".log"}};

}  // namespace

std::string downloadFileName(const std::string& id, DownloadFile file) {
  for (const auto& s : kSuffixes) {
    if (s.file == file) return id + std::string(s.suffix);
  }
  return id;
}

std::optional<DownloadFileRef> parseStateName(std::string_view name) {
  for (const auto& s : kSuffixes) {
    if (!name.ends_with(s.suffix)) continue;
    const std::string_view id = name.substr(0, name.size() - s.suffix.size());
    if (!matches(Pattern::id, id)) return std::nullopt;
    return DownloadFileRef{std::string(id), s.file};
  }
  return std::nullopt;
}

std::string stateDirFor(const std::string& home) {
  return joinPath(home, "Library/Application Support/Vornelle");
}
std::string statusPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, downloadFileName(id, DownloadFile::status));
}
std::string directoryPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, downloadFileName(id, DownloadFile::directory));
}
std::string cancelPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, downloadFileName(id, DownloadFile::cancel));
}
std::string lockPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, downloadFileName(id, DownloadFile::lock));
}
std::string logPath(const std::string& stateDir, const std::string& id) {
  return joinPath(stateDir, downloadFileName(id, DownloadFile::log));
}
std::string toolFolder(const std::string& stateDir) { return joinPath(stateDir, "bin"); }

Result<UniqueFd> lockSave(const std::string& path) {
  auto fd = openFile(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return fd.error();
  // LOCK_NB makes a lock held elsewhere an immediate error instead of a wait. The file's mere
  // existence means nothing, so one left by an earlier save can be locked again.
  if (const int err = flockRetrying(fd->get(), LOCK_EX | LOCK_NB); err != 0) {
    return systemError("flock", path, err);
  }
  return std::move(fd).value();
}

}  // namespace vornelle
