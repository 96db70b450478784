/*
 * Mounts small file systems for tests that need a volume without hard links or a disk that runs
 * full, and unmounts them on destruction. The exFAT volume is built by outside tools started one
 * after another, the tmpfs by a direct mount call. Either constructor records a failed mount in
 * why_ and leaves mounted_ false, so a test has to ask mounted() before it uses the path.
 */
#include "test_volume.h"

#include <fcntl.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_platform.h"

namespace vornelle::testing {
namespace {

// Runs a program to its end with its output kept; the exit code, or -1.
int run(const std::vector<std::string>& args, std::string* output) {
  int pipeFds[2];
  if (openPipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe's own descriptors are close-on-exec, but the copies dup2 makes are not, so the
  // program keeps just 1 and 2, both feeding the same output.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  char buffer[4096];
  ssize_t n;
  // Drains the pipe before waitpid, since a program blocked on a full pipe would not exit. The end
  // of file arrives only because the parent's write end is already closed.
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
    output->append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  if (spawned != 0) {
    *output = args[0] + " cannot be started";
    return -1;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

NoLinkVolume::NoLinkVolume(int mebibytes)
    : image_(scratch_ / "volume.img"), mountPoint_(scratch_ / "volume") {
#ifndef __linux__
  why_ = "loop devices and exfat-fuse are Linux's";
  (void)mebibytes;
  return;
#endif
  makeDirs(mountPoint_);
  std::string output;
  auto step = [&](const std::vector<std::string>& args) {
    // Cleared for each step, so that an error text or a device name comes from that step alone.
    output.clear();
    if (run(args, &output) == 0) return true;
    why_ = args[0] + ": " + output;
    return false;
  };
  if (!step({"truncate", "-s", std::to_string(mebibytes) + "M", image_}) ||
      !step({"mkfs.exfat", image_}) || !step({"losetup", "-f", "--show", image_})) {
    return;
  }
  // losetup --show prints the device it picked: "/dev/loop3\n" becomes "/dev/loop3". It is stored
  // before the mount, so the destructor detaches the device even if mounting fails.
  loop_ = output.substr(0, output.find('\n'));
  if (!step({"mount.exfat-fuse", loop_, mountPoint_})) return;
  mounted_ = true;
}

NoLinkVolume::~NoLinkVolume() {
  std::string ignored;
#ifdef __linux__
  // The lazy unmount is the fallback for a volume that is still busy. Unmounting comes before the
  // loop device is detached, and scratch_, a member, removes the image only after this body has
  // run.
  if (mounted_ && ::umount(mountPoint_.c_str()) != 0) ::umount2(mountPoint_.c_str(), MNT_DETACH);
#endif
  if (!loop_.empty()) run({"losetup", "-d", loop_}, &ignored);
}

SmallDisk::SmallDisk(const std::string& path, const std::string& size) : path_(path) {
  makeDirs(path);
  const std::string options = "size=" + size + ",mode=0700";
#ifdef __linux__
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = std::strerror(errno);
  }
#else
  why_ = "tmpfs is Linux's; these cases need a small disk of their own";
#endif
}

SmallDisk::~SmallDisk() {
#ifdef __linux__
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
}

void SmallDisk::fill() const {
  int fd = ::open((path_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(65536, 'f');
  // Blocks of 64 KiB take the bulk quickly, then single bytes take whatever a whole block left
  // over. A short write counts as progress; only zero or an error ends a round.
  for (size_t piece : {block.size(), size_t{1}}) {
    while (::write(fd, block.data(), piece) > 0) {
    }
  }
  ::close(fd);
  // Nothing more fits, not even a byte in a new file.
  int probe = ::open((path_ + "/.probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(::write(probe, "x", 1), -1);
  ::close(probe);
  ::unlink((path_ + "/.probe").c_str());
}

void SmallDisk::fillLeaving(long long bytes) const {
  struct statvfs info;
  ASSERT_EQ(::statvfs(path_.c_str(), &info), 0);
  // With 256 free blocks of 4096 bytes and `bytes` at 65536, ballast is 983040, which is 15 full
  // writes. If less than `bytes` is free it turns negative and nothing is written.
  long long ballast =
      static_cast<long long>(info.f_bavail) * static_cast<long long>(info.f_frsize) - bytes;
  int fd = ::open((path_ + "/.ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(65536, 'b');
  while (ballast > 0) {
    const size_t piece =
        static_cast<size_t>(std::min<long long>(ballast, static_cast<long long>(block.size())));
    const ssize_t n = ::write(fd, block.data(), piece);
    ASSERT_GT(n, 0) << std::strerror(errno);
    ballast -= n;
  }
  ::close(fd);
}

}  // namespace vornelle::testing
