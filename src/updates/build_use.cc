#include "updates/build_use.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace vornelle {
namespace {

// A clean-up holds a build only while it removes it: a run that meets its
// lock taken looks again at what bin/yt-dlp names, a few times.
constexpr int kHoldAttempts = 20;
constexpr auto kHoldRetryPause = std::chrono::milliseconds(50);

std::string buildLinkText(const std::string& path) {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  return n <= 0 ? "" : std::string(buffer.data(), static_cast<size_t>(n));
}

// The lock file in a build folder: never followed, never waited on, only a
// regular file.
UniqueFd openBuildLock(const std::string& folder, int create) {
  const std::string path = joinPath(folder, kBuildLockName);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | create, 0600));
  struct stat st;
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return UniqueFd();
  return fd;
}

bool lockStillLinked(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

BuildInUse useBuild(const std::string& program) {
  std::string missing;  // a build found gone once
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    const std::string target = buildLinkText(program);
    const size_t slash = target.find('/');
    // Only a relative link into a folder beside it names a build.
    if (target.empty() || target.front() == '/' || slash == std::string::npos ||
        target.find("..") != std::string::npos) {
      return {program, UniqueFd()};
    }
    const std::string folder = joinPath(parentPath(program), target.substr(0, slash));
    const std::string own = joinPath(parentPath(program), target);
    UniqueFd lock = openBuildLock(folder, O_CREAT);
    if (!lock.valid()) {
      // Removed between the look and the open, by a switch away from it:
      // the link names another now. Named still, it is simply not there.
      if (errno == ENOENT && target != missing) {
        missing = target;
        continue;
      }
      return {program, UniqueFd()};
    }
    const int err = flockRetrying(lock.get(), LOCK_SH | LOCK_NB);
    if (err != 0 && err != EWOULDBLOCK) return {program, UniqueFd()};
    // Taken, still in its folder, and the program still there: ours.
    if (err == 0 && lockStillLinked(lock.get()) && ::access(own.c_str(), X_OK) == 0) {
      return {own, std::move(lock)};
    }
    std::this_thread::sleep_for(kHoldRetryPause);
  }
  return {program, UniqueFd()};
}

bool removeBuildUnlessInUse(const std::string& folder) {
  UniqueFd lock = openBuildLock(folder, 0);
  if (lock.valid() && flockRetrying(lock.get(), LOCK_EX | LOCK_NB) == EWOULDBLOCK) return false;
  // Held through the removal: a run that opened the lock meanwhile sees it
  // unlinked once it gets it, and looks again.
  return removeTree(folder);
}

}  // namespace vornelle
