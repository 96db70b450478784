// Linux and macOS share everything here except what the #ifs choose.
#include "platform.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/random.h>
#include <vector>
#else
#include <sys/auxv.h>
#include <sys/random.h>
#endif

#include "files.h"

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

Status fullSync(int fd, const std::string& path) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return okStatus();
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return systemError("sync", path, errno);
  }
  return okStatus();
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

const char* reencodeArguments() {
#if defined(__APPLE__)
  return "VideoConvertor+ffmpeg_o:-c:v h264_videotoolbox -allow_sw 1 -c:a aac";
#else
  return "VideoConvertor+ffmpeg_o:-c:v libx264 -c:a aac";
#endif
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

// Taken before main runs: later chdir calls must not change the answer.
const Result<std::string> kStartupDirectory = currentDirectory();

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

Result<std::string> executablePath() { return absoluteLaunchPath(launchPath(), kStartupDirectory); }

}  // namespace vornelle

namespace vornelle {

Status syncFolder(const std::string& folder) {
  auto fd = openFile(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  return fullSync(fd->get(), folder);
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

}  // namespace vornelle
