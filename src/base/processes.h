// The processes of this user as the system lists them, and the assertion that
// keeps a Mac awake while a download runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "base/subprocess.h"

namespace vornelle {

// A running process: its ID, its parent's, its process group and its
// arguments (the program as it was started first).
struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::vector<std::string> args;
};
// The processes of this user whose arguments can be read: /proc on Linux,
// sysctl's KERN_PROC and KERN_PROCARGS2 on macOS. Processes that end while
// the list is made, and zombies, are left out.
std::vector<ProcessInfo> userProcesses();

// Keeps the Mac from idle sleep (the display may still sleep) for as long as
// process `holder` lives: the build's caffeinate program (/usr/bin/caffeinate,
// set with VORNELLE_CAFFEINATE_PROGRAM) run as "-i -w <holder>" in a group of
// its own. It ends by itself when the holder ends, however the holder dies;
// the returned child may be ended earlier. Where the program cannot start
// (Linux has none), nothing holds the machine awake and that is no failure.
Result<ChildProcess> preventIdleSleep(pid_t holder);

}  // namespace vornelle
