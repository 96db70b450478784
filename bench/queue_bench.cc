// M downloads started at once through the host, whose queue lets N of them
// run, against the same M downloads run N at a time by yt-dlp alone (the
// worker's arguments, no host, no worker): peak memory of the processes
// involved, peak number of tool processes, and the time to the last "done",
// as ratios. Real yt-dlp and ffmpeg, a 720p VP9 WebM that each download
// re-encodes to MP4, served on 127.0.0.1 by tests/e2e/serve.py.
//
//   vornelle-queue-bench [--downloads M] [--rounds R] [--limit N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "config.h"
#include "files.h"
#include "json.h"
#include "platform.h"
#include "state_store.h"
#include "subprocess.h"
#include "tools.h"
#include "update_record.h"
#include "user_settings.h"

namespace {

using namespace vornelle;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "vornelle-queue-bench: %s\n", text.c_str());
  std::exit(1);
}

std::string ytdlpProgram() {
  const char* chosen = std::getenv("VORNELLE_TEST_YTDLP");
  return chosen && *chosen ? chosen : "/usr/bin/yt-dlp";
}

bool isTool(const processInfo& p) {
  for (const auto& arg : p.args) {
    const std::string name = baseName(arg);
    if (name == "yt-dlp" || name == "ffmpeg" || name == "ffprobe") return true;
    if (arg == "yt_dlp") return true;  // python3 -m yt_dlp
  }
  return false;
}
// A worker of the host under test (other builds' workers may run beside it).
bool isOurWorker(const processInfo& p) {
  return p.args.size() == 3 && p.args[0] == BENCH_HOST_PATH && p.args[1] == "worker";
}

// The processes this benchmark started, directly or through a worker.
std::vector<processInfo> ourProcesses() {
  const auto all = userProcesses();
  std::map<pid_t, const processInfo*> byPid;
  for (const auto& p : all) byPid[p.pid] = &p;
  std::vector<processInfo> ours;
  for (const auto& p : all) {
    for (const processInfo* at = &p; at != nullptr;) {
      if (at->pid == ::getpid() || isOurWorker(*at)) {
        ours.push_back(p);
        break;
      }
      auto parent = byPid.find(at->parent);
      at = parent == byPid.end() || parent->first == at->pid ? nullptr : parent->second;
    }
  }
  return ours;
}

int64_t residentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Peaks of the tool processes and of the memory of every process started
// for the side (the workers and the host among them), sampled every 50 ms.
struct Peaks {
  int tools = 0;
  int64_t bytes = 0;
};
class Sampler {
 public:
  Sampler() : thread_([this] { run(); }) {}
  Peaks stop() {
    running_ = false;
    thread_.join();
    return peaks_;
  }

 private:
  void run() {
    while (running_) {
      int tools = 0;
      int64_t bytes = 0;
      for (const auto& p : ourProcesses()) {
        if (p.pid == ::getpid()) continue;
        if (isTool(p)) ++tools;
        bytes += residentBytes(p.pid);
      }
      peaks_.tools = std::max(peaks_.tools, tools);
      peaks_.bytes = std::max(peaks_.bytes, bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::atomic<bool> running_{true};
  Peaks peaks_;
  std::thread thread_;
};

struct Side {
  Peaks peaks;
  double seconds = 0;
};

// A fresh HOME whose state folder holds the tools and, for the host, the limit.
std::string freshHome(const std::string& root, int run, int limit) {
  const std::string home = joinPath(root, "home-" + std::to_string(run));
  const std::string state = stateDirFor(home);
  if (!makeDirs(toolFolder(state), 0700) || !makeDirs(joinPath(home, "Movies"), 0700)) {
    fail("cannot make " + home);
  }
  for (const auto& [name, program] : {std::pair{"yt-dlp", ytdlpProgram()},
                                      {"ffmpeg", "/usr/bin/ffmpeg"},
                                      {"ffprobe", "/usr/bin/ffprobe"}}) {
    if (::symlink(program.c_str(), joinPath(toolFolder(state), name).c_str()) != 0) {
      fail("cannot link " + program);
    }
  }
  // The benchmark never reaches out for a new yt-dlp.
  (void)writeFile(joinPath(state, kUpdateOffName), "", 0600);
  if (!setMaxDownloads(state, limit)) fail("cannot write the settings");
  return home;
}

Side runHost(const std::string& host, const std::string& home, const std::string& url, int count) {
  ::setenv("HOME", home.c_str(), 1);
  const std::string state = stateDirFor(home);
  Sampler sampler;
  const auto begin = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ProcessOptions options;
    options.program = host;
    options.args = {std::string(config::kAllowedOrigins[0])};
    options.pipeStdin = true;
    options.pipeStdout = true;
    const JsonValue request = {{"Action", "download"},
                               {"URL", url},
                               {"Directory", joinPath(home, "Movies")},
                               {"Title", "Clip " + std::to_string(i)}};
    auto ran = runProcess(options, std::chrono::seconds(30), encodeFrame(encodeJson(request)));
    if (!ran || ran->out.size() < 4) fail("the host did not answer");
    auto reply = nlohmann::json::parse(ran->out.substr(4), nullptr, false);
    if (!reply.contains("id")) fail("the host refused the download: " + ran->out.substr(4));
    ids.push_back(reply["id"]);
  }
  for (const auto& id : ids) {
    for (;;) {
      const downloadStatus s = readStatus(state, id);
      if (s.State == "done") break;
      if (s.State != "running") fail("a download ended " + s.State + ": " + s.Message);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Side side;
  side.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  side.peaks = sampler.stop();
  return side;
}

// yt-dlp as the worker runs it, `limit` at a time, each in a folder of its own.
Side runFloor(const std::string& home, const std::string& url, int count, int limit) {
  ::setenv("HOME", home.c_str(), 1);
  std::vector<std::string> args = {"--ignore-config",
                                   "--no-playlist",
                                   "--socket-timeout",
                                   "20",
                                   "--referer",
                                   url,
                                   "--ffmpeg-location",
                                   "/usr/bin",
                                   "--newline",
                                   "--progress",
                                   "--output",
                                   "video.%(ext)s",
                                   "--merge-output-format",
                                   "mp4/webm/mkv",
                                   "--recode-video",
                                   "mp4",
                                   "--postprocessor-args",
                                   reencodeArguments()};
  const auto inputs = mediaInputArguments();
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"--", url});
  Sampler sampler;
  const auto begin = Clock::now();
  std::vector<ChildProcess> running;
  int started = 0;
  while (started < count || !running.empty()) {
    while (started < count && static_cast<int>(running.size()) < limit) {
      const std::string folder = joinPath(home, "floor-" + std::to_string(started++));
      if (!makeDirs(folder, 0700)) fail("cannot make " + folder);
      ProcessOptions options;
      options.program = ytdlpProgram();
      options.args = args;
      options.workingDirectory = folder;
      options.newProcessGroup = true;
      auto child = startProcess(options);
      if (!child) fail("yt-dlp did not start: " + child.error().text());
      running.push_back(std::move(*child));
    }
    // The first one to end makes room, in whichever order they end.
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      const pid_t ended = ::waitpid(it->pid, &status, WNOHANG);
      if (ended == it->pid) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("yt-dlp failed");
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Side side;
  side.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  side.peaks = sampler.stop();
  return side;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 6, rounds = 2, limit = kDefaultMaxDownloads;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--downloads")
      count = value;
    else if (option == "--rounds")
      rounds = value;
    else if (option == "--limit")
      limit = value;
    else
      fail("unknown option " + option);
  }
  if (count < 1 || rounds < 1 || limit < 1 || limit > kMostMaxDownloads) fail("bad option value");
  ::signal(SIGPIPE, SIG_IGN);

  auto root = createUniqueFolder("/tmp", "vornelle-queue-bench-", 0700);
  if (!root) fail(root.error().text());
  Cleanup removeRoot([&] { removeTree(*root); });
  const std::string media = joinPath(*root, "media");
  if (!makeDirs(media, 0700)) fail("cannot make " + media);
  ProcessOptions make;
  make.program = "/usr/bin/ffmpeg";
  make.args = {"-v",         "error",
               "-f",         "lavfi",
               "-i",         "testsrc=duration=4:size=1280x720:rate=30",
               "-f",         "lavfi",
               "-i",         "sine=frequency=440:duration=4",
               "-shortest",  "-c:v",
               "libvpx-vp9", "-deadline",
               "realtime",   "-cpu-used",
               "8",          "-b:v",
               "2M",         "-c:a",
               "libopus",    joinPath(media, "clip.webm")};
  auto made = runProcess(make, std::chrono::minutes(5));
  if (!made || !made->status.success()) fail("ffmpeg could not make the clip");

  ProcessOptions serve;
  serve.program = "/usr/bin/python3";
  serve.args = {BENCH_SERVE_PATH, media};
  serve.pipeStdout = true;
  auto server = startProcess(serve);
  if (!server) fail("the server did not start");
  Cleanup stopServer([&] {
    server->kill();
    (void)server->wait();
  });
  std::string port;
  char c;
  while (::read(server->stdoutPipe.get(), &c, 1) == 1 && c != '\n') port += c;
  const std::string url = "http://127.0.0.1:" + port + "/clip.webm";

  std::printf("%d downloads of a 4 s 720p VP9 WebM (re-encoded to MP4), %d at a time, %d rounds\n",
              count, limit, rounds);
  std::printf("%-34s %12s %11s %10s\n", "", "peak memory", "peak tools", "last done");
  std::vector<double> memory, tools, time;
  int run = 0;
  for (int round = 0; round < rounds; ++round) {
    const Side host = runHost(BENCH_HOST_PATH, freshHome(*root, run++, limit), url, count);
    const Side floor = runFloor(freshHome(*root, run++, limit), url, count, limit);
    for (const auto& [name, side] :
         {std::pair{"host, all at once, its queue", host}, {"yt-dlp alone, N at a time", floor}}) {
      std::printf("%-34s %9.0f MB %11d %8.1f s\n", name,
                  static_cast<double>(side.peaks.bytes) / 1e6, side.peaks.tools, side.seconds);
    }
    memory.push_back(static_cast<double>(host.peaks.bytes) /
                     static_cast<double>(floor.peaks.bytes));
    tools.push_back(static_cast<double>(host.peaks.tools) / floor.peaks.tools);
    time.push_back(host.seconds / floor.seconds);
  }
  const double m = median(memory), t = median(time);
  std::printf(
      "ratio (median of %d rounds): memory %.2f (target <= 1.30), tool processes %.2f, "
      "time %.3f (target <= 1.05)\n",
      rounds, m, median(tools), t);
  return m <= 1.30 && t <= 1.05 ? 0 : 2;
}
