#include "updates/ytdlp_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/platform.h"
#include "state/state_store.h"

namespace vornelle {
namespace {

constexpr std::string_view kBuildPrefix = "yt-dlp-";
// The second names a switch makes in bin/ before it renames them into place.
constexpr std::string_view kSpareLink = "-link";
constexpr std::string_view kSparePrevious = "-previous";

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
  const std::string folder = buildOf(path);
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

Status keepAsPrevious(const std::string& stateDir) {
  auto spare = secondName(ytdlpPath(stateDir));
  if (!spare) return spare.error();
  Cleanup removeSpare([&] { ::unlink(spare->c_str()); });
  const std::string previous = previousYtDlpPath(stateDir);
  if (::rename(spare->c_str(), previous.c_str()) != 0) {
    return systemError("rename", previous, errno);
  }
  return okStatus();
}

Status installDirectoryBuild(const std::string& stateDir, const std::string& unpacked,
                             const std::string& version) {
  const std::string bin = toolFolder(stateDir);
  VN_TRY(makeDirs(bin, 0700));
  auto suffix = randomHex(4);
  if (!suffix) return suffix.error();
  const std::string name = std::string(kBuildPrefix) + version + "-" + *suffix;
  const std::string placed = joinPath(bin, name);
  if (!isBuildName(name)) return Error("Not a yt-dlp version: " + version);
  if (::rename(unpacked.c_str(), placed.c_str()) != 0) {
    return systemError("rename", placed, errno);
  }
  Cleanup removeUnplaced([&] { removeTree(placed); });
  // The folder's name must be on the disk before a link names it.
  VN_TRY(syncFolder(bin));
  const std::string current = ytdlpPath(stateDir);
  if (pathExists(current)) VN_TRY(keepAsPrevious(stateDir));
  const std::string link = joinPath(bin, kTempPrefix + *suffix + std::string(kSpareLink));
  const std::string target = name + "/" + std::string(directoryBuildProgram());
  if (::symlink(target.c_str(), link.c_str()) != 0) return systemError("symlink", link, errno);
  Cleanup removeLink([&] { ::unlink(link.c_str()); });
  if (::rename(link.c_str(), current.c_str()) != 0) return systemError("rename", current, errno);
  removeLink.dismiss();
  removeUnplaced.dismiss();
  // The switch happened and nothing here undoes it: a failing flush of the
  // folder must not count as a failed install.
  (void)syncFolder(bin);
  removeUnusedBuilds(stateDir);
  return okStatus();
}

Status swapWithPrevious(const std::string& stateDir) {
  const std::string current = ytdlpPath(stateDir);
  const std::string previous = previousYtDlpPath(stateDir);
  if (!pathExists(previous)) return Error("There is no earlier yt-dlp to go back to.");
  // The current one gets a spare name first, so bin/yt-dlp always names a
  // whole program.
  std::string spare;
  if (pathExists(current)) {
    auto made = secondName(current);
    if (!made) return made.error();
    spare = *made;
  }
  Cleanup removeSpare([&] {
    if (!spare.empty()) ::unlink(spare.c_str());
  });
  if (::rename(previous.c_str(), current.c_str()) != 0) {
    return systemError("rename", current, errno);
  }
  if (!spare.empty() && ::rename(spare.c_str(), previous.c_str()) != 0) {
    return systemError("rename", previous, errno);
  }
  return syncFolder(toolFolder(stateDir));
}

void removeUnusedBuilds(const std::string& stateDir) {
  const std::string bin = toolFolder(stateDir);
  const std::string current = buildOf(ytdlpPath(stateDir));
  const std::string previous = buildOf(previousYtDlpPath(stateDir));
  auto names = folderNames(bin);
  if (!names) return;
  for (const auto& name : *names) {
    const bool unusedBuild = isBuildName(name) && name != current && name != previous;
    if (unusedBuild || isSpareName(name)) removeTree(joinPath(bin, name));
  }
}

}  // namespace vornelle
