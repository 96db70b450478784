/*
 * Starts programs with posix_spawn, waits for them, and runs one to its end while feeding its
 * input and collecting its output. A start sets up the pipes asked for, hands one end of each to
 * the child and keeps the other in the returned object. The full run builds on that: one poll loop
 * serves all the pipes on the calling thread, then the pipes are closed and the child is reaped.
 * Whoever starts a program without the full run has to wait for it, or it stays a zombie.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/output_tail.h"

extern char** environ;

namespace vornelle {

// The read end comes first, the write end second. Both are close-on-exec: a copy of a write end
// inherited by some other program would keep the reader from ever seeing the end.
Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return systemError("pipe", "", errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", "", errno);
#endif
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

namespace {

// posix_spawn's attribute and action objects, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same two objects a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<ChildProcess> startProcess(const ProcessOptions& options) {
  // Opened for reading and writing because it can stand in for the input as well as for both
  // outputs.
  auto devNull = openFile("/dev/null", O_RDWR);
  if (!devNull) return devNull.error();

  ChildProcess child;
  // They close when this function returns, on failure too. If the parent kept a write end of an
  // output pipe, reading it would never reach the end, even after the child is gone.
  UniqueFd childIn, childOut, childErr;  // the child's ends, closed in the parent
  if (options.pipeStdin) {
    auto p = makePipe();
    if (!p) return p.error();
    childIn = std::move(p->first);
    child.stdinPipe = std::move(p->second);
  }
  if (options.pipeStdout) {
    auto p = makePipe();
    if (!p) return p.error();
    child.stdoutPipe = std::move(p->first);
    childOut = std::move(p->second);
  }
  if (options.pipeStderr) {
    auto p = makePipe();
    if (!p) return p.error();
    child.stderrPipe = std::move(p->first);
    childErr = std::move(p->second);
  }

  SpawnSetup setup;
  // An ignored signal (the host ignores SIGPIPE) would survive exec: give the
  // child every default disposition back, and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose ID is the child's own pid, which is what killGroup counts
    // on.
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
#if defined(__APPLE__)
  // Close everything not named below, whatever its close-on-exec flag.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&setup.attr, flags);

  auto& actions = setup.actions;
  // The copies made by dup2 don't carry the close-on-exec flag, so 0, 1 and 2 stay open in the
  // program while the originals go.
  posix_spawn_file_actions_adddup2(&actions, childIn.valid() ? childIn.get() : devNull->get(), 0);
  posix_spawn_file_actions_adddup2(&actions, childOut.valid() ? childOut.get() : devNull->get(), 1);
  posix_spawn_file_actions_adddup2(&actions, childErr.valid() ? childErr.get() : devNull->get(), 2);
#if !defined(__APPLE__)
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  // The pointers borrow the strings of `options`, which outlive the call. The casts are there only
  // because posix_spawn's signature lacks the const; it doesn't change the strings.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A given environment replaces the parent's entirely, and an empty one starts the program with
  // no variables at all.
  if (options.environment) {
    for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  int rc = posix_spawn(&child.pid, options.program.c_str(), &actions, &setup.attr, argv.data(),
                       options.environment ? envp.data() : environ);
  // posix_spawn returns the error code itself, so errno is not consulted here.
  if (rc != 0) return systemError("fork/exec", options.program, rc);
  return child;
}

std::string exitText(const ExitStatus& status) {
  return status.exited ? "exited with status " + std::to_string(status.code)
                       : "was killed by signal " + std::to_string(status.code);
}

namespace {

// The code holds the exit status or the signal number, depending on `exited`: exit(3) gives 3 with
// it set, SIGKILL gives 9 without.
ExitStatus exitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.code = WTERMSIG(status);
  }
  return result;
}

}  // namespace

// Blocks until the child ends, and reaps it. The status can be collected once: a later call, after
// this or a successful tryWait, normally fails with ECHILD.
Result<ExitStatus> ChildProcess::wait() {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait", std::to_string(pid), errno);
  }
  return exitStatus(status);
}

// An empty optional means that the child still runs. A status means that it has been reaped, and
// its pid may be used again by the system.
Result<std::optional<ExitStatus>> ChildProcess::tryWait() {
  int status = 0;
  pid_t ended;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return systemError("wait", std::to_string(pid), errno);
  }
  if (ended == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(exitStatus(status));
}

void ChildProcess::kill() const {
  // With pid 0 the signal would go to the caller's own process group.
  if (pid > 0) ::kill(pid, SIGKILL);
}

void ChildProcess::killGroup() const {
  // A negative pid addresses the whole group, so this works only for a child started with
  // newProcessGroup.
  if (pid > 0) ::kill(-pid, SIGKILL);
}

Result<RunResult> runProcess(const ProcessOptions& options,
                             std::optional<std::chrono::milliseconds> timeLimit,
                             std::string_view input) {
  auto started = startProcess(options);
  if (!started) return started.error();
  ChildProcess& child = *started;
  // Called once the program runs and before any of its output is read, on this same thread: a slow
  // callback delays the loop and uses up no part of the time limit.
  if (options.started) options.started(child.pid);
  // The input is written as the program takes it, never blocking: a program
  // that reads nothing must not hold us past the time limit.
  if (child.stdinPipe.valid() && !input.empty()) {
    ::fcntl(child.stdinPipe.get(), F_SETFL, O_NONBLOCK);
  } else {
    // Closed at once, so that a program reading its input sees the end instead of waiting.
    child.stdinPipe.reset();
  }

  RunResult result;
  OutputTail err(options.stderrLimit);
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeLimit ? Clock::now() + *timeLimit : Clock::time_point::max();
  struct Stream {
    UniqueFd* fd;
    std::string* text;  // all of it, or
    OutputTail* tail;   // its end
  } streams[2] = {{&child.stdoutPipe, &result.out, nullptr}, {&child.stderrPipe, nullptr, &err}};

  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    Stream* owners[3];
    // The set is built anew on each pass from the pipes still open, and `owners` runs parallel to
    // it; a null owner marks the input.
    for (auto& s : streams) {
      if (s.fd->valid()) {
        fds[count] = {s.fd->get(), POLLIN, 0};
        owners[count++] = &s;
      }
    }
    if (child.stdinPipe.valid()) {
      fds[count] = {child.stdinPipe.get(), POLLOUT, 0};
      owners[count++] = nullptr;
    }
    // The loop ends when the pipes are closed, not when the program exits: a descendant that
    // inherited an output keeps it going.
    if (count == 0) break;
    int waitMs = -1;
    if (timeLimit && !result.timedOut) {
      // Rounded down to whole milliseconds: 0.7 ms left becomes 0, and poll then returns at once.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      waitMs = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int ready = ::poll(fds, count, waitMs);
    // After an interrupted poll the loop below is skipped, and the next pass computes the time
    // left again, so signals don't stretch the limit.
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      // The time is up: kill the program, and every process of its group
      // when it has one of its own, so no child of it keeps the pipes open.
      if (options.newProcessGroup) {
        child.killGroup();
      } else {
        child.kill();
      }
      result.timedOut = true;
      break;
    }
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == nullptr) {
        // A closed reader ends the input (EPIPE: SIGPIPE is ignored by callers).
        ssize_t n = ::write(fds[i].fd, input.data(), input.size());
        // A pipe may take only part: of 100 bytes with 60 written, the last 40 wait for the next
        // pass.
        if (n > 0) input.remove_prefix(static_cast<size_t>(n));
        if (input.empty() || (n < 0 && errno != EINTR && errno != EAGAIN)) child.stdinPipe.reset();
        continue;
      }
      char buf[16384];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (owners[i]->tail != nullptr) {
          owners[i]->tail->append(std::string_view(buf, static_cast<size_t>(n)));
        } else {
          owners[i]->text->append(buf, static_cast<size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        // A failed read ends the stream just as its end does; what was read before is kept.
        owners[i]->fd->reset();
      }
    }
  }
  // Closed before the wait: a program blocked on a full output pipe would otherwise never end, and
  // the wait with it.
  child.stdinPipe.reset();
  child.stdoutPipe.reset();
  child.stderrPipe.reset();
  result.err = err.text();
  auto status = child.wait();
  if (!status) return status.error();
  // A run that timed out is still a value, not an Error: it has timedOut set and holds the output
  // read until then.
  result.status = *status;
  return result;
}

}  // namespace vornelle
