// Runs the built host as the browser does: a temporary HOME, framed
// standard input, and everything it writes collected.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/subprocess.h"
#include "test_files.h"

namespace vornelle::testing {

// A temporary home folder with the names the host uses inside it.
struct TestHome {
  TempDir home;
  const std::string state = home / "Library/Application Support/Vornelle";
  const std::string bin = state + "/bin";  // the tool folder
  const std::string save = home / "Movies";
};

struct HostRun {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;  // raw standard output
  std::string err;
  long stdinOffset = -1;
  std::vector<std::string> frames() const;       // `out` split into frame bodies
  nlohmann::json reply(size_t index = 0) const;  // a frame body parsed
};

// The PATH a browser on a Mac gives the host.
inline constexpr const char* kBrowserPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The real-tool tests' programs. VORNELLE_TEST_YTDLP, when set, names the
// yt-dlp they must run (scripts/fetch-test-tools.sh fetches the newest),
// VORNELLE_TEST_DENO a Deno; unset, Debian's /usr/bin/yt-dlp is found on
// PATH and there is no Deno.
std::string testYtDlp();
// Puts those that are set into the state folder's bin/ under `home` as
// `yt-dlp` and `deno` (links), as the installer would; with
// VORNELLE_TEST_YTDLP_BUILD (an archive of yt-dlp's directory build) that
// build instead, unpacked and made current as an update does.
void placeTestTools(const std::string& home);

// tests/e2e/serve.py serving `folder` on 127.0.0.1, and its address
// "http://127.0.0.1:<port>"; or why it did not start.
struct MediaServer {
  ChildProcess process;
  std::string base;
};
Result<MediaServer> startMediaServer(const std::string& folder);
// For a suite's SetUpTestSuite: serves `folder`, the server into `server`
// and its address into `base`; "" or why it did not start.
std::string serveSuiteMedia(const std::string& folder, ChildProcess* server, std::string* base);
// For its TearDownTestSuite: the server stopped, if it runs.
void stopSuiteMedia(ChildProcess* server);

// A suite's media, made once into a folder and served on 127.0.0.1 by
// tests/e2e/serve.py. `folder` stays empty when a program the suite needs
// is missing (its cases then skip); `problem` says what failed otherwise.
struct SuiteMedia {
  std::unique_ptr<TempDir> folder;
  ChildProcess server;
  std::string base;  // http://127.0.0.1:<port>
  std::string problem;

  // Needs every program of `tools` and the test's yt-dlp; `make` fills the
  // folder and returns what failed, "" when all went well.
  void start(const std::vector<std::string>& tools,
             const std::function<std::string(const std::string& folder)>& make);
  void stop();
};

// A download asked for as a browser asks it (a browser's PATH), waited for
// through "statusBatch" until it ends: its final status, with its ID as
// "id", its number as "number" and the saved video as "file" when it has one.
nlohmann::json downloadToTheEnd(const std::string& home, const nlohmann::json& body,
                                double seconds = 240);

std::string hostPath();
std::string testOrigin();  // the first allowed origin of this build
// One frame: native-order length and the body.
std::string frame(const std::string& body);

struct HostOptions {
  std::string program;                     // empty: the built host
  std::vector<std::string> args;           // after the program path
  std::string input;                       // written to standard input, then closed
  std::map<std::string, std::string> env;  // added to a minimal environment
  std::string workingDirectory;            // empty: inherit
  double timeoutSeconds = 60;
  // Instead of a pipe: this file as standard input; HostRun::stdinOffset then
  // tells how many bytes the host consumed.
  std::string stdinPath;
  // Write the input in pieces of this size with a pause after each (0: at once),
  // to exercise short reads.
  size_t trickleBytes = 0;
  // No HOME at all (otherwise a test sets it in `env`).
  bool clearEnvironment = false;
  // A program and its arguments that run the host (see slowedSystemCall).
  std::vector<std::string> wrapper;
};
HostRun runHost(const HostOptions& options);

// The host (`program`, empty: the built host) with the test origin, `home`
// as HOME and one framed request.
HostRun request(const std::string& home, const std::string& body,
                const std::map<std::string, std::string>& env = {},
                const std::string& program = "");

// A host process driven step by step, as the browser drives a streamed save:
// frames go in and replies come out one at a time, and the test may close
// either pipe or kill the process between any two of them.
class LiveHost {
 public:
  // The test origin, `home` as HOME; `program` is the built host or a copy of it.
  explicit LiveHost(const std::string& home, const std::string& program = hostPath());
  ~LiveHost();  // kills the host if it still runs
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  bool started() const { return pid_ > 0; }
  // Raw bytes (use frame() for a message); a host that has gone is ignored.
  void send(const std::string& bytes);
  // The next reply's body, or "" when the output ends or nothing comes in a minute.
  std::string nextReply();
  void closeInput();
  void closeOutput();
  // Polls for the process's end: its wait status, or nothing after `seconds`.
  std::optional<int> waitForExit(double seconds);
  void killNow();
  // Sends `sig` (without waiting); the ending is seen with waitForExit.
  void signal(int sig);
  pid_t pid() const { return pid_; }
  // The size of the pipe the host reads its input from, as the system has it
  // now (F_GETPIPE_SZ on the test's end; the host may have raised it).
  long inputPipeBytes() const;

 private:
  std::string readExactly(size_t size);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> waitStatus_;
};

// A HostOptions::wrapper that runs the host and its children under strace
// with every `call` (a system call name) delayed by `micros` microseconds
// before it runs. Empty when strace cannot trace here; `why` then says why.
std::vector<std::string> slowedSystemCall(const std::string& call, long micros, std::string* why);
// The same, for the calls of `call` on `path` (and each of `alsoOn`) alone (a descriptor counts by
// the path it has now), each tampered with by strace's `inject` action
// ("delay_enter=15000000", "delay_exit=10000000:when=1").
std::vector<std::string> systemCallHeldOn(const std::string& call, const std::string& path,
                                          const std::string& inject, std::string* why,
                                          const std::vector<std::string>& alsoOn = {});
// A wrapper (for HostOptions::wrapper) under which strace logs to `log`, in
// order, every flush and rename of the host and of the processes it starts;
// empty, with the reason in `why`, where strace cannot run.
std::vector<std::string> syncTraceWrapper(const std::string& log, std::string* why);
struct SyncEvent {
  bool flush = false;  // else a rename
  std::string path;    // the file flushed, or the rename's source
  std::string target;  // the rename's target
};
std::vector<SyncEvent> readSyncTrace(const std::string& log);
// A process that has `path` open, or -1.
pid_t processHolding(const std::string& path);

// Polls `done` every 20 ms until it holds or `seconds` pass; true if it held.
bool eventually(const std::function<bool()>& done, double seconds = 60);
// The process is dead, or a zombie waiting for its reaper: it runs no more.
bool processGone(pid_t pid);
// What `program --version` prints, "" when it fails or takes two minutes.
std::string versionOutput(const std::string& program);
// The text split at line feeds.
std::vector<std::string> lines(const std::string& text);
// An executable shell script (test fakes for macOS programs and tools).
// What macOS does to a folder whose use the user refused vornelle-host:
// stat works, creating in it fails with EPERM. Made with the immutable
// attribute (chattr +i, root on ext4 and the like), taken off again at the
// end; `made` is false where the volume or the user cannot have it.
class RefusedFolder {
 public:
  explicit RefusedFolder(std::string path);
  ~RefusedFolder();
  RefusedFolder(const RefusedFolder&) = delete;
  RefusedFolder& operator=(const RefusedFolder&) = delete;
  bool made = false;

 private:
  std::string path_;
};

// Why QuickTime would not play the file, as Debian's ffprobe reads it (its
// container and codecs against what a Mac plays); "" when it would.
std::string macPlaybackProblem(const std::string& path);

void writeScript(const std::string& path, const std::string& body);

}  // namespace vornelle::testing
