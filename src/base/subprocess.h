// Starting other programs: an argument vector (never a shell), an absolute
// program path, each standard stream either the null device or a pipe of our
// own, default signal dispositions and an empty signal mask in the child, and
// nothing else of ours inherited (every descriptor we open is close-on-exec).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace vornelle {

struct ProcessOptions {
  std::string program;            // absolute path, also argv[0]
  std::vector<std::string> args;  // arguments after argv[0]
  std::string workingDirectory;   // empty: inherit
  bool pipeStdin = false;         // else the null device
  bool pipeStdout = false;        // else the null device
  bool pipeStderr = false;        // else the null device
  // runProcess keeps only the last this many bytes of a piped standard
  // error (0: all of it); see OutputTail.
  size_t stderrLimit = 0;
  bool newProcessGroup = false;  // lead a group of its own
  // The whole environment as NAME=value entries; none: ours, inherited.
  std::optional<std::vector<std::string>> environment;
  // runProcess calls this with the child's ID as soon as it has started.
  std::function<void(pid_t)> started;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = 0;         // exit code, or the signal number
  bool success() const { return exited && code == 0; }
};
// How a process ended, for a sentence about it: "exited with status 3",
// "was killed by signal 9".
std::string exitText(const ExitStatus& status);

// A started program. The destructor neither waits nor kills: a child that
// is dropped without wait() is released (the worker relies on that).
class ChildProcess {
 public:
  pid_t pid = -1;
  UniqueFd stdinPipe;   // write end, when piped
  UniqueFd stdoutPipe;  // read end, when piped
  UniqueFd stderrPipe;  // read end, when piped

  // Waits for the end, repeating interrupted waits.
  Result<ExitStatus> wait();
  // The end when the process has ended, nothing while it still runs; once
  // it has reported the end, the process is gone.
  Result<std::optional<ExitStatus>> tryWait();
  // SIGKILL to the process, or to its whole group when it leads one.
  void kill() const;
  void killGroup() const;
};

Result<ChildProcess> startProcess(const ProcessOptions& options);

// A pipe with both ends close-on-exec: the read end, then the write end.
Result<std::pair<UniqueFd, UniqueFd>> makePipe();

// Runs a program to its end, collecting the piped outputs and feeding `input`
// to a piped standard input, which is closed once it is written (callers
// ignore SIGPIPE). With a time limit the process is killed with SIGKILL when
// the limit passes, its whole group when it leads one; `timedOut` then says so.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timedOut = false;
};
Result<RunResult> runProcess(const ProcessOptions& options,
                             std::optional<std::chrono::milliseconds> timeLimit = std::nullopt,
                             std::string_view input = {});

}  // namespace vornelle
