// What the stall rule reads of ffmpeg: the members of a process group and
// the count of what a process reads and writes, from the real system.
#include "base/process_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/subprocess.h"
#include "test_files.h"

namespace vornelle {
namespace {

TEST(ProcessIo, AGroupsMembersAndWhatAProcessReadsAndWrites) {
#if !defined(__linux__) && !defined(__APPLE__)
  GTEST_SKIP() << "this system counts nothing";
#endif
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  options.newProcessGroup = true;
  auto started = startProcess(options);
  ASSERT_TRUE(started) << started.error().text();
  ChildProcess& child = *started;
  EXPECT_EQ(processGroupMembers(child.pid), (std::vector<GroupMember>{{child.pid, "sleep"}}));
  EXPECT_TRUE(processIoBytes(child.pid).has_value());

  // Our own count grows by what we write and read back (a Mac counts
  // what reaches the disk, which may come later).
  testing::TempDir folder;
  const auto before = processIoBytes(::getpid());
  ASSERT_TRUE(before.has_value());
  testing::writeText(folder / "data", std::string(1 << 20, 'x'));
  ASSERT_TRUE(readFile(folder / "data"));
  const auto after = processIoBytes(::getpid());
  ASSERT_TRUE(after.has_value());
#if defined(__linux__)
  EXPECT_GE(*after - *before, uint64_t{2} << 20);
#else
  EXPECT_GE(*after, *before);
#endif

  child.killGroup();
  ASSERT_TRUE(child.wait());
  EXPECT_EQ(processGroupMembers(child.pid), std::vector<GroupMember>{});
  EXPECT_FALSE(processIoBytes(child.pid).has_value());
}

}  // namespace
}  // namespace vornelle
