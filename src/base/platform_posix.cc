// Linux and macOS share everything here except what the #ifs choose.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/platform.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/random.h>
#include <sys/sysctl.h>
#else
#include <dirent.h>
#include <sys/auxv.h>
#include <sys/random.h>
#endif

namespace vornelle {

std::string launchPath() {
#if defined(__APPLE__)
  // _NSGetExecutablePath reports the path given to exec, links unresolved.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
  return std::string(buffer.data());
#else
  // AT_EXECFN is the file name handed to execve, exactly as the caller wrote it.
  const char* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return name == nullptr ? "" : std::string(name);
#endif
}

bool strongFlushUnsupported(int err) { return err == ENOTSUP || err == EINVAL || err == ENOTTY; }

Status syncWithFallback(int fd, const std::string& path, int (*strongFlush)(int fd)) {
  if (strongFlush != nullptr) {
    int rc;
    do {
      rc = strongFlush(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return okStatus();
    if (!strongFlushUnsupported(errno)) return systemError("sync", path, errno);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return systemError("sync", path, errno);
  }
  return okStatus();
}

namespace {

#if defined(__APPLE__)
// fsync on macOS hands the data to the drive, whose cache may still lose it;
// F_FULLFSYNC also asks the drive to write it to the media, and
// F_BARRIERFSYNC issues a barrier so that later writes reach the media after
// it (<sys/fcntl.h>: "fsync + ask the drive to flush to the media",
// "fsync + issue barrier to drive"; fcntl(2)). Some file systems (network and
// FAT volumes) refuse them.
int fullFlush(int fd) { return ::fcntl(fd, F_FULLFSYNC); }
int barrierFlush(int fd) { return ::fcntl(fd, F_BARRIERFSYNC); }
#else
// Linux's fsync already flushes the drive's cache (fsync(2)).
constexpr int (*fullFlush)(int) = nullptr;
constexpr int (*barrierFlush)(int) = nullptr;
#endif

}  // namespace

Status fullSync(int fd, const std::string& path) { return syncWithFallback(fd, path, fullFlush); }

Status orderedSync(int fd, const std::string& path) {
  return syncWithFallback(fd, path, barrierFlush);
}

Status reserveRoom(int fd, int64_t bytes, const std::string& path, bool* reserved) {
  if (reserved != nullptr) *reserved = false;
  int rc;
#if defined(__APPLE__)
  // All of it or nothing, contiguous where the volume can, else in pieces.
  fstore_t store = {F_ALLOCATECONTIG | F_ALLOCATEALL, F_PEOFPOSMODE, 0, bytes, 0};
  do {
    rc = ::fcntl(fd, F_PREALLOCATE, &store);
    if (rc != 0 && errno != EINTR) {
      store.fst_flags = F_ALLOCATEALL;
      rc = ::fcntl(fd, F_PREALLOCATE, &store);
    }
  } while (rc != 0 && errno == EINTR);
#else
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  } while (rc != 0 && errno == EINTR);
#endif
  if (rc == 0) {
    if (reserved != nullptr) *reserved = true;
    return okStatus();
  }
  if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
    return okStatus();
  }
  return systemError("allocate", path, errno);
}

void raisePipeBuffer(int fd, size_t bytes) {
#if defined(F_SETPIPE_SZ)
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)fd;
  (void)bytes;
#endif
}

Status secureRandom(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    size_t step = size < 256 ? size : 256;
    if (::getentropy(out, step) != 0) return systemError("read", "random source", errno);
    out += step;
    size -= step;
  }
  return okStatus();
}

namespace {

Result<std::string> currentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return systemError("getwd", ".", errno);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Result<std::string> absoluteLaunchPath(const std::string& launch,
                                       const Result<std::string>& startupDirectory) {
  if (launch.empty()) return Error("cannot find executable path");
  if (launch.front() == '/') return launch;
  if (!startupDirectory) return startupDirectory.error();
  std::string rest = launch;
  if (rest.size() > 2 && rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  return *startupDirectory + "/" + rest;
}

Result<std::string> executablePath() {
  // Asked for on first use, not before main: only the installer, the worker's
  // start and the updater need it, never a status request. Nothing in the
  // program changes its working directory (children get theirs through
  // posix_spawn), so the answer is the start-up one.
  static const Result<std::string> startupDirectory = currentDirectory();
  return absoluteLaunchPath(launchPath(), startupDirectory);
}

int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  // renamex_np(2), declared in <stdio.h>: RENAME_EXCL fails with EEXIST when
  // the new name exists, and with ENOTSUP where the volume cannot do it.
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
#else
  // renameat2(2), declared in <stdio.h>: RENAME_NOREPLACE fails with EEXIST
  // when the new name exists, and with EINVAL where the file system cannot.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
#endif
  return errno;
}

std::chrono::nanoseconds awakeTime() {
#if defined(__APPLE__)
  // clock_gettime(3) and <time.h>: CLOCK_UPTIME_RAW "does not increment while
  // the system is asleep", unlike CLOCK_MONOTONIC (and so steady_clock).
  constexpr clockid_t kClock = CLOCK_UPTIME_RAW;
#else
  // clock_gettime(2) on Linux: CLOCK_MONOTONIC "does not count time that the
  // system is suspended" (CLOCK_BOOTTIME does).
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
  struct timespec now;
  ::clock_gettime(kClock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

int macOSMajorVersion() {
#if defined(__APPLE__)
  char version[32] = {};
  size_t size = sizeof version - 1;
  if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0) return 0;
  return std::atoi(version);
#else
  return 0;
#endif
}

}  // namespace vornelle
