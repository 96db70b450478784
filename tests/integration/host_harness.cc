/*
 * Runs the built host, or a chosen copy of it, as a real child process and speaks its protocol
 * over pipes, so tests see what a caller outside the process would see. Two ways exist: runHost
 * feeds one input, gathers the output until both streams close and returns a HostRun, while
 * LiveHost keeps the process open for a conversation. Both start it through spawnHost and use the
 * same framing, four length bytes and then the JSON body. Around them sit helpers that serve media
 * from a local server, place tools in a test home, wrap the host in strace to delay or record
 * system calls, and inspect other processes. Parts that depend on the machine report through an
 * empty result, a reason or a flag, so a test can skip.
 */
#include "host_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/config.h"
#include "download/media_probe.h"
#include "download/playable.h"
#include "state/state_store.h"
#include "test_platform.h"
#include "updates/archive_extract.h"
#include "updates/tool_version.h"
#include "updates/ytdlp_layout.h"

namespace vornelle::testing {

// The server's first output line is its port number, which also tells that it is up. It is read
// byte by byte so that nothing past the line feed is consumed. If the output ends before a digit
// arrives, the child is killed and reaped before the error is returned.
Result<MediaServer> startMediaServer(const std::string& folder) {
  ProcessOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(VORNELLE_TEST_SOURCE_DIR) + "/e2e/serve.py", folder};
  options.pipeStdout = true;
  auto started = startProcess(options);
  if (!started) return Error("the test server did not start: " + started.error().text());
  MediaServer server{std::move(*started), ""};
  std::string port;
  char c;
  while (::read(server.process.stdoutPipe.get(), &c, 1) == 1 && c != '\n') port += c;
  if (port.empty()) {
    server.process.kill();
    (void)server.process.wait();
    return Error("the test server reported no port");
  }
  server.base = "http://127.0.0.1:" + port;
  return server;
}

// Returns the problem as text, empty on success, and touches the two outputs only once the server
// is up.
std::string serveSuiteMedia(const std::string& folder, ChildProcess* server, std::string* base) {
  auto started = startMediaServer(folder);
  if (!started) return started.error().text();
  *server = std::move(started->process);
  *base = started->base;
  return "";
}

// The pid doubles as the "running" mark: it is set to -1 at the end, so a second stop, or a stop
// after a failed start, does nothing.
void stopSuiteMedia(ChildProcess* server) {
  if (server->pid <= 0) return;
  server->kill();
  (void)server->wait();
  server->pid = -1;
}

// A missing tool is not a problem: the function returns before it creates the folder or sets
// `problem`. A failing `make` does set `problem`, and the server is then not started.
void SuiteMedia::start(const std::vector<std::string>& tools,
                       const std::function<std::string(const std::string& folder)>& make) {
  for (const std::string& tool : tools) {
    if (::access(tool.c_str(), X_OK) != 0) return;
  }
  if (::access(testYtDlp().c_str(), X_OK) != 0) return;
  folder = std::make_unique<TempDir>();
  problem = make(folder->path());
  if (problem.empty()) problem = serveSuiteMedia(folder->path(), &server, &base);
}

// The server goes first, because it serves out of the folder that is released next.
void SuiteMedia::stop() {
  stopSuiteMedia(&server);
  folder.reset();
}

// Each question is asked of a newly started host process, so the polling also relies on the
// download outliving the host that began it. If time runs out, the last status comes back with its
// state still "running", which callers can check.
nlohmann::json downloadToTheEnd(const std::string& home, const nlohmann::json& body,
                                double seconds) {
  auto ask = [&](const nlohmann::json& message) {
    return request(home, message.dump(), {{"PATH", kBrowserPath}}).reply();
  };
  nlohmann::json reply = ask(body);
  if (!reply.contains("id")) {
    ADD_FAILURE() << "no download: " << reply.dump();
    return reply;
  }
  const std::string id = reply["id"];
  nlohmann::json status;
  eventually(
      [&] {
        status = ask({{"Action", "statusBatch"}, {"IDs", {id}}})["statuses"][id];
        return status.value("state", "") != "running";
      },
      seconds);
  // The id and number come from the first reply, and "file" is a shorthand for the first entry of
  // "files", so callers need only this one object.
  status["id"] = id;
  status["number"] = reply["number"];
  if (status.contains("files")) status["file"] = status["files"][0];
  return status;
}

std::string hostPath() { return VORNELLE_HOST_PATH; }

// A variable that is set but empty counts as unset and gives the system's copy.
std::string testYtDlp() {
  const char* chosen = std::getenv("VORNELLE_TEST_YTDLP");
  return chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/yt-dlp";
}

namespace {

// yt-dlp's directory build from the archive VORNELLE_TEST_YTDLP_BUILD
// names, put in place as an update puts it.
void placeDirectoryBuild(const std::string& home, const std::string& archive) {
  const std::string state = stateDirFor(home);
  // Unpacked inside the state folder, under a name that carries the last part of the home's path:
  // a home /tmp/abc gives ".vornelle-update-abc".
  const std::string unpacked = state + "/.vornelle-update-" + baseName(home);
  makeDirs(toolFolder(state));
  auto done = unpackZip(archive, unpacked);
  if (!done) throw std::runtime_error("cannot unpack " + archive + ": " + done.error().text());
  // The unpacked program is run before it is installed, because the install needs its version. A
  // build that cannot start therefore fails here, with nothing put in place.
  auto version =
      toolVersion(joinPath(unpacked, directoryBuildProgram()), std::chrono::seconds(120));
  if (!version) throw std::runtime_error(archive + " does not run: " + version.error().text());
  if (auto placed = installDirectoryBuild(state, unpacked, *version); !placed) {
    throw std::runtime_error("cannot install " + archive + ": " + placed.error().text());
  }
}

}  // namespace

// Does nothing for variables that are unset or empty. Failures throw instead of returning, so a
// test does not go on with a half-prepared home.
void placeTestTools(const std::string& home) {
  const std::string bin = home + "/Library/Application Support/Vornelle/bin";
  if (const char* build = std::getenv("VORNELLE_TEST_YTDLP_BUILD"); build != nullptr && *build) {
    placeDirectoryBuild(home, build);
  }
  for (const auto& [variable, name] :
       {std::pair{"VORNELLE_TEST_YTDLP", "yt-dlp"}, std::pair{"VORNELLE_TEST_DENO", "deno"}}) {
    const char* program = std::getenv(variable);
    if (program == nullptr || *program == '\0') continue;
    makeDirs(bin);
    // An existing link of this name is removed first, since symlink fails when the name is taken.
    // That lets the same home be prepared twice.
    const std::string link = bin + "/" + name;
    ::unlink(link.c_str());
    if (::symlink(program, link.c_str()) != 0) {
      throw std::runtime_error("cannot link " + link + " to " + program);
    }
  }
}
// A program that cannot start, exits with a failure or exceeds 120 seconds gives "", the same as
// one that prints nothing.
std::string versionOutput(const std::string& program) {
  ProcessOptions options;
  options.program = program;
  options.args = {"--version"};
  options.pipeStdout = true;
  auto ran = runProcess(options, std::chrono::seconds(120));
  return ran && ran->status.success() ? ran->out : "";
}

std::string testOrigin() { return std::string(config::kAllowedOrigins[0]); }

// The length is copied in the machine's own byte order, as native messaging expects. On a
// little-endian machine the body "{}" becomes 02 00 00 00 7b 7d.
std::string frame(const std::string& body) {
  uint32_t length = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out + body;
}

std::vector<std::string> HostRun::frames() const {
  std::vector<std::string> result;
  size_t at = 0;
  // An incomplete tail is dropped without an error: a whole frame followed by three stray bytes
  // yields one frame. Tests that care about leftovers must look at `out` itself.
  while (at + 4 <= out.size()) {
    uint32_t length;
    std::memcpy(&length, out.data() + at, 4);
    if (at + 4 + length > out.size()) break;
    result.push_back(out.substr(at + 4, length));
    at += 4 + length;
  }
  return result;
}

// A missing frame gives a null JSON value, so a host that answered nothing can be compared without
// a crash. A frame that is not JSON makes the parse throw.
nlohmann::json HostRun::reply(size_t index) const {
  auto all = frames();
  if (index >= all.size()) return nullptr;
  return nlohmann::json::parse(all[index]);
}

namespace {

// Starts `program` (the built host or a copy) with default signal handling, `in`, `out` and `err`
// as its descriptors 0, 1 and 2 (-1: inherited), `env` as its whole
// environment and, when given, its own working directory. -1 on failure.
pid_t spawnHost(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, int in, int out, int err,
                const std::string& workingDirectory = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy that dup2 makes carries no close-on-exec flag, so a file opened with O_CLOEXEC still
  // reaches the program as descriptor 0.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals stay ignored across exec, and this harness ignores SIGPIPE in the test
  // process. Without the reset the host would inherit that and behave differently on a closed
  // pipe.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // The pointers are taken in a second pass, once the strings are all in place. Growing the vector
  // moves short strings together with their characters, which would leave earlier pointers
  // dangling.
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so `program` has to be a path. argv and envp point into the
  // local strings, which live until the call has returned.
  if (posix_spawn(&pid, argStrings[0].c_str(), &actions, &attr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

// Runs the host to its end and collects what it wrote. Setup failures throw; a host that fails or
// crashes is an ordinary result, told by exitCode or signal.
HostRun runHost(const HostOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (openPipe(inPipe) || openPipe(outPipe) || openPipe(errPipe)) {
    throw std::runtime_error("pipe failed");
  }
  int stdinFile = -1;
  if (!options.stdinPath.empty()) {
    stdinFile = ::open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (stdinFile < 0) throw std::runtime_error("cannot open " + options.stdinPath);
  }
  // The host sees only this map, not the test's own environment. Entries from the options come
  // last and so can replace the default PATH.
  std::map<std::string, std::string> env;
  if (!options.clearEnvironment) env["PATH"] = "/usr/bin:/bin";
  for (const auto& [k, v] : options.env) env[k] = v;
  std::string program = options.program.empty() ? hostPath() : options.program;
  std::vector<std::string> args = options.args;
  // The second insert lands in front of the first. Wrapper {strace, -f, --} with argument X thus
  // runs strace with "-f", "--", the host's path and X.
  if (!options.wrapper.empty()) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), options.wrapper.begin() + 1, options.wrapper.end());
    program = options.wrapper.front();
  }
  // The parent closes its copies of the child's ends straight after this. While it held a write
  // end open, reading the output would not reach end of file.
  const pid_t pid = spawnHost(program, args, env, stdinFile >= 0 ? stdinFile : inPipe[0],
                              outPipe[1], errPipe[1], options.workingDirectory);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid <= 0) throw std::runtime_error("spawn failed");

  HostRun run;
  size_t written = 0;
  int inFd = inPipe[1];
  // With no input the pipe is closed at once, so the host reads end of file instead of waiting.
  // Otherwise the pipe is made non-blocking: a blocked write here, while the host is blocked
  // writing its output, would stall both.
  if (options.input.empty() || stdinFile >= 0) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(options.timeoutSeconds * 1000));
  ::signal(SIGPIPE, SIG_IGN);
  // The loop ends when both output streams are closed, not when the process exits. A descendant
  // that keeps either one open therefore prolongs the run, at most to the deadline.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A host killed here normally shows up in the result as signal SIGKILL, with whatever output
    // had arrived by then.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // An interrupted poll goes round again, and the time left is computed afresh, so interruptions
    // do not extend the deadline.
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        size_t piece = options.input.size() - written;
        // Trickling makes the host meet partial reads: ten bytes with trickleBytes 4 go out as 4,
        // 4 and 2, with 20 ms after each write.
        if (options.trickleBytes > 0 && piece > options.trickleBytes) piece = options.trickleBytes;
        ssize_t w = ::write(inFd, options.input.data() + written, piece);
        if (options.trickleBytes > 0) ::usleep(20000);
        if (w > 0) written += static_cast<size_t>(w);
        // A full pipe is tried again later. Another error, such as the host having closed its
        // input, counts the rest as written, so that the block below closes the pipe and the
        // output is still collected.
        if (w < 0 && errno != EAGAIN) written = options.input.size();
        if (written >= options.input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      // Reading on whatever event poll reports also covers a hang-up: buffered bytes come first,
      // and then a read of 0 closes the descriptor.
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& target = fds[i].fd == outFd ? run.out : run.err;
      if (r > 0) {
        target.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (stdinFile >= 0) {
    // Parent and child share one file offset through the inherited descriptor, so the position
    // found here is how far the host read into its stdin file.
    run.stdinOffset = static_cast<long>(::lseek(stdinFile, 0, SEEK_CUR));
    ::close(stdinFile);
  }
  // Just one of the two applies to an ended process; the other field keeps its initial value.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

HostRun request(const std::string& home, const std::string& body,
                const std::map<std::string, std::string>& env, const std::string& program) {
  HostOptions options;
  options.program = program;
  options.args = {testOrigin()};
  options.input = frame(body);
  options.env = env;
  // Set after the caller's variables are copied, so `home` wins over a HOME among them.
  options.env["HOME"] = home;
  return runHost(options);
}

// Returns the words to put in front of a program so that each `call` it or its children make waits
// `micros` microseconds on entry. An empty result means it cannot be done here, with the reason in
// `why`.
std::vector<std::string> slowedSystemCall(const std::string& call, long micros, std::string* why) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) {
    *why = "strace is not installed";
    return {};
  }
  std::vector<std::string> wrapper = {strace,
                                      "-f",
                                      "-qq",
                                      "-o",
                                      "/dev/null",
                                      "-e",
                                      "trace=" + call,
                                      "-e",
                                      "inject=" + call + ":delay_enter=" + std::to_string(micros),
                                      "--"};
  // Tracing may be forbidden (a container without ptrace): try it once.
  std::vector<std::string> probe(wrapper.begin() + 1, wrapper.end());
  probe.push_back("/bin/true");
  const pid_t pid = spawnHost(strace, probe, {}, -1, -1, -1);
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *why = "strace cannot trace processes here";
    return {};
  }
  return wrapper;
}

std::vector<std::string> systemCallHeldOn(const std::string& call, const std::string& path,
                                          const std::string& inject, std::string* why,
                                          const std::vector<std::string>& alsoOn) {
  // Called with no delay, merely to learn whether strace works here; of its words only the program
  // path is reused.
  const std::vector<std::string> probe = slowedSystemCall(call, 0, why);
  if (probe.empty()) return {};
  // Each -P limits tracing to calls that concern that path. With call "rename" and inject
  // "delay_enter=500000" the option reads "inject=rename:delay_enter=500000", and renames of other
  // paths run at full speed.
  std::vector<std::string> wrapper = {probe[0], "-f", "-qq", "-o", "/dev/null", "-P", path};
  for (const auto& other : alsoOn) wrapper.insert(wrapper.end(), {"-P", other});
  wrapper.insert(wrapper.end(),
                 {"-e", "trace=" + call, "-e", "inject=" + call + ":" + inject, "--"});
  return wrapper;
}

// The -y option makes strace print the path behind each descriptor. readSyncTrace depends on it,
// as an fsync names only a number otherwise.
std::vector<std::string> syncTraceWrapper(const std::string& log, std::string* why) {
  std::vector<std::string> wrapper = slowedSystemCall("fsync", 0, why);
  if (wrapper.empty()) return {};
  // A sanitizer build's leak check cannot run under ptrace and would fail the exit.
  return {wrapper[0], "-f",
          "-y",       "-qq",
          "-o",       log,
          "-E",       "ASAN_OPTIONS=detect_leaks=0",
          "-e",       "trace=fsync,fdatasync,rename,renameat,renameat2",
          "--"};
}

// Returns flushes and renames in the order of the log, so a test can check that a file was flushed
// before it was renamed. Calls that failed do not match, because both patterns require a result of
// 0.
std::vector<SyncEvent> readSyncTrace(const std::string& log) {
  // fsync(5</…/.vornelle-x>) = 0; rename("/…/.vornelle-x", "/…/yt-dlp") = 0
  static const std::regex flushed(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>\) = 0)re");
  // Covers the three rename forms: the directory argument before each name is optional, with or
  // without the path that -y adds to it. The first group is the old name, the second the new one.
  static const std::regex renamed(
      R"re(rename(?:at2?)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)", (?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)".*= 0)re");
  std::vector<SyncEvent> events;
  std::istringstream text(readText(log));
  for (std::string line; std::getline(text, line);) {
    std::smatch m;
    if (std::regex_search(line, m, flushed)) events.push_back({true, m[1].str(), ""});
    if (std::regex_search(line, m, renamed)) events.push_back({false, m[1].str(), m[2].str()});
  }
  return events;
}

// Finds a process with `path` open by reading the descriptor links under /proc, and gives -1 when
// there is none or no /proc. The comparison is exact, so `path` must be spelled as the kernel
// reports it.
pid_t processHolding(const std::string& path) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (struct dirent* entry = ::readdir(proc)) {
    // Names that are not numbers, such as "self", turn into 0 and are skipped. The test process is
    // skipped too, since it may hold the file itself.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (struct dirent* fd = ::readdir(fds)) {
      char target[4096];
      // readlink adds no terminating zero, so the string is built from the returned length.
      // Entries that are not links, such as ".", give -1 and are passed over.
      const ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = pid;
    }
    ::closedir(fds);
    if (found > 0) break;
  }
  ::closedir(proc);
  return found;
}

bool eventually(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    ::usleep(20000);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and zero seconds still means one try.
  return done();
}

bool processGone(pid_t pid) {
  // Signal 0 only asks whether the pid exists. A refusal for lack of permission means it does, so
  // only ESRCH counts as gone; a zombie has ended too and merely waits to be reaped.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  return isZombie(pid);
}

// A final line feed starts no further line, but empty lines between others are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

namespace {
bool chattr(const std::string& flag, const std::string& path) {
  ProcessOptions options;
  options.program = "/usr/bin/chattr";
  options.args = {flag, path};
  options.pipeStderr = true;
  auto ran = runProcess(options, std::chrono::seconds(30));
  return ran && ran->status.success();
}
}  // namespace

RefusedFolder::RefusedFolder(std::string path) : path_(std::move(path)) {
  // The immutable flag stops changes in the folder even for root, which permission bits would not.
  // `made` stays false where chattr is absent or the file system or privileges do not allow it.
  made = ::access("/usr/bin/chattr", X_OK) == 0 && chattr("+i", path_);
}

// The flag has to come off again before the folder can be deleted, so this object must end before
// the temporary folder around it.
RefusedFolder::~RefusedFolder() {
  if (made) (void)chattr("-i", path_);
}

// Asks the product's own conversion planning whether the file would need converting for a Mac.
// Empty means it would not; otherwise the text names the codecs and container for the failure
// message.
std::string macPlaybackProblem(const std::string& path) {
  const MediaProbe probe = probeMedia("/usr/bin/ffprobe", path);
  if (probe.verdict != MediaVerdict::media) return "ffprobe reads no media in it";
  const MediaStream* picture = probe.first("video");
  if (picture == nullptr) return "it has no picture";
  const Conversion plan = planConversion(probe, extensionOf(path));
  if (!plan.needed()) return "";
  const MediaStream* sound = probe.first("audio");
  return "it holds " + picture->codec + " (" + picture->tag + ", " + picture->pixelFormat + ")" +
         (sound != nullptr ? " and " + sound->codec : std::string()) + " in " + probe.container;
}

void writeScript(const std::string& path, const std::string& body) {
  writeText(path, "#!/bin/sh\n" + body, 0755);
}

// The host's error output is inherited and so appears among the test's own. The child's pipe ends
// are closed here afterwards, so that its exit shows as end of file in nextReply.
LiveHost::LiveHost(const std::string& home, const std::string& program) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (openPipe(in) != 0 || openPipe(out) != 0) std::abort();
  pid_ = spawnHost(program, {testOrigin()}, {{"HOME", home}, {"PATH", "/usr/bin:/bin"}}, in[0],
                   out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

long LiveHost::inputPipeBytes() const {
#if defined(F_GETPIPE_SZ)
  return ::fcntl(input_, F_GETPIPE_SZ);
#else
  return -1;  // a Mac's pipes tell no size
#endif
}

// Closes the pipes and then kills and reaps a host that has not been waited for, so a failed test
// leaves neither a running process nor a zombie.
LiveHost::~LiveHost() {
  closeInput();
  closeOutput();
  if (pid_ > 0 && !waitStatus_) killNow();
}

// The pipe is blocking, so a large message waits here until the host reads. Partial writes
// continue from where they stopped.
void LiveHost::send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(input_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the host has gone; its ending is checked elsewhere
    at += static_cast<size_t>(n);
  }
}

// An empty string means that the output ended or 60 seconds passed before a whole header came. If
// the body is cut short, the part that arrived is returned.
std::string LiveHost::nextReply() {
  std::string header = readExactly(4);
  if (header.size() < 4) return "";
  uint32_t length;
  std::memcpy(&length, header.data(), 4);
  return readExactly(length);
}

// The host sees end of file on its input. The -1 keeps a second close from hitting a descriptor
// number that has since been reused.
void LiveHost::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void LiveHost::closeOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

// Gives the raw wait status, not the exit code: exit code 3 arrives as 768 and needs WEXITSTATUS.
// Empty means still running. The status is kept, because a process can be reaped only once and
// later calls must answer the same.
std::optional<int> LiveHost::waitForExit(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  while (pid_ > 0 && !waitStatus_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      waitStatus_ = status;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return waitStatus_;
}

void LiveHost::signal(int sig) {
  // Once the process has been reaped its pid may belong to another one, so nothing is sent after
  // that.
  if (pid_ > 0 && !waitStatus_) ::kill(pid_, sig);
}

void LiveHost::killNow() {
  if (pid_ <= 0 || waitStatus_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Stored so that waitForExit reports the kill and the destructor does not try again.
  waitStatus_ = status;
}

std::string LiveHost::readExactly(size_t size) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd p{output_, POLLIN, 0};
    // The short wait lets the loop look at its deadline every 100 ms even when the host stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    // No more than the missing bytes is asked for, so the start of the next frame stays in the
    // pipe for the next call.
    ssize_t n = ::read(output_, buf, std::min(sizeof buf, size - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vornelle::testing
