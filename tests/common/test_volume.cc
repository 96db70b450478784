#include "test_volume.h"

#include <fcntl.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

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
    output.clear();
    if (run(args, &output) == 0) return true;
    why_ = args[0] + ": " + output;
    return false;
  };
  if (!step({"truncate", "-s", std::to_string(mebibytes) + "M", image_}) ||
      !step({"mkfs.exfat", image_}) || !step({"losetup", "-f", "--show", image_})) {
    return;
  }
  loop_ = output.substr(0, output.find('\n'));
  if (!step({"mount.exfat-fuse", loop_, mountPoint_})) return;
  mounted_ = true;
}

NoLinkVolume::~NoLinkVolume() {
  std::string ignored;
#ifdef __linux__
  if (mounted_ && ::umount(mountPoint_.c_str()) != 0) ::umount2(mountPoint_.c_str(), MNT_DETACH);
#endif
  if (!loop_.empty()) run({"losetup", "-d", loop_}, &ignored);
}

}  // namespace vornelle::testing
