// Atomic replacement, the per-ID lock and the file names of the state directory.
#include "state/state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/files.h"
#include "test_files.h"

namespace vornelle {
namespace {

// Most of these tests work on real files in a fresh TempDir and judge the result by what is on
// disk: contents, permission bits and the names left in the folder. The StateNames tests need no
// folder. They check that parseStateName undoes downloadFileName and refuses near misses, since
// the file name alone carries the ID and the kind of file. The locking test depends on scope: a
// lock lives as long as the object lockSave returned.
class StateStore : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  // Members are initialised in the order of declaration, so scratch has to stay above dir_, which
  // reads its path.
  const std::string dir_ = scratch.path();
  std::vector<std::string> names() const { return testing::listDir(dir_); }
  static mode_t modeOf(const std::string& path) { return testing::modeOf(path); }
};

TEST_F(StateStore, NamesAreBuiltInOnePlace) {
  EXPECT_EQ(stateDirFor("/Users/ann"), "/Users/ann/Library/Application Support/Vornelle");
  // A trailing slash is not doubled, and the root folder gives "/Library", not "//Library".
  EXPECT_EQ(stateDirFor("/Users/ann/"), "/Users/ann/Library/Application Support/Vornelle");
  EXPECT_EQ(stateDirFor("/"), "/Library/Application Support/Vornelle");
  EXPECT_EQ(statusPath("/s", "ab"), "/s/ab.status");
  EXPECT_EQ(directoryPath("/s", "ab"), "/s/ab.directory");
  EXPECT_EQ(cancelPath("/s", "ab"), "/s/ab.cancel");
  EXPECT_EQ(lockPath("/s", "ab"), "/s/ab.lock");
  EXPECT_EQ(toolFolder("/s"), "/s/bin");
}

TEST(StateNames, ADownloadsFilesAreRecognisedByTheirBuiltNames) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (DownloadFile file : {DownloadFile::status, DownloadFile::directory, DownloadFile::cancel,
                            DownloadFile::lock, DownloadFile::log}) {
    const auto parsed = parseStateName(downloadFileName(id, file));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->id, id);
    EXPECT_EQ(parsed->file, file);
  }
  // The path helpers must end in the very name that parseStateName accepts, or a file written
  // through them would not be recognised later.
  EXPECT_EQ(baseName(statusPath("/s", id)), downloadFileName(id, DownloadFile::status));
  EXPECT_EQ(baseName(lockPath("/s", id)), downloadFileName(id, DownloadFile::lock));
  EXPECT_EQ(baseName(logPath("/s", id)), downloadFileName(id, DownloadFile::log));
}

TEST(StateNames, EveryOtherNameIsNone) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string names[] = {
      ".status",                                  // no ID
      "0123456789ABCDEF0123456789abcdef.status",  // not lower case
      "0123456789abcdef0123456789abcde.status",   // an ID one digit short
      id + "0.status",                            // one digit long
      id + ".statuses",
      id + ".status.tmp",
      id + ".partial",  // other suffixes
      id,
      id + ".",
      "settings.json",
      "tools-update.lock",  // our other files
      ".vornelle-" + id + ".status",
      "cookies-" + id,
  };
  for (const auto& name : names) EXPECT_FALSE(parseStateName(name).has_value()) << name;
}

TEST_F(StateStore, WriteFileReplacesWithExactModeWhateverTheUmask) {
  const std::string target = dir_ + "/tool";
  mode_t old = ::umask(077);
  ASSERT_TRUE(writeFile(target, "one", 0700).ok());
  ::umask(old);
  EXPECT_EQ(modeOf(target), 0700u);
  // The target now exists with mode 0700. Ending at 0600 shows that the mode comes from the
  // argument and is not inherited from the replaced file.
  ASSERT_TRUE(writeFile(target, "two", 0600).ok());
  EXPECT_EQ(*readFile(target), "two");
  EXPECT_EQ(modeOf(target), 0600u);
}

TEST_F(StateStore, FailedWritesLeaveNothingBehind) {
  // The parent folder is absent and writeFile does not create it; the error has to name the path.
  Status missing = writeFile(dir_ + "/no/such/folder/x.status", "x", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("no/such/folder"), std::string::npos);

  // A rename over a non-empty folder fails after the temporary file was written.
  ASSERT_TRUE(makeDirs(dir_ + "/taken/inner", 0700).ok());
  EXPECT_FALSE(writeFile(dir_ + "/taken", "x", 0600).ok());
  // names() lists the whole folder, so a leftover under whatever name would appear beside "taken".
  EXPECT_EQ(names(), std::vector<std::string>{"taken"}) << "no temporary file may remain";
}

TEST_F(StateStore, LockIsExclusiveUntilReleasedAndTheFileStays) {
  const std::string path = dir_ + "/id.lock";
  {
    auto first = lockSave(path);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(lockSave(path).ok()) << "a second lock in the same process must fail at once";
  }
  // The lock file already exists here, so an existing file alone does not count as a held lock.
  EXPECT_TRUE(lockSave(path).ok());
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace vornelle
