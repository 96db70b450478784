// File-system building blocks shared by every unit: owned descriptors,
// clean-up guards, whole-file reads, full writes, lexical paths, folders and
// uniquely named temporary files. Every descriptor is opened close-on-exec.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vornelle {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports the close's own failure (errno value, 0 on success).
  int close();

 private:
  int fd_ = -1;
};

// Runs an action when it goes out of scope unless dismissed. Guards declared
// one after another run in reverse order, as clean-ups must.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> action) : action_(std::move(action)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (action_) action_();
  }
  void dismiss() { action_ = nullptr; }

 private:
  std::function<void()> action_;
};

// Lexical path handling (no file-system access).
// joinPath: one "/" between the parts, the result cleaned with cleanPath.
std::string joinPath(std::string_view a, std::string_view b);
// cleanPath: repeated "/" collapsed, "." removed, ".." resolves the element
// before it (dropped at the root), no trailing "/" but for the root itself;
// an empty path becomes ".".
std::string cleanPath(std::string_view path);
// The path without its last element ("/a/b" -> "/a", "/a" -> "/", "a" -> ".").
std::string parentPath(std::string_view path);
// The last element ("/a/b" -> "b").
std::string baseName(std::string_view path);
// The last element's text from its last "." on, dot included; "" without a dot.
std::string extensionOf(std::string_view path);

// Opens an existing file to read it, relative to `dirFd` (AT_FDCWD: the
// working folder). Nothing planted under the name can make this wait: the
// open does not block (a FIFO, a device), and anything but a regular file is
// refused with an error that says what it is. The descriptor keeps
// O_NONBLOCK (a regular file's reads never wait). `st`, when given, receives
// the file's fstat as taken at the open.
Result<UniqueFd> openRegularFile(const std::string& path, int dirFd, struct stat* st = nullptr);
// Reads a whole regular file (opened as openRegularFile does); at most
// `limit` bytes are accepted (a longer file fails).
Result<std::string> readFile(const std::string& path, size_t limit = SIZE_MAX);
// Appends what is left of an open file to `data`, with readFile's limit and
// failures. A file that is only ever replaced by rename, never written in
// place, cannot grow while open: for it a read shorter than asked is the end,
// and the final empty read can be skipped.
enum class ReadEnd { atEmptyRead, atShortRead };
Status readOpenFile(int fd, const std::string& path, size_t limit, ReadEnd end, std::string* data);
// Writes all bytes, repeating short and interrupted writes.
Status writeAll(int fd, std::string_view bytes, const std::string& path);
// Opens with O_CLOEXEC; the failure carries the platform's text.
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Creates the folder and any missing parents with `mode`; existing folders are fine.
Status makeDirs(const std::string& path, mode_t mode);
// The names in a folder but "." and "..", in byte order; a link to a folder
// is followed. Fails when the folder cannot be opened or read to its end.
Result<std::vector<std::string>> folderNames(const std::string& path);
// The same for the folder open as `dirFd` (which stays open and unmoved), in
// no particular order; `path` names it in errors.
Result<std::vector<std::string>> folderNamesAt(int dirFd, const std::string& path);

// read(2) that also ends, returning 0 as at the end of the file, once
// `stopFd` is readable (-1: never); interrupted calls are repeated. For a
// reader thread that must not outlive its owner: a pipe another process
// keeps open never ends by itself.
ssize_t readUnlessStopped(int fd, char* buffer, size_t size, int stopFd);

// flock(2), repeated when a signal interrupts it: 0, or the errno value
// (EWOULDBLOCK for a lock held elsewhere under LOCK_NB).
int flockRetrying(int fd, int operation);
// Something of any kind is at path; a link counts as itself, not as what it
// points to.
bool pathExists(const std::string& path);
// Removes a file or a folder with everything in it, never following links.
// A removal, an opening or a listing that fails is tried again (a failed
// listing still removes the names it got); returns whether the path is gone.
bool removeTree(const std::string& path);

// Bytes as lower-case hex, 2 digits a byte.
std::string hexEncode(std::string_view bytes);
// Random bytes from the system's secure source, as hexEncode writes them.
Result<std::string> randomHex(size_t bytes);
// Non-empty lower-case hex, as randomHex makes it (the random part of our names).
bool isRandomHex(std::string_view text);

// Creates a new file named <folder>/<prefix><random><suffix> by exclusive
// creation with exactly `mode`, drawing another name if one exists.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> createUniqueFile(const std::string& folder, std::string_view prefix,
                                  std::string_view suffix, mode_t mode);
// Creates <folder>/<prefix><random> as a new folder with exactly `mode`.
Result<std::string> createUniqueFolder(const std::string& folder, std::string_view prefix,
                                       mode_t mode);

// Flushes a folder's entries (names just created or renamed in it) with the
// full flush of fullSync (platform.h). A volume that cannot flush folders
// answers with one of folderFlushUnsupported's errors: network shares
// (SMB/CIFS: EINVAL on Linux, ENOTSUP on macOS), FAT and exFAT on macOS
// (ENOTTY), some FUSE volumes (ENOTSUP); that flush counts as done. Every
// other error (EIO, ENOSPC…) fails. Never used for a file's data.
Status syncFolder(const std::string& folder);
bool folderFlushUnsupported(int err);

}  // namespace vornelle
