// M downloads started at once through the host, whose queue lets N of them
// run, against the same M downloads run N at a time by yt-dlp alone (the
// worker's arguments, no host, no worker): the time to the last "done", the
// peak memory of the processes involved and of tool processes, as ratios;
// and what the workers cost while they wait in line: their CPU time, their
// wake-ups (context switches) and their memory. Real yt-dlp, served on
// 127.0.0.1 by tests/e2e/serve.py: a small H.264 MP4 (--clip mp4, kept as it
// is) or a 720p VP9 WebM that each download re-encodes to MP4 (--clip webm).
// The host's ffprobe, which checks each downloaded file, is Debian's unless
// --ffprobe names another (a self-contained one, as the Mac package ships).
//
//   vornelle-queue-bench [--downloads M] [--rounds R] [--limit N] [--clip mp4|webm]
//                        [--ffprobe PROGRAM] [--cpus LIST]
// --cpus 4,5 runs the downloads of both sides on CPUs 4 and 5 and the
// benchmark's sampling and the server on the others.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/processes.h"
#include "base/subprocess.h"
#include "download/download_progress.h"
#include "download/download_queue.h"
#include "download/tools.h"
#include "protocol/frame.h"
#include "state/download_status.h"
#include "state/state_store.h"
#include "state/status_reader.h"
#include "state/user_settings.h"
#include "updates/update_record.h"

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

bool isTool(const ProcessInfo& p) {
  for (const auto& arg : p.args) {
    const std::string name = baseName(arg);
    if (name == "yt-dlp" || name == "ffmpeg" || name == "ffprobe") return true;
    if (arg == "yt_dlp") return true;  // python3 -m yt_dlp
  }
  return false;
}
// A worker of the host under test (other builds' workers may run beside it).
bool isOurWorker(const ProcessInfo& p) {
  return p.args.size() == 3 && p.args[0] == BENCH_HOST_PATH && p.args[1] == "worker";
}

// The processes this benchmark started, directly or through a worker.
std::vector<ProcessInfo> ourProcesses() {
  const auto all = userProcesses();
  std::map<pid_t, const ProcessInfo*> byPid;
  for (const auto& p : all) byPid[p.pid] = &p;
  std::vector<ProcessInfo> ours;
  for (const auto& p : all) {
    for (const ProcessInfo* at = &p; at != nullptr;) {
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

// A process's memory from smaps_rollup, in bytes: resident, proportional
// (each shared page divided among the processes that map it) and private.
struct Memory {
  int64_t resident = 0;
  int64_t proportional = 0;
  int64_t own = 0;
};
Memory memoryOf(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  std::getline(rollup, line);  // the mappings it sums up
  while (std::getline(rollup, line)) {
    const size_t colon = line.find(':');
    const std::string key = line.substr(0, colon);
    const int64_t bytes =
        colon == std::string::npos ? 0 : std::atoll(line.c_str() + colon + 1) << 10;
    if (key == "Rss") m.resident = bytes;
    if (key == "Pss") m.proportional = bytes;
    if (key == "Private_Clean" || key == "Private_Dirty") m.own += bytes;
  }
  return m;
}

// With --cpus, both sides' downloads run on those CPUs and the benchmark's
// own sampling, and the local server that stands in for the sites, on the
// others: measuring then takes nothing from what is measured.
struct CpuSplit {
  bool on = false;
  cpu_set_t measured{};
  cpu_set_t others{};
};
CpuSplit gCpus;

void pinThisThread(const cpu_set_t& set) {
  if (::sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin a thread to its CPUs");
}

void splitCpus(const std::string& list) {
  if (list.empty()) return;
  if (::sched_getaffinity(0, sizeof gCpus.others, &gCpus.others) != 0) fail("no CPU list");
  CPU_ZERO(&gCpus.measured);
  for (size_t at = 0; at < list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    char* end = nullptr;
    const long cpu = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || cpu < 0 || cpu >= CPU_SETSIZE ||
        !CPU_ISSET(cpu, &gCpus.others)) {
      fail("--cpus: \"" + item + "\" is not a CPU this process may use");
    }
    CPU_SET(cpu, &gCpus.measured);
    at = comma + 1;
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &gCpus.measured)) CPU_CLR(cpu, &gCpus.others);
  }
  if (CPU_COUNT(&gCpus.others) == 0) fail("--cpus: leave the benchmark a CPU of its own");
  gCpus.on = true;
}

// The entries of a folder of /proc (a process's threads, its descriptors).
int64_t countEntries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  Cleanup closeDir([dir] { ::closedir(dir); });
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  return count;
}

// One thread's CPU time and context switches (voluntary or not) so far.
struct Usage {
  int64_t cpuNanos = 0;
  int64_t switches = 0;
};
std::map<std::string, Usage> threadUsage(pid_t pid) {
  std::map<std::string, Usage> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  Cleanup closeDir([dir] { ::closedir(dir); });
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    Usage u;
    std::ifstream(task + "/schedstat") >> u.cpuNanos;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) u.switches += std::atoll(line.c_str() + std::strlen(key));
      }
    }
    threads[entry->d_name] = u;
  }
  return threads;
}

// What the workers cost while they wait in line: each one from the first
// sample that finds it waiting to the last, its threads together (one born
// meanwhile counts from nothing, one that ended with its last figures).
class WaitingCost {
 public:
  struct Total {
    double waited = 0;  // seconds, all workers together
    double cpu = 0;     // seconds
    int64_t wakeUps = 0;
  };
  void sample(pid_t pid, Clock::time_point now) {
    auto threads = threadUsage(pid);
    auto [at, fresh] = workers_.try_emplace(pid);
    Worker& w = at->second;
    if (fresh) {
      w.since = now;
      w.first = threads;
    }
    w.until = now;
    for (const auto& [tid, u] : threads) {
      w.first.try_emplace(tid);
      w.last[tid] = u;
    }
  }
  Total sum() const {
    Total t;
    for (const auto& [pid, w] : workers_) {
      t.waited += std::chrono::duration<double>(w.until - w.since).count();
      for (const auto& [tid, u] : w.last) {
        const Usage& from = w.first.at(tid);
        t.cpu += static_cast<double>(u.cpuNanos - from.cpuNanos) / 1e9;
        t.wakeUps += u.switches - from.switches;
      }
    }
    return t;
  }

 private:
  struct Worker {
    Clock::time_point since, until;
    std::map<std::string, Usage> first, last;
  };
  std::map<pid_t, Worker> workers_;
};

// Peaks of the tool processes and of the memory of every process started
// for the side (the workers and the host among them): resident sizes every
// 100 ms, proportional ones every second. For the host, which workers wait
// and what they cost (every second: the sampling is work the downloads
// share the machine with), and the average memory of one when most waited.
struct Peaks {
  int tools = 0;
  int processes = 0;    // every process of the side (the benchmark's own not counted)
  int64_t threads = 0;  // their threads together, every second
  int64_t descriptors = 0;
  int64_t resident = 0;
  int64_t proportional = 0;
  int waiting = 0;
  Memory waiter;
  WaitingCost::Total waitingCost;
};
class Sampler {
 public:
  explicit Sampler(std::string stateDir = "")
      : stateDir_(std::move(stateDir)), thread_([this] { run(); }) {}
  Peaks stop() {
    running_ = false;
    thread_.join();
    peaks_.waitingCost = cost_.sum();
    return peaks_;
  }

 private:
  void run() {
    if (gCpus.on) pinThisThread(gCpus.others);
    for (int n = 0; running_; ++n) {
      const auto processes = ourProcesses();
      int tools = 0, count = 0;
      int64_t resident = 0, proportional = 0, threads = 0, descriptors = 0;
      for (const auto& p : processes) {
        if (p.pid == ::getpid()) continue;
        ++count;
        if (isTool(p)) ++tools;
        resident += residentBytes(p.pid);
        if (n % 10 == 0) {
          proportional += memoryOf(p.pid).proportional;
          threads += countEntries("/proc/" + std::to_string(p.pid) + "/task");
          descriptors += countEntries("/proc/" + std::to_string(p.pid) + "/fd");
        }
      }
      peaks_.tools = std::max(peaks_.tools, tools);
      peaks_.processes = std::max(peaks_.processes, count);
      peaks_.threads = std::max(peaks_.threads, threads);
      peaks_.descriptors = std::max(peaks_.descriptors, descriptors);
      peaks_.resident = std::max(peaks_.resident, resident);
      peaks_.proportional = std::max(peaks_.proportional, proportional);
      if (!stateDir_.empty() && n % 10 == 0) sampleWaiting(processes);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void sampleWaiting(const std::vector<ProcessInfo>& processes) {
    const auto waiting = waitingDownloads(stateDir_);
    const auto now = Clock::now();
    std::vector<pid_t> waiters;
    for (const auto& p : processes) {
      if (!isOurWorker(p) || !waiting.count(p.args[2])) continue;
      cost_.sample(p.pid, now);
      waiters.push_back(p.pid);
    }
    if (static_cast<int>(waiters.size()) <= peaks_.waiting) return;
    // Most waiting so far: the average memory of a waiting worker.
    peaks_.waiting = static_cast<int>(waiters.size());
    Memory sum;
    for (pid_t pid : waiters) {
      const Memory m = memoryOf(pid);
      sum.resident += m.resident;
      sum.proportional += m.proportional;
      sum.own += m.own;
    }
    peaks_.waiter = {sum.resident / peaks_.waiting, sum.proportional / peaks_.waiting,
                     sum.own / peaks_.waiting};
  }

  const std::string stateDir_;
  std::atomic<bool> running_{true};
  Peaks peaks_;
  WaitingCost cost_;
  std::thread thread_;
};

struct Side {
  Peaks peaks;
  int done = 0;               // downloads that ended "done"
  int refused = 0;            // refused at once: the line was full
  double slowestRefusal = 0;  // seconds, the longest a refused request took
  double seconds = 0;
  double cpu = 0;    // seconds of user and system time, every process of the side together
  std::string load;  // the load average at the start and at the end
};

std::string loadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string oneMinute;
  loadavg >> oneMinute;
  return oneMinute;
}

// The CPU time of the children reaped so far, theirs included. Load from
// other work slows both sides' wall time but hardly their CPU time.
double reapedCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The workers the host leaves behind come to the benchmark (its subreaper)
// once their host exits; reaped, they bring their CPU time and their
// yt-dlp's into its count.
void reapWorkers() {
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const auto processes = ourProcesses();
    if (std::none_of(processes.begin(), processes.end(), isOurWorker)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A fresh HOME whose state folder holds the tools and, for the host, the limit.
std::string freshHome(const std::string& root, int run, int limit, const std::string& ffprobe) {
  const std::string home = joinPath(root, "home-" + std::to_string(run));
  const std::string state = stateDirFor(home);
  if (!makeDirs(toolFolder(state), 0700) || !makeDirs(joinPath(home, "Movies"), 0700)) {
    fail("cannot make " + home);
  }
  for (const auto& [name, program] :
       {std::pair{"yt-dlp", ytdlpProgram()}, {"ffmpeg", "/usr/bin/ffmpeg"}, {"ffprobe", ffprobe}}) {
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
  Side side;
  side.load = loadAverage();
  const double cpuBefore = reapedCpuSeconds();
  Sampler sampler(state);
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
    const auto asked = Clock::now();
    auto ran = runProcess(options, std::chrono::seconds(30), encodeFrame(encodeJson(request)));
    if (!ran || ran->out.size() < 4) fail("the host did not answer");
    auto reply = nlohmann::json::parse(ran->out.substr(4), nullptr, false);
    if (reply.value("error", "") == kTooManyWaiting) {
      ++side.refused;
      side.slowestRefusal = std::max(side.slowestRefusal,
                                     std::chrono::duration<double>(Clock::now() - asked).count());
      continue;
    }
    if (!reply.contains("id")) fail("the host refused the download: " + ran->out.substr(4));
    ids.push_back(reply["id"]);
  }
  side.done = static_cast<int>(ids.size());
  for (const auto& id : ids) {
    for (;;) {
      const DownloadStatus s = readStatus(state, id).record;
      if (s.State == DownloadState::done) break;
      if (s.State != DownloadState::running) {
        fail("a download ended " + std::string(stateName(s.State)) + ": " + s.Message);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  side.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  side.peaks = sampler.stop();
  reapWorkers();
  side.cpu = reapedCpuSeconds() - cpuBefore;
  side.load += " to " + loadAverage();
  return side;
}

// yt-dlp as the worker runs it, `limit` at a time, each in a folder of its own.
Side runFloor(const std::string& home, const std::string& url, int count, int limit) {
  ::setenv("HOME", home.c_str(), 1);
  // The worker's arguments (downloadCommandLine in download_run.cc),
  // progress records included.
  std::vector<std::string> args = {
      "--ignore-config",   "--no-playlist", "--socket-timeout", "20", "--referer", url,
      "--ffmpeg-location", "/usr/bin"};
  const auto progress = progressArguments();
  args.insert(args.end(), progress.begin(), progress.end());
  args.insert(args.end(), {"--output", "video.%(ext)s", "-S",
                           "vcodec:h264,lang,quality,res,fps,hdr:12,acodec:aac",
                           "--merge-output-format", "mp4/webm/mkv"});
  const auto inputs = mediaInputArguments();
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"--", url});
  Side side;
  side.load = loadAverage();
  const double cpuBefore = reapedCpuSeconds();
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
    if (running.empty()) break;
    // The first one to end makes room at once, in whichever order they end.
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno != EINTR) fail("waitpid failed");
    const auto it = std::find_if(running.begin(), running.end(),
                                 [ended](const ChildProcess& c) { return c.pid == ended; });
    if (it == running.end()) continue;  // not a yt-dlp of this side
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("yt-dlp failed");
    running.erase(it);
  }
  side.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  side.done = count;
  side.peaks = sampler.stop();
  side.cpu = reapedCpuSeconds() - cpuBefore;
  side.load += " to " + loadAverage();
  return side;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Options {
  int count = 100;
  int rounds = 1;
  int limit = kDefaultMaxDownloads;
  std::string clip = "mp4";
  std::string ffprobe = "/usr/bin/ffprobe";
  std::string cpus;  // e.g. "4,5"; empty: wherever the system puts them
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--downloads")
      o.count = value;
    else if (option == "--rounds")
      o.rounds = value;
    else if (option == "--limit")
      o.limit = value;
    else if (option == "--clip")
      o.clip = argv[i + 1];
    else if (option == "--ffprobe")
      o.ffprobe = argv[i + 1];
    else if (option == "--cpus")
      o.cpus = argv[i + 1];
    else
      fail("unknown option " + option);
  }
  if (o.count < 1 || o.rounds < 1 || o.limit < 1 || o.limit > kMostMaxDownloads ||
      (o.clip != "mp4" && o.clip != "webm")) {
    fail("bad option value");
  }
  return o;
}

// Makes the clip every download fetches in `media`; returns its name.
std::string makeClip(const std::string& media, const std::string& kind) {
  ProcessOptions make;
  make.program = "/usr/bin/ffmpeg";
  make.args = {"-v", "error", "-f", "lavfi"};
  if (kind == "mp4") {
    make.args.insert(make.args.end(), {"-i", "testsrc=duration=2:size=320x240:rate=25", "-f",
                                       "lavfi", "-i", "sine=frequency=440:duration=2", "-shortest",
                                       "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  } else {
    make.args.insert(make.args.end(),
                     {"-i", "testsrc=duration=4:size=1280x720:rate=30", "-f", "lavfi", "-i",
                      "sine=frequency=440:duration=4", "-shortest", "-c:v", "libvpx-vp9",
                      "-deadline", "realtime", "-cpu-used", "8", "-b:v", "2M", "-c:a", "libopus"});
  }
  const std::string name = "clip." + kind;
  make.args.push_back(joinPath(media, name));
  auto made = runProcess(make, std::chrono::minutes(5));
  if (!made || !made->status.success()) fail("ffmpeg could not make the clip");
  return name;
}

constexpr double kMiB = 1 << 20;

void printSide(const char* name, const Side& side) {
  std::printf("%-30s %8.1f s %7.1f s %9.0f MiB %9.0f MiB %6d   %s\n", name, side.seconds, side.cpu,
              static_cast<double>(side.peaks.resident) / kMiB,
              static_cast<double>(side.peaks.proportional) / kMiB, side.peaks.tools,
              side.load.c_str());
  std::printf(
      "  %d done, %d refused (the slowest refusal %.3f s); at most %d processes, %lld "
      "threads, %lld descriptors\n",
      side.done, side.refused, side.slowestRefusal, side.peaks.processes,
      static_cast<long long>(side.peaks.threads), static_cast<long long>(side.peaks.descriptors));
}

void printWaiting(const Peaks& host) {
  const auto& cost = host.waitingCost;
  std::printf(
      "  waiting: at most %d at once, %.0f s in all; CPU %.3f s in all; %lld wake-ups, "
      "%.3f a second each\n",
      host.waiting, cost.waited, cost.cpu, static_cast<long long>(cost.wakeUps),
      cost.waited > 0 ? static_cast<double>(cost.wakeUps) / cost.waited : 0.0);
  std::printf(
      "  a waiting worker, on average: resident %.2f MiB, proportional %.2f MiB, its "
      "own %.2f MiB\n",
      static_cast<double>(host.waiter.resident) / kMiB,
      static_cast<double>(host.waiter.proportional) / kMiB,
      static_cast<double>(host.waiter.own) / kMiB);
}

// The medians of the rounds' figures, and whether they meet the targets.
struct Figures {
  std::vector<double> time, cpuTime, resident, proportional, tools, cpu, wakeUps, extra,
      extraResident;
  void add(const Side& host, const Side& floor) {
    const Peaks& h = host.peaks;
    const Peaks& f = floor.peaks;
    time.push_back(host.seconds / floor.seconds);
    cpuTime.push_back(host.cpu / floor.cpu);
    resident.push_back(static_cast<double>(h.resident) / static_cast<double>(f.resident));
    proportional.push_back(static_cast<double>(h.proportional) /
                           static_cast<double>(f.proportional));
    tools.push_back(static_cast<double>(h.tools) / f.tools);
    cpu.push_back(h.waitingCost.cpu);
    wakeUps.push_back(h.waitingCost.waited > 0
                          ? static_cast<double>(h.waitingCost.wakeUps) / h.waitingCost.waited
                          : 0);
    // A waiting worker's share of the memory; beside it, the difference of
    // the two sides' peaks per waiting download, which the tools' own
    // ups and downs blur.
    extra.push_back(static_cast<double>(h.waiter.proportional) / kMiB);
    const double waiting = std::max(h.waiting, 1);
    extraResident.push_back(static_cast<double>(h.resident - f.resident) / kMiB / waiting);
  }
  bool report(int rounds) const {
    const double t = median(time), c = median(cpu), w = median(wakeUps), e = median(extra);
    std::printf("median of %d rounds:\n", rounds);
    std::printf(
        "  time %.3f (target <= 1.05), CPU time %.3f; memory %.2f resident, %.2f "
        "proportional; tool processes %.2f\n",
        t, median(cpuTime), median(resident), median(proportional), median(tools));
    std::printf(
        "  waiting workers: CPU %.3f s in all (target < 1 s), %.3f wake-ups a second "
        "each (target <= 2)\n",
        c, w);
    std::printf(
        "  extra memory per waiting download: %.2f MiB, its worker's proportional "
        "share (target <= 1 MiB); peaks' difference per waiting download: %.2f MiB "
        "resident\n",
        e, median(extraResident));
    return t <= 1.05 && c < 1 && w <= 2 && e <= 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  splitCpus(o.cpus);
  if (gCpus.on) pinThisThread(gCpus.others);
  ::signal(SIGPIPE, SIG_IGN);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail("cannot adopt the workers");

  auto root = createUniqueFolder("/tmp", "vornelle-queue-bench-", 0700);
  if (!root) fail(root.error().text());
  Cleanup removeRoot([&] { removeTree(*root); });
  const std::string media = joinPath(*root, "media");
  if (!makeDirs(media, 0700)) fail("cannot make " + media);
  const std::string clip = makeClip(media, o.clip);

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
  const std::string url = "http://127.0.0.1:" + port + "/" + clip;

  std::printf("%d downloads of %s, %d at a time, %d rounds\n", o.count,
              o.clip == "mp4" ? "a 2 s 320x240 H.264 MP4 (kept as it is)"
                              : "a 4 s 720p VP9 WebM (re-encoded to MP4)",
              o.limit, o.rounds);
  std::printf("the host's ffprobe: %s\n", o.ffprobe.c_str());
  if (gCpus.on) {
    std::printf("downloads on CPUs %s, the benchmark and the server on %d others\n", o.cpus.c_str(),
                CPU_COUNT(&gCpus.others));
    pinThisThread(gCpus.measured);  // what it starts from here on runs there
  }
  std::printf("%-30s %10s %9s %13s %13s %6s   %s\n", "", "last done", "CPU", "peak RSS sum",
              "peak PSS sum", "tools", "load average");
  Figures all;
  int run = 0;
  for (int round = 0; round < o.rounds; ++round) {
    const Side host =
        runHost(BENCH_HOST_PATH, freshHome(*root, run++, o.limit, o.ffprobe), url, o.count);
    // yt-dlp alone gets what the host took: the downloads a full line refused never run.
    const Side floor =
        runFloor(freshHome(*root, run++, o.limit, o.ffprobe), url, host.done, o.limit);
    printSide("host, all at once, its queue", host);
    printWaiting(host.peaks);
    printSide("yt-dlp alone, N at a time", floor);
    all.add(host, floor);
  }
  return all.report(o.rounds) ? 0 : 2;
}
