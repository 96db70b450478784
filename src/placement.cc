#include "placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "files.h"

namespace vornelle {
namespace {

constexpr char kOpenFailed[] = "Could not open the completed video.";
constexpr char kCreateFailed[] = "Could not write the video to the selected folder.";
constexpr char kCopyFailed[] = "Could not save the complete video.";

// Large enough that a multi-gigabyte copy makes few system calls, small
// enough that the video is never held in memory.
constexpr size_t kCopyBlock = size_t{1} << 20;

bool nameTaken(int err) { return err == EEXIST || err == ENOTEMPTY; }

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

// Copies the rest of `in` into `out`; the byte count, or -1 on a failure.
int64_t copyStream(int in, int out, const std::string& path) {
  auto buffer = std::make_unique<char[]>(kCopyBlock);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in, buffer.get(), kCopyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return total;
    if (!writeAll(out, std::string_view(buffer.get(), static_cast<size_t>(n)), path)) return -1;
    total += n;
  }
}

}  // namespace

Result<std::string> saveVideo(const std::string& source, const std::string& target,
                              int64_t expectedSize) {
  Candidates candidate(target);

  // A second name for the same file settles collisions atomically and costs
  // nothing whatever the size; any refusal other than a taken name moves on
  // to the copy, which reports the real trouble.
  for (;;) {
    int rc;
    do {
      rc = ::link(source.c_str(), candidate.current().c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return candidate.current();
    if (!nameTaken(errno)) break;
    candidate.advance();
  }

  auto in = openFile(source, O_RDONLY);
  if (!in) return Error(kOpenFailed);

  int out;
  for (;;) {
    out = ::open(candidate.current().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out >= 0) break;
    if (errno == EINTR) continue;
    if (!nameTaken(errno)) return Error(kCreateFailed);
    candidate.advance();
  }
  const std::string path = candidate.current();
  Cleanup removeCopy([&path] { ::unlink(path.c_str()); });
  UniqueFd outFd(out);

  const int64_t copied = copyStream(in->get(), outFd.get(), path);
  const int closeErr = outFd.close();
  if (copied < 0 || closeErr != 0 || copied != expectedSize) return Error(kCopyFailed);
  removeCopy.dismiss();
  return path;
}

}  // namespace vornelle
