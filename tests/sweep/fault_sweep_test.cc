// Every file-system call of a save path failing in turn. A fault-free run
// under strace counts the calls of each swept kind; then run N fails the
// N-th call of one kind with one error (strace's inject=CALL:error=E:when=N)
// and the outcome is checked: no crash or hang, no success reported without
// the complete file under its final name, no incomplete file under a final
// name, no temporary file or folder left, no "running" record once the
// processes have ended, and no recorded save that was answered with an error.
//
// strace counts each thread's calls on its own: run N fails the N-th call of
// its kind in every thread that makes that many, so a few runs of the
// worker (three threads) fail two calls at once. Where a thread makes more
// calls of one kind than kMaxRunsPerCall, N is sampled evenly (the first and
// the last call always among them); the test's output says where.
//
// Each save path is one row of kPaths: a scene (a fresh HOME with its
// inputs), the command, and a judge that reads what the run reported and
// which files it may or must have left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/config.h"
#include "base/files.h"
#include "base/json.h"
#include "host_harness.h"
#include "release_server.h"
#include "saves/placement.h"
#include "test_volume.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

constexpr const char* kStrace = "/usr/bin/strace";
// A run that takes longer than this hangs (a fault-free one takes a tenth of a second).
constexpr double kRunLimitSeconds = 30;
constexpr size_t kMaxRunsPerCall = 24;

constexpr const char* kId = "5eed0000000000000000000000000021";
constexpr const char* kFolder = "chat_123";
constexpr const char* kFilename = "clip_20250301-1234.mp4";
constexpr const char* kNumber = "20250301-0000000021";
constexpr size_t kVideoBytes = 200000;  // what the downloader stand-in writes
constexpr size_t kChunk = 524288;
constexpr size_t kTelegramBytes = kChunk + 1234;  // two pieces

// The swept system calls and the errors each one fails with. Names unknown
// on this architecture are skipped ("?" below). close is left out: strace
// fails a call by not making it, and a close not made keeps its descriptor
// (the write end of a pipe then never reports its end), which no real close
// failure does: close(2) frees the descriptor even when it reports an error.
struct CallKind {
  std::vector<std::string> calls;
  std::vector<std::string> errors;
};
const std::vector<CallKind>& sweptCalls() {
  static const std::vector<CallKind> kinds = {
      {{"open", "openat", "creat"}, {"EIO", "EACCES"}},
      {{"write", "pwrite64"}, {"EIO", "ENOSPC"}},
      {{"fsync", "fdatasync", "ftruncate", "fallocate"}, {"EIO", "ENOSPC"}},
      {{"rename", "renameat", "renameat2"}, {"EIO", "EXDEV"}},
      {{"link", "linkat"}, {"EIO", "EXDEV"}},
      {{"read",       "pread64", "getdents64", "unlink",    "unlinkat",   "mkdir", "mkdirat",
        "rmdir",      "chmod",   "fchmod",     "fchmodat",  "stat",       "lstat", "fstat",
        "newfstatat", "statx",   "access",     "faccessat", "faccessat2", "flock"},
       {"EIO"}},
  };
  return kinds;
}

std::vector<std::string> errorsOf(const std::string& call) {
  for (const auto& kind : sweptCalls()) {
    if (std::find(kind.calls.begin(), kind.calls.end(), call) != kind.calls.end()) {
      return kind.errors;
    }
  }
  return {};
}

std::string everySweptCall() {
  std::string list;
  for (const auto& kind : sweptCalls()) {
    for (const auto& call : kind.calls) list += (list.empty() ? "?" : ",?") + call;
  }
  return list;
}

std::string pattern(size_t size, char first, int period) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i % period);
  return bytes;
}
std::string videoBytes() { return pattern(kVideoBytes, 'a', 26); }

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every entry below `root`, as paths, links not followed.
void walk(const std::string& root, std::vector<std::string>* out) {
  for (const auto& name : listDir(root)) {
    const std::string path = root + "/" + name;
    out->push_back(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(path, out);
  }
}

void removeContents(const std::string& folder) {
  std::vector<std::string> all;
  walk(folder, &all);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (::unlink(it->c_str()) != 0) ::rmdir(it->c_str());
  }
}

// One run's world: a fresh HOME, the folders whose files are checked, and
// what the judge found the run may or must have left there.
// Scenes live in memory where they can: the sweep is about failures, and a
// flush to a real disk would cost a tenth of a second a run.
std::string sceneRoot() {
  struct stat st;
  return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0
             ? "/dev/shm"
             : "/tmp";
}
// Another volume than the scenes', or "" when there is none.
std::string otherVolume() {
  struct stat a, b;
  if (::stat("/tmp", &a) != 0 || ::stat(sceneRoot().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    return "";
  }
  return sceneRoot() == "/tmp" ? "/dev/shm" : "/tmp";
}

struct SceneHome {
  TempDir home{sceneRoot()};
  const std::string state = home / "Library/Application Support/Vornelle";
  const std::string bin = state + "/bin";
  const std::string save = home / "Movies";
};

struct Scene {
  SceneHome where;
  std::unique_ptr<TempDir> elsewhere;   // a folder on another volume, where a row needs one
  std::string saveFolder = where.save;  // a path's row may put it on another volume
  // Trees in which every visible file must be a final file of this run and
  // nothing may begin with ".vornelle-" (the state folder is always one).
  std::vector<std::string> watched;
  std::set<std::string> inputs;               // visible files the scene made
  std::map<std::string, std::string> finals;  // may exist, then whole
  std::set<std::string> promised;             // must exist
  std::vector<std::string> problems;          // found by the judge
};

struct SweepPath {
  std::string name;
  bool followChildren = true;  // also fail the calls of the processes it starts
  // Makes the inputs and returns the command (the wrapper is added later).
  std::function<HostOptions(Scene&)> prepare;
  // Reads what the run reported; fills finals, promised and problems.
  // Returns whether the run reported success.
  std::function<bool(Scene&, const HostRun&)> judge;
  // Where the row cannot run here: the reason, else "".
  std::function<std::string()> unavailable = [] { return std::string(); };
};

// ------------------------------------------------------------- the scenes

void installTools(const Scene& s) {
  makeDirs(s.where.bin);
  writeText(s.where.bin + "/yt-dlp", readText(VORNELLE_UNSWEPT_DOWNLOADER), 0755);
  writeScript(s.where.bin + "/ffmpeg", "exit 0\n");
  writeScript(s.where.bin + "/ffprobe", "exit 0\n");
}

HostOptions hostWith(const Scene& s, const std::string& input) {
  HostOptions options;
  options.args = {testOrigin()};
  options.input = input;
  options.env["HOME"] = s.where.home.path();
  return options;
}

json statusOf(const Scene& s, const std::string& id) {
  return json::parse(readText(s.where.state + "/" + id + ".status"), nullptr, false);
}

// A download's record: "done" promises its file; a video under the final
// name with any other record is a saved video the user is not told about.
// An empty `finalPath` takes the one the record names.
bool judgeDownloadRecord(Scene& s, const std::string& id, std::string finalPath) {
  const json record = statusOf(s, id);
  const std::string state = record.is_object() ? record.value("state", "") : "";
  if (finalPath.empty()) {
    const json files = record.is_object() ? record.value("files", json::array()) : json::array();
    if (files.size() != 1 || !files[0].is_string()) return false;
    finalPath = files[0];
  }
  s.finals[finalPath] = videoBytes();
  if (state != "done") {
    // A folder that would not flush keeps the complete video, and the
    // record says where.
    const bool told =
        state == "error" && record.value("message", "") == unconfirmedSentence(finalPath);
    if (exists(finalPath) && !told) {
      s.problems.push_back("video saved, but recorded as \"" + state + "\"");
    }
    return false;
  }
  const json files = record.value("files", json::array());
  if (files != json::array({finalPath})) {
    s.problems.push_back("\"done\" names " + files.dump());
    return false;
  }
  s.promised.insert(finalPath);
  return true;
}

std::string workerRequest(const Scene& s) {
  return json{{"Action", "download"},
              {"URL", "https://media.example/v.mp4"},
              {"Directory", s.saveFolder},
              {"Title", "clip"},
              {"Filename", kNumber}}
      .dump();
}

// The worker as the download start leaves it: the directory file, the first
// "running" record, and the request on its standard input.
HostOptions prepareWorker(Scene& s) {
  installTools(s);
  makeDirs(s.where.state);
  writeText(s.where.state + "/" + kId + ".directory", s.saveFolder, 0600);
  writeText(s.where.state + "/" + kId + ".status", R"({"state":"running","filesExist":false})",
            0600);
  HostOptions options;
  options.args = {"worker", kId};
  options.input = workerRequest(s);
  options.env["HOME"] = s.where.home.path();
  options.env["PATH"] = "/usr/bin:/bin";
  return options;
}

bool judgeWorker(Scene& s, const HostRun&) {
  return judgeDownloadRecord(s, kId, s.saveFolder + "/clip_" + kNumber + ".mp4");
}

json streamedRequest(const Scene& s) {
  return {{"Action", "receiveTelegramDownload"},
          {"ID", kId},
          {"Directory", s.saveFolder},
          {"Folder", kFolder},
          {"Filename", kFilename},
          {"TotalBytes", static_cast<int64_t>(kTelegramBytes)}};
}

std::string telegramBytes() { return pattern(kTelegramBytes, 'A', 26); }
std::string telegramTarget(const Scene& s) {
  return s.saveFolder + "/Telegram/" + kFolder + "/" + kFilename;
}

// A Telegram save answered with its ID promises its record and file; one
// answered with an error leaves neither.
bool judgeTelegram(Scene& s, const HostRun& run) {
  const auto frames = run.frames();
  const json last = frames.empty() ? json() : json::parse(frames.back(), nullptr, false);
  const bool answered = last.is_object() && last.value("id", "") == kId;
  const bool refused = last.is_object() && last.contains("error");
  const std::string target = telegramTarget(s);
  s.finals[target] = telegramBytes();
  const json record = statusOf(s, kId);
  const bool recorded = record.is_object();
  if (recorded) {
    if (record.value("state", "") != "done" ||
        record.value("files", json::array()) != json::array({target})) {
      s.problems.push_back("record " + record.dump());
    }
    s.promised.insert(target);
  }
  if (answered && !recorded) s.problems.push_back("answered with the ID, but not recorded");
  if (refused && recorded) s.problems.push_back("answered " + frames.back() + ", but recorded");
  if (!answered && !refused && recorded) s.problems.push_back("recorded, but not answered");
  if (!recorded && exists(target)) s.problems.push_back("video saved, but not recorded");
  if (answered) s.promised.insert(target);
  return answered;
}

HostOptions prepareStreamed(Scene& s) {
  std::string input = frame(streamedRequest(s).dump());
  const std::string bytes = telegramBytes();
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    input += frame(json{{"Chunk", base64Encode(bytes.substr(at, kChunk))}}.dump());
  }
  return hostWith(s, input + frame(R"({"Finish":true})"));
}

// The staged save of a file the browser put into a "Quendra-Telegram"
// folder below `stagingRoot`; the host never changes it.
HostOptions prepareStaged(Scene& s, const std::string& stagingRoot) {
  const std::string source = stagingRoot + "/Quendra-Telegram/" + kId + ".mp4";
  makeDirs(stagingRoot + "/Quendra-Telegram");
  writeText(source, telegramBytes(), 0644);
  s.inputs.insert(source);
  json body = streamedRequest(s);
  body["Action"] = "saveTelegramDownload";
  body["Source"] = source;
  return hostWith(s, frame(body.dump()));
}

bool judgeStaged(Scene& s, const HostRun& run) {
  const bool answered = judgeTelegram(s, run);
  for (const auto& source : s.inputs) {
    if (readText(source) != telegramBytes()) s.problems.push_back("staged file changed");
  }
  return answered;
}

HostOptions prepareDownloadStart(Scene& s) {
  installTools(s);
  const json body = {{"Action", "download"},
                     {"URL", "https://media.example/v.mp4"},
                     {"Directory", s.saveFolder},
                     {"Title", "clip"}};
  return hostWith(s, frame(body.dump()));
}

// The host alone is traced; the worker it starts runs unharmed, and is
// waited for here.
bool judgeDownloadStart(Scene& s, const HostRun& run) {
  const json reply = run.reply();
  const std::string id = reply.is_object() ? reply.value("id", "") : "";
  const auto statuses = [&] {
    std::vector<std::string> ids;
    for (const auto& name : listDir(s.where.state)) {
      if (name.size() == 39 && name.substr(32) == ".status") ids.push_back(name.substr(0, 32));
    }
    return ids;
  };
  // The worker's final record lands before its last clean-up: wait for both.
  eventually(
      [&] {
        for (const auto& each : statuses()) {
          if (statusOf(s, each).value("state", "") == "running") return false;
        }
        for (const auto& name : listDir(s.where.state)) {
          if (name.starts_with(".vornelle-")) return false;
        }
        return true;
      },
      kRunLimitSeconds);
  bool succeeded = false;
  for (const auto& each : statuses()) {
    const std::string finalPath =
        each == id ? s.saveFolder + "/clip_" + reply.value("number", "") + ".mp4" : "";
    const bool done = judgeDownloadRecord(s, each, finalPath);
    if (each == id) succeeded = done;
    if (each != id && done) s.problems.push_back("a download saved without its ID answered");
  }
  if (!id.empty() && statuses().empty()) s.problems.push_back("answered with an ID, no record");
  return succeeded;
}

// The installer from an unpacked package inside the HOME.
const char* const kPackageTools[][2] = {{"yt-dlp", "tools/yt-dlp"},
                                        {"ffmpeg", "tools/amd64/ffmpeg"},
                                        {"ffprobe", "tools/amd64/ffprobe"}};
constexpr const char* kManifestName = "com.quendra.video_downloader.json";

std::string packageFolder(const Scene& s) { return s.where.home / "Package"; }

HostOptions prepareInstaller(Scene& s) {
  const std::string root = packageFolder(s);
  makeDirs(root + "/tools/amd64");
  writeText(root + "/vornelle-host", readText(hostPath()), 0755);
  for (const auto& tool : kPackageTools) {
    writeText(root + "/" + tool[1], std::string("bytes of ") + tool[0], 0644);
  }
  s.watched = {s.where.home / "Library"};
  HostOptions options;
  options.program = root + "/vornelle-host";
  options.args = {"install"};
  options.env["HOME"] = s.where.home.path();
  return options;
}

bool judgeInstaller(Scene& s, const HostRun& run) {
  const std::string state = s.where.state;
  for (const auto& tool : kPackageTools) {
    s.finals[state + "/bin/" + tool[0]] = std::string("bytes of ") + tool[0];
  }
  s.finals[state + "/vornelle-host"] = readText(hostPath());
  std::string origins;
  for (auto origin : config::kAllowedOrigins) {
    origins += (origins.empty() ? "\"" : ",\"") + std::string(origin) + "\"";
  }
  const std::string manifest = "{\"allowed_origins\":[" + origins +
                               "],\"description\":\"Vornelle for macOS\",\"name\":\"com.quendra."
                               "video_downloader\",\"path\":\"" +
                               state + "/vornelle-host\",\"type\":\"stdio\"}";
  for (const char* browser : {"Google/Chrome", "Microsoft Edge"}) {
    s.finals[s.where.home / ("Library/Application Support/" + std::string(browser) +
                             "/NativeMessagingHosts/" + kManifestName)] = manifest;
  }
  const bool succeeded = run.exitCode == 0;
  if (succeeded) {
    for (const auto& [path, bytes] : s.finals) s.promised.insert(path);
  } else if (run.err.empty() && run.signal == 0) {
    s.problems.push_back("failed without saying why");
  }
  return succeeded;
}

// The update of yt-dlp: an older fake yt-dlp installed, a newer one served
// verified by the local release server (made on first use, for all runs).
// bin/yt-dlp is at every moment the old or the new program, whole, and the
// new one only where the record says "updated".
const std::string kOldTool = fakeRelease("/dev/null", "2026.06.01");
const std::string kNewTool = fakeRelease("/dev/null", "2026.11.30");

ReleaseServer* releaseServer() {
  static const std::unique_ptr<ReleaseServer> server = [] {
    auto made = std::make_unique<ReleaseServer>();
    makeDirs(made->root + "/sweep");
    publishRelease(made->root + "/sweep", kNewTool, made->keyHome);
    return made;
  }();
  return server.get();
}

HostOptions prepareToolsUpdate(Scene& s) {
  makeDirs(s.where.bin);
  writeText(s.where.bin + "/yt-dlp", kOldTool, 0700);
  HostOptions options;
  options.program = VORNELLE_RELEASE_HOST_PATH;
  options.args = {"update-tools"};
  options.env = {{"HOME", s.where.home.path()},
                 {"CURL_CA_BUNDLE", releaseServer()->certificate},
                 {"VORNELLE_TEST_RELEASE_URL", releaseServer()->url("sweep")}};
  return options;
}

bool judgeToolsUpdate(Scene& s, const HostRun& run) {
  const std::string recordPath = s.where.state + "/tools-update.json";
  const json record =
      exists(recordPath) ? json::parse(readText(recordPath), nullptr, false) : json::object();
  if (!record.is_object()) {
    s.problems.push_back("tools-update.json is not whole: " + readText(recordPath));
  }
  const std::string outcome = record.is_object() ? record.value("outcome", "") : "";
  const std::string tool = s.where.bin + "/yt-dlp";
  const std::string previous = s.where.bin + "/yt-dlp.previous";
  const std::string bytes = exists(tool) ? readText(tool) : "";
  // The new program is a link to its directory build: the mode is the program's.
  char real[PATH_MAX];
  const std::string program = ::realpath(tool.c_str(), real) != nullptr ? real : tool;
  if (bytes != kOldTool && bytes != kNewTool) {
    s.problems.push_back(exists(tool) ? "bin/yt-dlp is neither program" : "bin/yt-dlp is missing");
  } else if (modeOf(program) != 0700u) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(modeOf(program)));
    s.problems.push_back("bin/yt-dlp has mode " + std::string(mode));
  } else if (outcome == "updated" && bytes != kNewTool) {
    s.problems.push_back("recorded \"updated\", but bin/yt-dlp is the old program");
  } else if (!outcome.empty() && outcome != "updated" && bytes != kOldTool) {
    s.problems.push_back("recorded \"" + outcome + "\", but bin/yt-dlp is the new program");
  }
  if (exists(previous) && readText(previous) != kOldTool) {
    s.problems.push_back("bin/yt-dlp.previous is not the old program");
  }
  return outcome == "updated" && run.exitCode == 0;
}

// ------------------------------------------------------------- the paths

// The exFAT volume of the row without hard links, mounted once for all its runs.
NoLinkVolume* noLinkVolume() {
  static NoLinkVolume volume(16);
  return &volume;
}

const std::vector<SweepPath>& sweepPaths() {
  static const std::vector<SweepPath> paths = {
      {"TelegramStreamed", true, prepareStreamed, judgeTelegram},
      {"TelegramStaged", true,
       [](Scene& s) { return prepareStaged(s, s.where.home / "Downloads"); }, judgeStaged},
      {"PlacementByCopy", true,
       [](Scene& s) {
         // The staged file on another volume: the video is copied.
         s.elsewhere = std::make_unique<TempDir>(otherVolume());
         return prepareStaged(s, s.elsewhere->path());
       },
       judgeStaged, [] { return otherVolume().empty() ? "/tmp and /dev/shm are one volume" : ""; }},
      {"DownloadStart", false, prepareDownloadStart, judgeDownloadStart},
      {"Worker", true, prepareWorker, judgeWorker},
      {"WorkerWithoutHardLinks", true,
       [](Scene& s) {
         s.saveFolder = noLinkVolume()->path();
         removeContents(s.saveFolder);
         return prepareWorker(s);
       },
       judgeWorker,
       [] { return noLinkVolume()->mounted() ? "" : "no exFAT volume: " + noLinkVolume()->why(); }},
      {"Installer", true, prepareInstaller, judgeInstaller},
      {"ToolsUpdate", true, prepareToolsUpdate, judgeToolsUpdate,
       [] { return kKeyHome.empty() ? "no GnuPG when this build was configured" : ""; }},
  };
  return paths;
}

// ------------------------------------------------------------- the allow-list

struct Allowance {
  std::string call;                   // "" for any
  std::vector<std::string> problems;  // the beginnings of the problems' texts
  std::function<bool(const HostRun&)> when;
  const char* reason;
};

bool notLoaded(const HostRun& run) {
  return run.exitCode == 127 &&
         run.err.find("error while loading shared libraries") != std::string::npos;
}

const std::vector<Allowance>& allowances() {
  static const std::vector<Allowance> list = {
      {"",
       {"\"running\" record left"},
       notLoaded,
       "The dynamic loader could not read the program or a library, so no code of ours ran; "
       "the download start's \"running\" record turns into \"The download worker stopped "
       "responding.\" after 600 seconds."},
      {"write",
       {"recorded, but not answered", "answered {\"error\":\"write standard output: ",
        "a download saved without its ID answered"},
       [](const HostRun&) { return true; },
       "The reply's own write to the browser failed after the work was recorded: the browser "
       "gets no answer or the text of that failure, and a retried Telegram save is told \"This "
       "Telegram download has already been recorded.\"."},
  };
  return list;
}

const Allowance* allowed(const std::string& call, const std::string& problem, const HostRun& run) {
  for (const auto& a : allowances()) {
    if (!a.call.empty() && a.call != call) continue;
    for (const auto& prefix : a.problems) {
      if (startsWith(problem, prefix) && a.when(run)) return &a;
    }
  }
  return nullptr;
}

// ------------------------------------------------------------- running

std::vector<std::string> straceWrapper(const SweepPath& path,
                                       const std::vector<std::string>& tail) {
  std::vector<std::string> wrapper = {kStrace};
  if (path.followChildren) wrapper.insert(wrapper.end(), {"-f", "--seccomp-bpf"});
  // A sanitizer build's leak check cannot run under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0";
  wrapper.insert(wrapper.end(), {"-qq", "-E", "ASAN_OPTIONS=" + options});
  wrapper.insert(wrapper.end(), tail.begin(), tail.end());
  wrapper.push_back("--");
  return wrapper;
}

struct Fault {
  std::string call;
  std::string error;
  size_t nth;
  std::string text() const { return call + " #" + std::to_string(nth) + " " + error; }
};

struct RunResult {
  HostRun run;
  bool succeeded = false;
  std::vector<std::string> problems;
};

RunResult runOnce(const SweepPath& path, const std::vector<std::string>& straceArgs) {
  Scene scene;
  scene.watched = {scene.where.state};
  HostOptions options = path.prepare(scene);
  makeDirs(scene.saveFolder);
  if (scene.watched.size() == 1) scene.watched.push_back(scene.saveFolder);
  options.wrapper = straceWrapper(path, straceArgs);
  options.timeoutSeconds = kRunLimitSeconds;
  RunResult result;
  result.run = runHost(options);
  const HostRun& run = result.run;
  result.succeeded = path.judge(scene, run);
  auto& problems = result.problems;
  problems = scene.problems;
  if (run.signal != 0) {
    problems.push_back(run.signal == SIGKILL ? "hung (killed after the time limit)"
                                             : "ended by signal " + std::to_string(run.signal));
  }
  for (const auto& file : scene.promised) {
    if (!exists(file)) problems.push_back("success reported, but " + file + " is missing");
  }
  for (const auto& tree : scene.watched) {
    std::vector<std::string> all;
    walk(tree, &all);
    for (const auto& entry : all) {
      const std::string name = baseName(entry);
      if (startsWith(name, ".vornelle-")) problems.push_back("left behind: " + entry);
      struct stat st;
      if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || name.front() == '.') continue;
      if (startsWith(entry, scene.where.state + "/")) {
        if (endsWith(name, ".status") &&
            readText(entry).find(R"("state":"running")") != std::string::npos) {
          problems.push_back("\"running\" record left: " + name);
        }
        if (scene.finals.count(entry) == 0) continue;  // state files are judged by the row
      }
      if (scene.inputs.count(entry) != 0) continue;
      const auto final = scene.finals.find(entry);
      if (final == scene.finals.end()) {
        problems.push_back("a file under a name nobody recorded: " + entry);
      } else if (readText(entry) != final->second) {
        problems.push_back("incomplete file under a final name: " + entry);
      }
    }
  }
  return result;
}

// Per system call, the most calls any one process or thread made.
std::map<std::string, size_t> countCalls(const SweepPath& path, std::string* failure) {
  TempDir logs;
  const std::string log = logs / "calls";
  RunResult clean = runOnce(path, {"-o", log, "-e", "trace=" + everySweptCall()});
  if (!clean.problems.empty()) *failure = "the fault-free run: " + clean.problems.front();
  if (!clean.succeeded) *failure = "the fault-free run failed: " + clean.run.out + clean.run.err;
  static const std::regex line(R"(^(?:(\d+) +)?([a-z_0-9]+)\()");
  std::map<std::pair<std::string, std::string>, size_t> perThread;
  std::istringstream text(readText(log));
  for (std::string entry; std::getline(text, entry);) {
    std::smatch m;
    if (std::regex_search(entry, m, line)) ++perThread[{m[1].str(), m[2].str()}];
  }
  std::map<std::string, size_t> most;
  for (const auto& [key, count] : perThread) most[key.second] = std::max(most[key.second], count);
  return most;
}

// 1..count, or kMaxRunsPerCall of them evenly spread, first and last included.
std::vector<size_t> chosenCalls(size_t count) {
  std::vector<size_t> out;
  if (count <= kMaxRunsPerCall) {
    for (size_t n = 1; n <= count; ++n) out.push_back(n);
    return out;
  }
  for (size_t k = 0; k < kMaxRunsPerCall; ++k) {
    out.push_back(1 + (k * (count - 1) + (kMaxRunsPerCall - 1) / 2) / (kMaxRunsPerCall - 1));
  }
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string straceUnavailable() {
  if (::access(kStrace, X_OK) != 0) return "strace is not installed";
  std::string why;
  if (slowedSystemCall("fsync", 0, &why).empty()) return why;
  return "";
}

class FaultSweep : public ::testing::TestWithParam<SweepPath> {};

void PrintTo(const SweepPath& path, std::ostream* out) { *out << path.name; }

TEST_P(FaultSweep, EveryFileSystemCallFailingInTurn) {
  const SweepPath& path = GetParam();
  if (const std::string why = straceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = path.unavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto started = std::chrono::steady_clock::now();

  std::string failure;
  const auto counts = countCalls(path, &failure);
  ASSERT_TRUE(failure.empty()) << failure;

  std::vector<Fault> faults;
  std::string sampled;
  for (const auto& [call, count] : counts) {
    const auto chosen = chosenCalls(count);
    if (chosen.size() < count) {
      sampled += " " + call + " " + std::to_string(chosen.size()) + " of " + std::to_string(count);
    }
    for (const auto& error : errorsOf(call)) {
      for (size_t n : chosen) faults.push_back({call, error, n});
    }
  }

  std::map<std::string, int> allowedCount;
  int failed = 0;
  for (const auto& fault : faults) {
    RunResult result = runOnce(path, {"-o", "/dev/null", "-e", "trace=" + fault.call, "-e",
                                      "inject=" + fault.call + ":error=" + fault.error +
                                          ":when=" + std::to_string(fault.nth)});
    for (const auto& problem : result.problems) {
      if (const Allowance* a = allowed(fault.call, problem, result.run)) {
        ++allowedCount[a->reason];
        continue;
      }
      ++failed;
      ADD_FAILURE() << path.name << ", " << fault.text() << ": " << problem << "\n  exit "
                    << result.run.exitCode << ", stderr: " << result.run.err;
    }
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[sweep] %s: %zu faulty runs in %.1f s, %d problems%s%s\n", path.name.c_str(),
              faults.size(), seconds, failed, sampled.empty() ? "" : "; sampled:", sampled.c_str());
  for (const auto& [reason, count] : allowedCount) {
    std::printf("[sweep]   allowed %d times: %s\n", count, reason.c_str());
  }
  RecordProperty("runs", static_cast<int>(faults.size()));
  RecordProperty("seconds", static_cast<int>(seconds));
}

INSTANTIATE_TEST_SUITE_P(SavePaths, FaultSweep, ::testing::ValuesIn(sweepPaths()),
                         [](const ::testing::TestParamInfo<SweepPath>& row) {
                           return row.param.name;
                         });

}  // namespace
}  // namespace vornelle::testing
