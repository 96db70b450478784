/*
 * Wraps POSIX file calls so that failures come back as values carrying the operation, the path and
 * the errno, and interrupted opens, reads, writes and locks are tried again. Path helpers work on
 * text alone and never touch the disk. Both folder listings and the tree removal share one name
 * reader that takes over the descriptor it is given, and the unique-name makers draw their names
 * from the random hex helper. Descriptors are opened close-on-exec, so programs started later do
 * not inherit them.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/platform.h"

namespace vornelle {

Error systemError(const std::string& operation, const std::string& path, int err) {
  Error error(operation + " " + path + ": " + std::strerror(err));
  error.errno_ = err;
  return error;
}

// Keeps the given sentence as the whole text, while the errno stays available to callers that
// branch on it.
Error sentenceError(std::string sentence, int err) {
  Error error(std::move(sentence));
  error.errno_ = err;
  return error;
}

// A used-up disk quota counts as a full disk.
bool Error::isNoSpace() const { return errno_ == ENOSPC || errno_ == EDQUOT; }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Gives up ownership before closing, so the descriptor cannot be closed a second time by this
// object. Returns 0 or an errno; with nothing held it returns 0.
int UniqueFd::close() {
  int fd = release();
  if (fd < 0) return 0;
  // After an interrupted close the descriptor is gone on Linux and macOS alike;
  // retrying could close a descriptor another thread just opened.
  return ::close(fd) == 0 ? 0 : errno;
}

// Keeps a stack of parts: "/a/./b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
// Symbolic links are not looked up, so "link/.." becomes "." wherever the link leads.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps its leading "..", since there is nothing to cancel it: "../../x"
      // stays as it is. Above the root there is nothing, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// A leading slash in `b` does not restart the path: "/a" and "/b" give "/a/b". A ".." in `b` can
// still climb out of `a`: "/a" and "../b" give "/b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

// Cuts at the last slash without cleaning first: "a/b" gives "a", "/a" gives "/", "a" gives ".",
// and "a/b/" gives "a/b".
std::string parentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Searches backwards and stops at a slash, so a dot in a folder's name does not count: "x.d/file"
// gives "". The dot is included and only the last one matters: "a.tar.gz" gives ".gz", ".profile"
// gives itself.
std::string extensionOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path, errno);
  return UniqueFd(fd);
}

namespace {

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

}  // namespace

Result<UniqueFd> openRegularFile(const std::string& path, int dirFd, struct stat* st) {
  int raw;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before the kind check
    // below could refuse it.
    raw = ::openat(dirFd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return systemError("open", path, errno);
  UniqueFd fd(raw);
  struct stat own;
  if (st == nullptr) st = &own;
  // Asks the open descriptor, not the path, so the answer describes the very file that will be
  // read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), st) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(st->st_mode)) {
    return Error("read " + path + ": it is " + fileKind(st->st_mode) + ", not a regular file");
  }
  // O_NONBLOCK stays: reads of a regular file never wait, and clearing it
  // would cost every state read two more system calls.
  return fd;
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  struct stat st;
  auto fd = openRegularFile(path, AT_FDCWD, &st);
  if (!fd) return fd.error();
  std::string data;
  // The size only saves reallocations. The limit is enforced while reading, since the file may
  // grow after the stat, and a file of stated size 0 is still read.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= limit) {
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  VN_TRY(readOpenFile(fd->get(), path, limit, ReadEnd::atEmptyRead, &data));
  return data;
}

// Appends to `data`, and the limit counts what it already held; exactly `limit` bytes pass.
// Stopping at a short read saves the final empty read: 100 bytes take one call instead of two,
// while exactly 65536 bytes still need a second.
Status readOpenFile(int fd, const std::string& path, size_t limit, ReadEnd end, std::string* data) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) return okStatus();
    if (data->size() + static_cast<size_t>(n) > limit) {
      return Error("read " + path + ": file too large");
    }
    data->append(buf, static_cast<size_t>(n));
    if (end == ReadEnd::atShortRead && static_cast<size_t>(n) < sizeof buf) return okStatus();
  }
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    // A write may take fewer bytes than offered; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return okStatus();
}

// Makes missing parents first: for "/a/b/c" it recurses up to "/a", then makes each folder on the
// way back. The umask filters `mode`, and a link to a folder counts as a folder because stat
// follows it.
Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return systemError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentPath(path);
  if (parent != path && parent != "." && parent != "/") {
    VN_TRY(makeDirs(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it a moment ago.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return okStatus();
    }
    return systemError("mkdir", path, err);
  }
  return okStatus();
}

namespace {

constexpr int kRemoveAttempts = 3;

// The names in the open folder `dfd` but "." and "..", as many as could be
// read; closes `dfd`. Returns readdir's errno, 0 when it read to the end.
int readNames(int dfd, std::vector<std::string>* names) {
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dfd);
    return err;
  }
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  // Saved before closedir, which may overwrite it.
  const int err = errno;
  ::closedir(dir);
  return err;
}

}  // namespace

// Sorted, because readdir promises no order; the variant below leaves the names as they come.
// Either fails as a whole when reading breaks off, rather than returning part of the list.
Result<std::vector<std::string>> folderNames(const std::string& path) {
  const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return systemError("open", path, errno);
  std::vector<std::string> names;
  if (const int err = readNames(dfd, &names); err != 0) return systemError("readdir", path, err);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> folderNamesAt(int dirFd, const std::string& path) {
  // A descriptor of its own: fdopendir takes it over, and reading moves it.
  const int dfd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return systemError("open", path, errno);
  std::vector<std::string> names;
  if (const int err = readNames(dfd, &names); err != 0) return systemError("readdir", path, err);
  return names;
}

// Returns 0 both at the end of input and on a stop, so a caller that must tell them apart checks
// `stopFd` itself. A negative `stopFd` skips the poll and leaves a plain retried read.
ssize_t readUnlessStopped(int fd, char* buffer, size_t size, int stopFd) {
  for (;;) {
    if (stopFd >= 0) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      // Checked first, so a stop wins even when data is waiting. Any event counts, a hang-up of
      // the other end included.
      if (fds[1].revents != 0) return 0;
    }
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Returns the errno itself, so a non-blocking request on a held lock comes back as EWOULDBLOCK,
// not as a retry.
int flockRetrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// lstat looks at the link itself, so a dangling symbolic link exists.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Tries unlink first, which removes files and links, then treats the path as a folder. Several
// passes are made because another process may add entries between the listing and the rmdir. A
// path already gone counts as success.
bool removeTree(const std::string& path) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    std::vector<std::string> names;
    // O_NOFOLLOW keeps the removal inside the tree if the path is a symbolic link by now.
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) (void)readNames(dfd, &names);
    // The listing is complete and closed before the descent, so deep trees do not hold a
    // descriptor per level. Results are ignored: whatever stays behind makes the rmdir below fail.
    for (const auto& name : names) removeTree(path + "/" + name);
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  }
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Accepts lower-case digits only, as hexEncode writes them; the length is left to the caller.
bool isRandomHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A plain char may be negative, and its shifted value would then index before the table.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Yields two digits a byte: 8 bytes make 16 characters.
Result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  VN_TRY(secureRandom(raw.data(), raw.size()));
  return hexEncode(raw);
}

namespace {
constexpr int kNameAttempts = 10000;
}

Result<TempFile> createUniqueFile(const std::string& folder, std::string_view prefix,
                                  std::string_view suffix, mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto random = randomHex(8);
    if (!random) return random.error();
    std::string path = joinPath(folder, std::string(prefix) + *random + std::string(suffix));
    // O_EXCL refuses any existing name, a symbolic link included, so nothing is overwritten or
    // followed. The file starts as 0600 and gets wider access only through the fchmod.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return systemError("open", path, errno);
    }
    TempFile file{UniqueFd(fd), path};
    // The creation mode is filtered by the umask; the stated mode must hold exactly.
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      return systemError("chmod", path, err);
    }
    return file;
  }
  return systemError("open", joinPath(folder, std::string(prefix) + "*"), EEXIST);
}

Result<std::string> createUniqueFolder(const std::string& folder, std::string_view prefix,
                                       mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto random = randomHex(8);
    if (!random) return random.error();
    std::string path = joinPath(folder, std::string(prefix) + *random);
    // Starts private to the owner, then chmod sets the stated mode, which the umask would
    // otherwise narrow.
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return systemError("mkdir", path, errno);
    }
    if (::chmod(path.c_str(), mode) != 0) {
      int err = errno;
      ::rmdir(path.c_str());
      return systemError("chmod", path, err);
    }
    return path;
  }
  return systemError("mkdir", joinPath(folder, std::string(prefix) + "*"), EEXIST);
}

// These errors mean the volume cannot flush a folder, not that a flush went wrong.
bool folderFlushUnsupported(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL || err == ENOTTY;
}

Status syncFolder(const std::string& folder) {
  auto fd = openFile(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  Status flushed = fullSync(fd->get(), folder);
  // The volume keeps its entries as it always does: nothing more can be asked.
  if (!flushed && folderFlushUnsupported(flushed.error().systemErrno())) return okStatus();
  return flushed;
}

}  // namespace vornelle
