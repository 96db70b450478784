// What the stall rule reads of ffmpeg: the members of a process group and
// the count of what a process reads and writes, from the real system.
#include "base/process_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// A leader's descendants belong to its group while they keep it: one that
// left it (setsid) is not listed.
TEST(ProcessIo, DescendantsThatKeepTheGroupAreMembers) {
#if !defined(__linux__) && !defined(__APPLE__)
  GTEST_SKIP() << "this system lists no group";
#endif
  testing::TempDir folder;
  const std::string escaped = folder / "escaped";
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {
      "-c", "/bin/sleep 30 & /usr/bin/setsid /bin/sleep 30 & echo $! > '" + escaped + "'; wait"};
  options.newProcessGroup = true;
  auto started = startProcess(options);
  ASSERT_TRUE(started) << started.error().text();
  ChildProcess& child = *started;
  // Until the other has left the group (setsid) and both sleep.
  std::vector<std::string> names;
  for (int tries = 0; tries < 3000; ++tries) {
    names.clear();
    for (const auto& m : processGroupMembers(child.pid)) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    if (testing::exists(escaped) && names == std::vector<std::string>{"sh", "sleep"}) break;
    usleep(10000);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sh", "sleep"}));
  child.killGroup();
  ASSERT_TRUE(child.wait());
  if (auto text = readFile(escaped)) {
    const pid_t other = static_cast<pid_t>(std::atoi(text->c_str()));
    if (other > 0) ::kill(other, SIGKILL);
  }
}

}  // namespace
}  // namespace vornelle
