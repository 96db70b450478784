// Whole-file reads: whatever sits at a name, a read never waits on it.
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "test_files.h"

namespace vornelle {
namespace {

// Exercises two things against the real file system: errors that carry the errno they came from,
// and whole-file reads that accept regular files alone. The error tests build or provoke a failure
// and check that its class comes from the stored code. The read test plants one kind of file after
// another at a single path in a scratch folder, reads it, and expects either the content or an
// error naming both the path and what was found there.
TEST(SystemError, KeepsItsErrnoSoAFullDiskIsToldByCode) {
  struct {
    int err;
    bool noSpace;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EIO, false}, {EACCES, false}};
  for (const auto& c : cases) {
    const Error e = systemError("write", "/v/f", c.err);
    EXPECT_EQ(e.text(), std::string("write /v/f: ") + std::strerror(c.err));
    EXPECT_EQ(e.systemErrno(), c.err);
    EXPECT_EQ(e.isNoSpace(), c.noSpace) << e.text();
  }
  const Error copied(systemError("write", "/v/f", ENOSPC).text());
  EXPECT_FALSE(copied.isNoSpace()) << "a sentence that only quotes the text is no full disk";
  EXPECT_EQ(copied.systemErrno(), 0);
}

#ifdef __linux__
TEST(SystemError, AWriteOntoAFullDeviceSaysNoSpace) {
  auto full = openFile("/dev/full", O_WRONLY);
  if (!full) GTEST_SKIP() << full.error().text();
  // On Linux each write to this device fails with ENOSPC, so the errno here comes from a real
  // system call, not from a table.
  const Status written = writeAll(full->get(), "x", "/dev/full");
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().isNoSpace()) << written.error().text();
}
#endif

TEST(ReadFile, OnlyRegularFilesAreReadAndNothingElseWaits) {
  testing::TempDir scratch;
  const std::string path = scratch / "record.json";
  struct {
    const char* name;
    std::function<void()> plant;
    const char* error;  // "" for a read that succeeds with "{}"
  } cases[] = {
      {"a regular file", [&] { testing::writeText(path, "{}"); }, ""},
      {"a link to a regular file",
       [&] {
         testing::writeText(scratch / "target", "{}");
         ASSERT_EQ(::symlink((scratch / "target").c_str(), path.c_str()), 0);
       },
       ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "it is a FIFO"},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
         ASSERT_EQ(::symlink((scratch / "fifo").c_str(), path.c_str()), 0);
       },
       "it is a FIFO"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, "it is a folder"},
      {"a device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }, "it is a device"},
      {"nothing", [] {}, std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so leftovers must go first: a link still at the path would make
    // the next mkfifo fail with EEXIST. unlink takes files, links and FIFOs, rmdir takes the
    // folder, and the call that does not fit fails unheeded.
    for (const std::string& name : {path, scratch / "target", scratch / "fifo"}) {
      ::unlink(name.c_str());
      ::rmdir(name.c_str());
    }
    c.plant();
    auto read = readFile(path, 1 << 20);
    if (*c.error == '\0') {
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_EQ(*read, "{}");
      // The stat handed back is the file's at the open, through any link.
      struct stat st;
      auto fd = openRegularFile(path, AT_FDCWD, &st);
      ASSERT_TRUE(fd.ok());
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Two bytes is the length of "{}"; the size of the link itself would be the length of its
      // target's path.
      EXPECT_EQ(st.st_size, 2);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
      EXPECT_NE(read.error().text().find(path), std::string::npos) << read.error().text();
    }
  }
}

}  // namespace
}  // namespace vornelle
