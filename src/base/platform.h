// The few system calls that differ between macOS (the product) and Linux
// (where we build and test): the launch path, the flushes, the room held for
// a file, the rename that never replaces, the awake-time clock, the secure
// random source and the macOS release. It depends on nothing of ours but
// result.h; process management lives in processes.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace vornelle {

// The path under which the kernel was asked to execute this program, as the
// process received it: possibly relative, links not resolved. Empty if unknown.
std::string launchPath();

// Asks for a pipe's buffer to hold `bytes` (F_SETPIPE_SZ on Linux, where an
// unprivileged process may go up to /proc/sys/fs/pipe-max-size, 1 MiB by
// default). A pipe on macOS cannot be raised, and there this does nothing;
// so does a descriptor that is not a pipe, or a refusal: the buffer then
// stays as it was, which is only slower.
void raisePipeBuffer(int fd, size_t bytes);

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

// Renames `from` to `to` only if nothing is named `to`: renameat2 with
// RENAME_NOREPLACE on Linux, renamex_np with RENAME_EXCL on macOS. Returns 0
// or the errno value: EEXIST for a taken name; EINVAL, ENOTSUP or ENOSYS where
// the file system cannot rename without replacing.
int renameNoReplace(const std::string& from, const std::string& to);

// Time that passes only while the machine is awake, from an arbitrary start:
// a time limit counted with it does not run out while a Mac sleeps.
std::chrono::nanoseconds awakeTime();

// The running macOS release's major number (kern.osproductversion: 11, 12…);
// 0 on other systems or when it cannot be read.
int macOSMajorVersion();

}  // namespace vornelle
