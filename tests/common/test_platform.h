// The few calls where the tests' needs differ between Linux and macOS.
// Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "download/tools.h"
#include "test_files.h"

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace vornelle::testing {

// The package manager's folder that the tool lookup always searches and that
// holds `tool` (Homebrew's on a Mac): there the tool can never be missing.
// Empty when none does.
inline std::string systemFolderHolding(const std::string& tool) {
  for (std::string_view folder : kSystemToolFolders) {
    const std::string path = std::string(folder) + "/" + tool;
    if (::access(path.c_str(), X_OK) == 0) return std::string(folder);
  }
  return "";
}

// pipe2(fds, O_CLOEXEC); macOS has no pipe2, and no other thread of a test
// starts a program between the two calls.
inline int openPipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

inline timespec modifiedTime(const struct stat& info) {
#ifdef __APPLE__
  return info.st_mtimespec;
#else
  return info.st_mtim;
#endif
}

// Whether `pid` has ended but was not yet waited for.
inline bool isZombie(pid_t pid) {
#ifdef __APPLE__
  kinfo_proc info{};
  size_t size = sizeof info;
  int query[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) return false;
  return info.kp_proc.p_stat == SZOMB;
#else
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
#endif
}

// Shell functions for fakes that report how they were started: the target
// of descriptor N ("/dev/null", or where it points) and the shell's process
// group, from /proc where there is one and from /dev/fd and ps on macOS.
inline constexpr const char* kShellStartProbes =
    R"(fd_target() { if [ -d /proc/$$/fd ]; then readlink /proc/$$/fd/$1; elif [ /dev/fd/$1 -ef /dev/null ]; then echo /dev/null; else echo "descriptor $1"; fi; }
process_group() { if [ -r /proc/$$/stat ]; then awk '{print $5}' /proc/$$/stat; else ps -o pgid= -p $$ | tr -d ' '; fi; }
)";

}  // namespace vornelle::testing
