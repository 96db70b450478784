#include "saves/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/platform.h"
#include "base/termination.h"

namespace vornelle {
namespace {

constexpr char kOpenFailed[] = "Could not open the completed video.";
constexpr char kCreateFailed[] = "Could not write the video to the selected folder.";
constexpr char kCopyFailed[] = "Could not save the complete video.";

// Large enough that a multi-gigabyte copy makes few system calls, small
// enough that the video is never held in memory.
constexpr size_t kCopyBlock = size_t{1} << 20;

bool nameTaken(int err) { return err == EEXIST || err == ENOTEMPTY; }
// What a file system answers when it cannot rename without replacing.
bool noExclusiveRename(int err) {
  return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

bool stopped(const PlacementOptions& options) {
  return options.stop != nullptr && options.stop->load();
}

// Hands out the target first, then "stem (2).ext", "stem (3).ext"… A number
// is used once per call, so a name freed meanwhile is never tried again.
class Candidates {
 public:
  explicit Candidates(const std::string& target)
      : extension_(extensionOf(target)),
        stem_(target.substr(0, target.size() - extension_.size())),
        current_(target) {}

  const std::string& current() const { return current_; }
  void advance() {
    current_ = stem_ + " (" + std::to_string(next_) + ")" + extension_;
    ++next_;
  }

 private:
  std::string extension_;
  std::string stem_;
  std::string current_;
  int64_t next_ = 2;
};

// Gives the complete file `from` the first free candidate name without ever
// replacing anything. Returns 0 or the errno value of the failing step.
int claimName(const std::string& from, Candidates& candidate) {
  for (;;) {
    const int err = renameNoReplace(from, candidate.current());
    if (err == 0) return 0;
    if (err == EINTR) continue;
    if (nameTaken(err)) {
      candidate.advance();
      continue;
    }
    if (!noExclusiveRename(err)) return err;
    // FAT, exFAT and some network shares: an exclusive creation claims the
    // name, and the rename then replaces nothing but that empty claim.
    const int claim =
        ::open(candidate.current().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (claim < 0) {
      const int createErr = errno;
      if (createErr == EINTR) continue;
      if (!nameTaken(createErr)) return createErr;
      candidate.advance();
      continue;
    }
    ::close(claim);
    if (::rename(from.c_str(), candidate.current().c_str()) == 0) return 0;
    const int renameErr = errno;
    ::unlink(candidate.current().c_str());
    return renameErr;
  }
}

// The new name's folder entry is flushed last: only then is the placement
// durable. A placement that cannot be made durable is taken back, unless
// the caller keeps it: the video's own data is on the disk by then, and a
// download's only copy is where the user looks for it.
Result<std::string> flushEntry(const std::string& placed, const PlacementOptions& options) {
  if (syncFolder(parentPath(placed)).ok()) return placed;
  if (options.keepUnconfirmed) return Error(unconfirmedSentence(placed));
  ::unlink(placed.c_str());
  return Error(kCopyFailed);
}

Result<std::string> finishLink(const std::string& placed, const PlacementOptions& options) {
  if (!options.sourceFlushed) {
    auto file = openFile(placed, O_RDONLY);
    if (!file || !fullSync(file->get(), placed).ok()) {
      ::unlink(placed.c_str());
      return Error(kCopyFailed);
    }
  }
  if (stopped(options)) {
    ::unlink(placed.c_str());
    return Error(kPlacementStopped);
  }
  return flushEntry(placed, options);
}

// Renames the source into place; nothing when the caller must copy instead
// (the source turned out to lie on another volume).
std::optional<Result<std::string>> moveSource(int in, const std::string& source,
                                              Candidates& candidate, int64_t expectedSize,
                                              const PlacementOptions& options) {
  struct stat st;
  if (::fstat(in, &st) != 0 || st.st_size != expectedSize) return Error(kCopyFailed);
  if (!options.sourceFlushed && !fullSync(in, source).ok()) return Error(kCopyFailed);
  if (stopped(options)) return Error(kPlacementStopped);
  const int err = claimName(source, candidate);
  if (err == EXDEV) return std::nullopt;
  if (err != 0) return sentenceError(kCreateFailed, err);
  return flushEntry(candidate.current(), options);
}

// A new hidden file beside the target, mode 0600 under the creation mask.
Result<TempFile> createCopyFile(const std::string& folder) {
  for (;;) {
    auto random = randomHex(8);
    if (!random) return random.error();
    std::string path = joinPath(folder, ".vornelle-" + *random + ".partial");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), path};
    if (errno != EEXIST && errno != EINTR) return systemError("open", path, errno);
  }
}

enum class CopyEnd { complete, failed, stopped };

// Copies the rest of `in` into `out`, counting the bytes.
CopyEnd copyStream(int in, int out, const std::string& path, const PlacementOptions& options,
                   int64_t* total) {
  auto buffer = std::make_unique<char[]>(kCopyBlock);
  for (;;) {
    if (stopped(options)) return CopyEnd::stopped;
    ssize_t n = ::read(in, buffer.get(), kCopyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CopyEnd::failed;
    }
    if (n == 0) return CopyEnd::complete;
    if (!writeAll(out, std::string_view(buffer.get(), static_cast<size_t>(n)), path)) {
      return CopyEnd::failed;
    }
    *total += n;
  }
}

// The content goes into a hidden file beside the target, is flushed, and
// only then takes its name: a crash or a kill mid-copy never leaves a cut
// video under a name the user sees.
Result<std::string> copySource(int in, Candidates& candidate, int64_t expectedSize,
                               const PlacementOptions& options) {
  auto copy = createCopyFile(parentPath(candidate.current()));
  if (!copy) return Error(kCreateFailed);
  const std::string path = copy->path;
  Cleanup removeCopy([&path] { ::unlink(path.c_str()); });
  const RemoveOnTermination removeIfKilled(path);
  UniqueFd out = std::move(copy->fd);

  int64_t copied = 0;
  const CopyEnd end = copyStream(in, out.get(), path, options, &copied);
  const bool flushed = end == CopyEnd::complete && fullSync(out.get(), path).ok();
  const int closeErr = out.close();
  if (end == CopyEnd::stopped || stopped(options)) return Error(kPlacementStopped);
  if (!flushed || closeErr != 0 || copied != expectedSize) return Error(kCopyFailed);
  if (const int err = claimName(path, candidate); err != 0)
    return sentenceError(kCreateFailed, err);
  removeCopy.dismiss();
  return flushEntry(candidate.current(), options);
}

bool ownLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

std::string unconfirmedSentence(const std::string& placed) {
  return "The video was kept as \"" + baseName(placed) +
         "\", but the disk could not confirm that it is stored safely.";
}

Result<std::string> saveVideo(const std::string& source, const std::string& target,
                              int64_t expectedSize, const PlacementOptions& options) {
  Candidates candidate(target);

  // A second name for the same file settles collisions atomically and costs
  // nothing whatever the size; any refusal other than a taken name moves on
  // to the move or the copy, which report the real trouble.
  for (;;) {
    int rc;
    do {
      rc = ::link(source.c_str(), candidate.current().c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Another user's file (macOS lets anyone link it) stays theirs to
      // rewrite: it is copied instead. Looked at through the new name, so
      // a file swapped in after any earlier look is caught too.
      if (ownLink(candidate.current())) return finishLink(candidate.current(), options);
      ::unlink(candidate.current().c_str());
      break;
    }
    if (!nameTaken(errno)) break;
    candidate.advance();
  }

  auto in = openFile(source, O_RDONLY);
  if (!in) return Error(kOpenFailed);
  if (options.moveSource) {
    auto moved = moveSource(in->get(), source, candidate, expectedSize, options);
    if (moved) return std::move(*moved);
  }
  return copySource(in->get(), candidate, expectedSize, options);
}

}  // namespace vornelle
