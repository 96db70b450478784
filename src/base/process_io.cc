#include "base/process_io.h"

#include <cstdio>
#include <string>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>
#include <sys/resource.h>
#elif defined(__linux__)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#endif

namespace vornelle {

#if defined(__APPLE__)

std::vector<GroupMember> processGroupMembers(pid_t group) {
  // The group may grow between two calls: room to spare, a few tries.
  std::vector<pid_t> pids(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int bytes =
        ::proc_listpgrppids(group, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (bytes <= 0) return {};
    const size_t count = static_cast<size_t>(bytes) / sizeof(pid_t);
    if (count < pids.size()) {
      pids.resize(count);
      std::vector<GroupMember> live;
      for (pid_t pid : pids) {
        struct proc_bsdinfo info;
        if (pid > 0 &&
            ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) ==
                static_cast<int>(sizeof info) &&
            info.pbi_status != SZOMB) {
          char name[64] = {};
          (void)::proc_name(pid, name, sizeof name);
          live.push_back({pid, name});
        }
      }
      return live;
    }
    pids.resize(pids.size() * 4);
  }
  return {};
}

std::optional<uint64_t> processIoBytes(pid_t pid) {
  struct rusage_info_v4 usage;
  if (::proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&usage)) != 0) {
    return std::nullopt;
  }
  return usage.ri_diskio_bytesread + usage.ri_diskio_byteswritten + usage.ri_logical_writes;
}

#elif defined(__linux__)

namespace {

// A process's group and name from /proc/<pid>/stat, when it lives.
std::optional<std::pair<long, std::string> > groupAndName(const std::string& pid) {
  auto stat = readFile("/proc/" + pid + "/stat", 4096);
  if (!stat) return std::nullopt;  // it ended meanwhile
  // "pid (comm) state ppid pgrp …"; comm may hold spaces and parentheses.
  const size_t open = stat->find('(');
  const size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  char state = 0;
  long parent = 0, pgrp = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3 ||
      state == 'Z' || state == 'X') {
    return std::nullopt;
  }
  return std::make_pair(pgrp, stat->substr(open + 1, close - open - 1));
}

// Whether the kernel keeps each thread's list of children (CONFIG_PROC_CHILDREN).
bool kernelListsChildren() {
  static const bool lists = ::access("/proc/thread-self/children", R_OK) == 0;
  return lists;
}

// The IDs listed in /proc/<pid>/task/*/children: every thread's children.
std::vector<std::string> childrenOf(const std::string& pid) {
  const std::string tasks = "/proc/" + pid + "/task";
  std::vector<std::string> children;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return children;
  Cleanup closeDir([dir] { ::closedir(dir); });
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    auto list = readFile(tasks + "/" + entry->d_name + "/children", 1 << 16);
    if (!list) continue;  // the thread ended meanwhile
    for (size_t at = 0; at < list->size();) {
      const size_t space = std::min(list->find(' ', at), list->size());
      if (space > at) children.push_back(list->substr(at, space - at));
      at = space + 1;
    }
  }
  return children;
}

// Every process of /proc in the group: where the kernel keeps no lists of
// children, a process at a time.
std::vector<GroupMember> scanForGroup(pid_t group) {
  std::vector<GroupMember> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  Cleanup closeProc([proc] { ::closedir(proc); });
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto found = groupAndName(name);
    if (found && found->first == group) members.push_back({std::stoi(name), found->second});
  }
  return members;
}

}  // namespace

// The leader and its descendants that kept its group: a few files read,
// where a scan of /proc would read one per process of the machine.
std::vector<GroupMember> processGroupMembers(pid_t group) {
  if (!kernelListsChildren()) return scanForGroup(group);
  std::vector<GroupMember> members;
  std::vector<std::string> next = {std::to_string(group)};
  while (!next.empty()) {
    const std::string pid = next.back();
    next.pop_back();
    const auto found = groupAndName(pid);
    if (!found || found->first != group) continue;
    members.push_back({std::stoi(pid), found->second});
    const auto children = childrenOf(pid);
    next.insert(next.end(), children.begin(), children.end());
    if (members.size() > 4096) break;  // a fork bomb is not ours to list
  }
  return members;
}

std::optional<uint64_t> processIoBytes(pid_t pid) {
  auto io = readFile("/proc/" + std::to_string(pid) + "/io", 4096);
  if (!io) return std::nullopt;
  unsigned long long read = 0, written = 0;
  if (std::sscanf(io->c_str(), "rchar: %llu wchar: %llu", &read, &written) != 2) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(read) + static_cast<uint64_t>(written);
}

#else

std::vector<GroupMember> processGroupMembers(pid_t) { return {}; }
std::optional<uint64_t> processIoBytes(pid_t) { return std::nullopt; }

#endif

}  // namespace vornelle
