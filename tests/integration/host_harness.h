// Runs the built host as the browser does: a temporary HOME, framed
// standard input, and everything it writes collected.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornelle::testing {

// A fresh temporary folder, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct HostRun {
  int exitCode = -1;    // -1 when killed by a signal
  int signal = 0;
  std::string out;      // raw standard output
  std::string err;
  long stdinOffset = -1;
  std::vector<std::string> frames() const;  // `out` split into frame bodies
  nlohmann::json reply(size_t index = 0) const;  // a frame body parsed
};

std::string hostPath();
std::string testOrigin();  // the first allowed origin of this build
// One frame: native-order length and the body.
std::string frame(const std::string& body);

struct HostOptions {
  std::vector<std::string> args;                 // after the program path
  std::string input;                             // written to standard input, then closed
  std::map<std::string, std::string> env;        // added to a minimal environment
  std::string workingDirectory;                  // empty: inherit
  double timeoutSeconds = 60;
  // Instead of a pipe: this file as standard input; HostRun::stdinOffset then
  // tells how many bytes the host consumed.
  std::string stdinPath;
  // Write the input in pieces of this size with a pause after each (0: at once),
  // to exercise short reads.
  size_t trickleBytes = 0;
  // No HOME at all (otherwise a test sets it in `env`).
  bool clearEnvironment = false;
};
HostRun runHost(const HostOptions& options);

// The host with the test origin, `home` as HOME and one framed request.
HostRun request(const std::string& home, const std::string& body,
                const std::map<std::string, std::string>& env = {});

// Small file helpers for assertions.
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644);
bool exists(const std::string& path);
mode_t modeOf(const std::string& path);
std::vector<std::string> listDir(const std::string& path);  // sorted names, no . and ..
void makeDirs(const std::string& path);
// Polls `done` every 20 ms until it holds or `seconds` pass; true if it held.
bool eventually(const std::function<bool()>& done, double seconds = 60);
// The process is dead, or a zombie waiting for its reaper: it runs no more.
bool processGone(pid_t pid);
// The text split at line feeds.
std::vector<std::string> lines(const std::string& text);
// An executable shell script (test fakes for macOS programs and tools).
void writeScript(const std::string& path, const std::string& body);

}  // namespace vornelle::testing
