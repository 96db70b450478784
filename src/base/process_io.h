// What a running process is doing on disk, as far as the system tells: the
// members of a process group, and a count of the bytes each has read and
// written. The stall rule uses it to tell an ffmpeg that rewrites a file
// (its last pass reports nothing else) from one that is stuck.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornelle {

// A live process of a group: its ID and its program's name as the system
// keeps it (Linux cuts it to 15 bytes).
struct GroupMember {
  pid_t pid = 0;
  std::string name;
  bool operator==(const GroupMember&) const = default;
};
// The live processes of process group `group`, its leader included: /proc
// on Linux, proc_listpgrppids on macOS; empty elsewhere. Zombies are left
// out: they do nothing any more.
std::vector<GroupMember> processGroupMembers(pid_t group);

// A count that grows with every byte process `pid` reads or writes:
// /proc/<pid>/io's rchar and wchar on Linux, proc_pid_rusage's disk counters
// and logical writes on macOS. Nothing where the system does not tell, or
// when the process has gone.
std::optional<uint64_t> processIoBytes(pid_t pid);

}  // namespace vornelle
