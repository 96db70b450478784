// The flush that saves and the installer rely on: which failures of the
// platform's strong flush fall back to fsync, and which are real.
#include "base/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "test_files.h"

namespace vornelle {
namespace {

// The strong flush's answers, one per call: 0, or -1 with that errno.
std::deque<int> scriptedErrors;
int strongFlushCalls = 0;

int scriptedFlush(int) {
  ++strongFlushCalls;
  const int err = scriptedErrors.empty() ? 0 : scriptedErrors.front();
  if (!scriptedErrors.empty()) scriptedErrors.pop_front();
  if (err == 0) return 0;
  errno = err;
  return -1;
}

struct FlushCase {
  const char* name;
  std::deque<int> errors;
  bool ok;
  int reportedErr;  // the failure's errno text when not ok
  int calls;
};

TEST(Platform, StrongFlushFallsBackOnlyWhereTheFileSystemLacksIt) {
  const FlushCase cases[] = {
      {"flushed", {0}, true, 0, 1},
      {"interrupted, then flushed", {EINTR, 0}, true, 0, 2},
      {"not supported: fsync stands in", {ENOTSUP}, true, 0, 1},
      {"invalid for this file: fsync stands in", {EINVAL}, true, 0, 1},
      {"not a file that takes it: fsync stands in", {ENOTTY}, true, 0, 1},
      {"I/O error is a failure", {EIO}, false, EIO, 1},
      {"full disk is a failure", {ENOSPC}, false, ENOSPC, 1},
      {"quota is a failure", {EDQUOT}, false, EDQUOT, 1},
  };
  testing::TempDir scratch;
  const std::string path = scratch / "video.mp4";
  testing::writeText(path, "bytes");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedErrors = c.errors;
    strongFlushCalls = 0;
    const Status synced = syncWithFallback(fd, path, scriptedFlush);
    EXPECT_EQ(synced.ok(), c.ok);
    EXPECT_EQ(strongFlushCalls, c.calls);
    if (!c.ok) {
      EXPECT_NE(synced.error().text().find(std::strerror(c.reportedErr)), std::string::npos)
          << synced.error().text();
    }
  }
  ::close(fd);
}

TEST(Platform, FallbackFsyncFailureIsReported) {
  // A descriptor fsync refuses: the stand-in's own failure comes back.
  scriptedErrors = {ENOTSUP};
  const Status synced = syncWithFallback(-1, "/nowhere", scriptedFlush);
  ASSERT_FALSE(synced.ok());
  EXPECT_NE(synced.error().text().find(std::strerror(EBADF)), std::string::npos);
  EXPECT_FALSE(syncWithFallback(-1, "/nowhere", nullptr).ok());
}

TEST(Platform, FullAndOrderedSyncFlushARealFile) {
  testing::TempDir scratch;
  const std::string path = scratch / "f";
  testing::writeText(path, "x");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fullSync(fd, path).ok());
  EXPECT_TRUE(orderedSync(fd, path).ok());
  ::close(fd);
}

}  // namespace
}  // namespace vornelle
