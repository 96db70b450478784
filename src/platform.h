// The few things that differ between macOS (the product) and Linux (where we
// build and test): the launch path, the flushes, the rename that never
// replaces, the awake-time clock, the secure random source, the list of
// running processes, the video encoder yt-dlp asks ffmpeg for and the
// assertion that keeps a Mac awake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "result.h"
#include "subprocess.h"

namespace vornelle {

// The path under which the kernel was asked to execute this program, as the
// process received it: possibly relative, links not resolved. Empty if unknown.
std::string launchPath();

// Flushes a file to stable storage: F_FULLFSYNC on macOS, fsync elsewhere.
Status fullSync(int fd, const std::string& path);

// Makes a file's data reach storage before anything written after it, such
// as the rename that gives it its name: F_BARRIERFSYNC on macOS, fsync
// elsewhere. Cheaper than fullSync where the platform tells them apart.
Status orderedSync(int fd, const std::string& path);

// The flush behind fullSync and orderedSync, with the platform's stronger
// flush as `strongFlush` (a fcntl command on macOS). When it fails because
// the file system does not support it (ENOTSUP, EINVAL, ENOTTY), a plain
// fsync stands in; any other failure, an I/O error or a full disk, is
// returned as it is. Interrupted calls are repeated.
Status syncWithFallback(int fd, const std::string& path, int (*strongFlush)(int fd));
bool strongFlushUnsupported(int err);

// Allocates room for `bytes` bytes from the start of an open file without
// changing its size, so that writing that much later needs no new space:
// F_PREALLOCATE on macOS, fallocate with FALLOC_FL_KEEP_SIZE on Linux. A file
// system that cannot preallocate is no failure: the file then has no room
// held, which `reserved` (when given) reports as false.
Status reserveRoom(int fd, int64_t bytes, const std::string& path, bool* reserved = nullptr);

// Fills the buffer from the system's secure random source.
Status secureRandom(void* buffer, size_t size);

// The ffmpeg output arguments for the MP4 re-encode: the hardware encoder on
// macOS, its software equivalent elsewhere.
const char* reencodeArguments();

}  // namespace vornelle

namespace vornelle {

// The absolute path of the running program: the launch path, made absolute
// against the working directory the process started in, links not resolved.
// Fails with "cannot find executable path" when the launch path is unknown.
Result<std::string> executablePath();

// The rule behind executablePath, for a given launch path and start-up
// working directory (an Error when that directory could not be determined).
Result<std::string> absoluteLaunchPath(const std::string& launch,
                                       const Result<std::string>& startupDirectory);

// Flushes a folder's entries (names just created or renamed in it) with the
// full flush of fullSync.
Status syncFolder(const std::string& folder);

// Renames `from` to `to` only if nothing is named `to`: renameat2 with
// RENAME_NOREPLACE on Linux, renamex_np with RENAME_EXCL on macOS. Returns 0
// or the errno value: EEXIST for a taken name; EINVAL, ENOTSUP or ENOSYS where
// the file system cannot rename without replacing.
int renameNoReplace(const std::string& from, const std::string& to);

// Time that passes only while the machine is awake, from an arbitrary start:
// a time limit counted with it does not run out while a Mac sleeps.
std::chrono::nanoseconds awakeTime();

// A running process: its ID, its parent's, its process group and its
// arguments (the program as it was started first).
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::vector<std::string> args;
};
// The processes of this user whose arguments can be read: /proc on Linux,
// sysctl's KERN_PROC and KERN_PROCARGS2 on macOS. Processes that end while
// the list is made, and zombies, are left out.
std::vector<ProcessInfo> userProcesses();

// Keeps the Mac from idle sleep (the display may still sleep) for as long as
// process `holder` lives: the build's caffeinate program (/usr/bin/caffeinate,
// set with VORNELLE_CAFFEINATE_PROGRAM) run as "-i -w <holder>" in a group of
// its own. It ends by itself when the holder ends, however the holder dies;
// the returned child may be ended earlier. Where the program cannot start
// (Linux has none), nothing holds the machine awake and that is no failure.
Result<ChildProcess> preventIdleSleep(pid_t holder);

// The running macOS release's major number (kern.osproductversion: 11, 12…);
// 0 on other systems or when it cannot be read.
int macOSMajorVersion();

}  // namespace vornelle
