/*
 * Lists the processes of the effective user from the kernel's own tables, and starts the program
 * that holds off idle sleep. The two versions of the list, one for macOS and one for other
 * systems, fill the same record, and both cut the argument block with one shared helper. A process
 * that can't be read is skipped rather than reported, so a list is what could be seen while it was
 * made, not a snapshot of one instant.
 */
#include "base/processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <dirent.h>
#endif

#include "base/config.h"
#include "base/files.h"

namespace vornelle {

namespace {

// NUL-separated words, as both systems hand out a process's arguments.
std::vector<std::string> splitAtNul(const char* begin, const char* end, size_t limit) {
  // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". A last word without
  // its NUL is taken up to the end of the block.
  std::vector<std::string> words;
  for (const char* at = begin; at < end && words.size() < limit;) {
    const char* stop = std::find(at, end, '\0');
    words.emplace_back(at, stop);
    at = stop + 1;
  }
  return words;
}

}  // namespace

#if defined(__APPLE__)

std::vector<ProcessInfo> userProcesses() {
  std::vector<ProcessInfo> out;
  int listQuery[] = {CTL_KERN, KERN_PROC, KERN_PROC_UID, static_cast<int>(::geteuid())};
  std::vector<struct kinfo_proc> procs;
  // The list may grow between the size query and the read: a few tries with room to spare.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    if (::sysctl(listQuery, 4, nullptr, &size, nullptr, 0) != 0) return out;
    // The size is in bytes, so it is turned into a count of records, with 16 more for processes
    // that start before the second call.
    procs.resize(size / sizeof(struct kinfo_proc) + 16);
    size = procs.size() * sizeof(struct kinfo_proc);
    if (::sysctl(listQuery, 4, procs.data(), &size, nullptr, 0) == 0) {
      procs.resize(size / sizeof(struct kinfo_proc));
      break;
    }
    // ENOMEM means the list outgrew even the spare room, and the size is asked for again. After
    // four such tries the list is empty and so is the result.
    if (errno != ENOMEM) return out;
    procs.clear();
  }
  int argumentLimit[] = {CTL_KERN, KERN_ARGMAX};
  int argMax = 0;
  size_t argMaxSize = sizeof argMax;
  if (::sysctl(argumentLimit, 2, &argMax, &argMaxSize, nullptr, 0) != 0 || argMax <= 0) return out;
  // One buffer of the system's largest argument size serves every process, so each pass must use
  // only the first `size` bytes: what lies beyond is left from an earlier process.
  std::vector<char> buffer(static_cast<size_t>(argMax));
  for (const struct kinfo_proc& proc : procs) {
    if (proc.kp_proc.p_stat == SZOMB) continue;
    int argsQuery[] = {CTL_KERN, KERN_PROCARGS2, proc.kp_proc.p_pid};
    size_t size = buffer.size();
    if (::sysctl(argsQuery, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) {
      continue;
    }
    // argc, the executable's path, NUL padding, then argc arguments.
    int argc = 0;
    std::memcpy(&argc, buffer.data(), sizeof argc);
    const char* begin = buffer.data();
    const char* end = begin + size;
    const char* at = std::find(begin + sizeof argc, end, '\0');
    while (at < end && *at == '\0') ++at;
    ProcessInfo info;
    info.pid = proc.kp_proc.p_pid;
    info.parent = proc.kp_eproc.e_ppid;
    info.group = proc.kp_eproc.e_pgid;
    // The environment follows the arguments in the same block, so argc is what keeps it out of the
    // list.
    info.args = splitAtNul(at, end, argc > 0 ? static_cast<size_t>(argc) : 0);
    out.push_back(std::move(info));
  }
  return out;
}

#else

std::vector<ProcessInfo> userProcesses() {
  std::vector<ProcessInfo> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  Cleanup closeProc([proc] { ::closedir(proc); });
  const uid_t me = ::geteuid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string folder = "/proc/" + name;
    struct stat st;
    // The owner of the folder tells whose process it is. Root gets the processes of all users.
    if (::stat(folder.c_str(), &st) != 0 || (me != 0 && st.st_uid != me)) continue;
    auto stat = readFile(folder + "/stat", 4096);
    auto cmdline = readFile(folder + "/cmdline", 1 << 20);
    if (!stat || !cmdline || cmdline->empty()) continue;  // gone, or a zombie or kernel thread
    // "pid (comm) state ppid pgrp …"; comm may hold spaces and parentheses.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0;
    // Reading starts after the last parenthesis: for "42 (a) b) S 1 40" that leaves " S 1 40", so
    // the parent is 1 and the group 40.
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3 ||
        state == 'Z') {
      continue;
    }
    ProcessInfo info;
    info.pid = static_cast<pid_t>(std::stol(name));
    info.parent = static_cast<pid_t>(parent);
    info.group = static_cast<pid_t>(group);
    info.args = splitAtNul(cmdline->data(), cmdline->data() + cmdline->size(), SIZE_MAX);
    out.push_back(std::move(info));
  }
  return out;
}

#endif

// With a group of its own, the program is not reached by a signal sent to the caller's group, such
// as Ctrl-C in a terminal.
Result<ChildProcess> preventIdleSleep(pid_t holder) {
  ProcessOptions options;
  options.program = std::string(config::kCaffeinateProgram);
  options.args = {"-i", "-w", std::to_string(holder)};
  options.newProcessGroup = true;
  return startProcess(options);
}

}  // namespace vornelle
