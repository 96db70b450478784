#include "updates/ytdlp_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/platform.h"
#include "state/state_store.h"
#include "updates/build_use.h"

namespace vornelle {
namespace {

constexpr std::string_view kBuildPrefix = "yt-dlp-";
// The second names a switch makes in bin/ before it renames them into place.
constexpr std::string_view kSpareLink = "-link";
constexpr std::string_view kSparePrevious = "-previous";
constexpr size_t kSumLimit = 256;

// "yt-dlp-<version>-<hex>": digits and dots, a dash, our random hex.
bool isBuildName(std::string_view name) {
  if (!name.starts_with(kBuildPrefix)) return false;
  name.remove_prefix(kBuildPrefix.size());
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  const std::string_view version = name.substr(0, dash);
  return version.find_first_not_of("0123456789.") == std::string_view::npos &&
         isRandomHex(name.substr(dash + 1));
}

// ".vornelle-<hex>-link" or ".vornelle-<hex>-previous": left only by a
// switch that was killed.
bool isSpareName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(std::string_view(kTempPrefix).size());
  for (std::string_view end : {kSpareLink, kSparePrevious}) {
    if (name.ends_with(end)) return isRandomHex(name.substr(0, name.size() - end.size()));
  }
  return false;
}

std::string readLink(const std::string& path) {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  return n <= 0 ? "" : std::string(buffer.data(), static_cast<size_t>(n));
}

// The build folder a name in bin/ points at, "" when it is no link to one.
std::string buildOf(const std::string& path) {
  const std::string target = readLink(path);
  const size_t slash = target.find('/');
  if (slash == std::string::npos) return "";
  const std::string folder = target.substr(0, slash);
  if (!isBuildName(folder) || target.substr(slash + 1) != directoryBuildProgram()) return "";
  return folder;
}

}  // namespace

std::string buildVersion(const std::string& path) {
  std::string folder = buildOf(path);
  // The build's own program, as a run holding its build starts it.
  const std::string parent = parentPath(path);
  const std::string own = parent.substr(parent.rfind('/') + 1);
  if (folder.empty() && isBuildName(own) &&
      path.substr(parent.size() + 1) == directoryBuildProgram()) {
    folder = own;
  }
  if (folder.empty()) return "";
  const std::string_view name = std::string_view(folder).substr(kBuildPrefix.size());
  return std::string(name.substr(0, name.rfind('-')));
}

namespace {

// A new second name in bin/ for `entry`: a link with the same text, or a
// hard link to the file (a copy where the volume has none). The caller
// renames it where it belongs and removes it on failure.
Result<std::string> secondName(const std::string& entry) {
  struct stat st;
  if (::lstat(entry.c_str(), &st) != 0) return systemError("lstat", entry, errno);
  auto suffix = randomHex(8);
  if (!suffix) return suffix.error();
  const std::string spare =
      joinPath(parentPath(entry), kTempPrefix + *suffix + std::string(kSparePrevious));
  if (S_ISLNK(st.st_mode)) {
    const std::string target = readLink(entry);
    if (target.empty() || ::symlink(target.c_str(), spare.c_str()) != 0) {
      return systemError("symlink", spare, errno);
    }
    return spare;
  }
  if (::link(entry.c_str(), spare.c_str()) == 0) return spare;
  auto bytes = readFile(entry);
  if (!bytes) return bytes.error();
  VN_TRY(writeFile(spare, *bytes, 0700, Flush::beforeRename));
  return spare;
}

}  // namespace

std::string_view directoryBuildProgram() {
#if defined(__APPLE__)
  return "yt-dlp_macos";
#else
  return "yt-dlp_linux";
#endif
}

std::string directoryBuildAsset() { return std::string(directoryBuildProgram()) + ".zip"; }

std::string ytdlpPath(const std::string& stateDir) {
  return joinPath(toolFolder(stateDir), kYtDlpName);
}

std::string previousYtDlpPath(const std::string& stateDir) {
  return joinPath(toolFolder(stateDir), kYtDlpPreviousName);
}

Status checkDirectoryBuild(const std::string& folder) {
  const std::string program = joinPath(folder, directoryBuildProgram());
  struct stat st;
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Error("The directory build holds no program " + std::string(directoryBuildProgram()) +
                 " at its top.");
  }
  const std::string contents = joinPath(folder, kContentsFolder);
  if (::lstat(contents.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("The directory build holds no " + std::string(kContentsFolder) + " folder.");
  }
  return okStatus();
}

YtdlpBuild buildAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return YtdlpBuild::none;
  if (S_ISREG(st.st_mode)) return YtdlpBuild::singleFile;
  return buildOf(path).empty() ? YtdlpBuild::none : YtdlpBuild::directory;
}

std::string_view buildName(YtdlpBuild build) {
  switch (build) {
    case YtdlpBuild::directory:
      return "directory build";
    case YtdlpBuild::singleFile:
      return "single file";
    case YtdlpBuild::none:
      break;
  }
  return "none";
}

// A spare name removed again unless it was renamed into place.
struct Spare {
  std::string path;
  ~Spare() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  void placed() { path.clear(); }
};

Status installDirectoryBuild(const std::string& stateDir, const std::string& unpacked,
                             const std::string& version) {
  const std::string bin = toolFolder(stateDir);
  VN_TRY(makeDirs(bin, 0700));
  auto suffix = randomHex(4);
  if (!suffix) return suffix.error();
  const std::string name = std::string(kBuildPrefix) + version + "-" + *suffix;
  const std::string placed = joinPath(bin, name);
  if (!isBuildName(name)) return Error("Not a yt-dlp version: " + version);
  // Made now, so that no run of it ever has to create it.
  if (UniqueFd lock(::open(joinPath(unpacked, kBuildLockName).c_str(),
                           O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
      !lock.valid()) {
    return systemError("open", joinPath(unpacked, kBuildLockName), errno);
  }
  if (::rename(unpacked.c_str(), placed.c_str()) != 0) {
    return systemError("rename", placed, errno);
  }
  Cleanup removeUnplaced([&] { removeTree(placed); });
  // The folder's name must be on the disk before a link names it.
  VN_TRY(syncFolder(bin));
  // Every new name is made before anything in place changes: the new link,
  // a second name of the current program (the next .previous) and one of
  // the present .previous (to put back if the switch fails).
  Spare link{joinPath(bin, kTempPrefix + *suffix + std::string(kSpareLink))};
  const std::string target = name + "/" + std::string(directoryBuildProgram());
  if (::symlink(target.c_str(), link.path.c_str()) != 0) {
    const Error failed = systemError("symlink", link.path, errno);
    link.placed();
    return failed;
  }
  const std::string current = ytdlpPath(stateDir);
  const std::string previous = previousYtDlpPath(stateDir);
  Spare nextPrevious, oldPrevious;
  if (pathExists(current)) {
    auto made = secondName(current);
    if (!made) return made.error();
    nextPrevious.path = *made;
    if (pathExists(previous)) {
      auto kept = secondName(previous);
      if (!kept) return kept.error();
      oldPrevious.path = *kept;
    }
    if (::rename(nextPrevious.path.c_str(), previous.c_str()) != 0) {
      return systemError("rename", previous, errno);
    }
    nextPrevious.placed();
  }
  if (::rename(link.path.c_str(), current.c_str()) != 0) {
    const Error failed = systemError("rename", current, errno);
    // .previous names the one before again (or nothing, as before).
    if (!oldPrevious.path.empty()) {
      if (::rename(oldPrevious.path.c_str(), previous.c_str()) == 0) oldPrevious.placed();
    } else {
      ::unlink(previous.c_str());
    }
    return failed;
  }
  link.placed();
  removeUnplaced.dismiss();
  // The switch happened and nothing here undoes it: a failing flush of the
  // folder must not count as a failed install.
  (void)syncFolder(bin);
  removeUnusedBuilds(stateDir);
  return okStatus();
}

Status rollbackTarget(const std::string& stateDir) {
  const std::string current = ytdlpPath(stateDir);
  const std::string previous = previousYtDlpPath(stateDir);
  if (!pathExists(previous)) return Error("There is no earlier yt-dlp to go back to.");
  struct stat was, now;
  if (::stat(previous.c_str(), &was) != 0 || !S_ISREG(was.st_mode) || (was.st_mode & 0111) == 0) {
    return Error(
        "bin/yt-dlp.previous names no yt-dlp that is still there; there is no earlier yt-dlp "
        "to go back to.");
  }
  if (::stat(current.c_str(), &now) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino) {
    return Error(
        "bin/yt-dlp.previous is the yt-dlp already in place; there is no earlier yt-dlp to go "
        "back to.");
  }
  return okStatus();
}

Status swapWithPrevious(const std::string& stateDir) {
  VN_TRY(rollbackTarget(stateDir));
  const std::string current = ytdlpPath(stateDir);
  const std::string previous = previousYtDlpPath(stateDir);
  // Both spare names first, so that bin/yt-dlp always names a whole
  // program and a failure at any step leaves both names as they were.
  Spare back, replaced;
  auto made = secondName(previous);
  if (!made) return made.error();
  back.path = *made;
  if (pathExists(current)) {
    auto kept = secondName(current);
    if (!kept) return kept.error();
    replaced.path = *kept;
  }
  if (::rename(back.path.c_str(), current.c_str()) != 0) {
    return systemError("rename", current, errno);
  }
  back.placed();
  if (!replaced.path.empty() && ::rename(replaced.path.c_str(), previous.c_str()) != 0) {
    const Error failed = systemError("rename", previous, errno);
    // Undone: the replaced one is current again, .previous as it was.
    if (::rename(replaced.path.c_str(), current.c_str()) == 0) replaced.placed();
    return failed;
  }
  replaced.placed();
  return syncFolder(toolFolder(stateDir));
}

Status keepReleaseSum(const std::string& unpacked, const std::string& sha256) {
  return writeFile(joinPath(unpacked, kReleaseSumName), sha256 + "\n", 0600, Flush::beforeRename);
}

Status keepInstalledReleaseSum(const std::string& stateDir, const std::string& sha256) {
  const std::string build = buildOf(ytdlpPath(stateDir));
  if (build.empty() || sha256.empty()) return okStatus();
  return keepReleaseSum(joinPath(toolFolder(stateDir), build), sha256);
}

std::string installedReleaseSum(const std::string& stateDir) {
  const std::string build = buildOf(ytdlpPath(stateDir));
  if (build.empty()) return "";
  auto text = readFile(joinPath(joinPath(toolFolder(stateDir), build), kReleaseSumName), kSumLimit);
  if (!text || text->size() != 65 || text->back() != '\n') return "";
  return text->substr(0, 64);
}

void removeUnusedBuilds(const std::string& stateDir) {
  const std::string bin = toolFolder(stateDir);
  const std::string current = buildOf(ytdlpPath(stateDir));
  const std::string previous = buildOf(previousYtDlpPath(stateDir));
  auto names = folderNames(bin);
  if (!names) return;
  for (const auto& name : *names) {
    if (isBuildName(name) && name != current && name != previous) {
      // One a run still uses stays until a later clean-up.
      (void)removeBuildUnlessInUse(joinPath(bin, name));
    } else if (isSpareName(name)) {
      removeTree(joinPath(bin, name));
    }
  }
}

}  // namespace vornelle
