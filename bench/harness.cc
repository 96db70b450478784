// vornelle-bench: the host's process-level costs side by side with the floor
// of the same work, measured in one run on one machine. Every comparison is
// made of paired runs A B A B ...; a figure is the median of the per-pair
// ratios, so load that comes and goes on a shared machine hits both sides.
//
//   vornelle-bench [--only NAME,...] [--pairs N] [--telegram-mib N]
//                  [--telegram-pairs N] [--memory-mib N] [--worker-seconds S]
//                  [--worker-rate R] [--worker-runs N] [--scratch DIR]
//                  [--baseline HOST]
//
// NAME is one of latency, batch, start, telegram, worker. With --baseline,
// the request without IDs, the 250-ID request and the streamed save also run
// through another build's host (the one before a change, say), in the same
// rounds as this one and the floor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/config.h"
#include "base/files.h"
#include "base/json.h"
#include "download/worker_job.h"
#include "protocol/frame.h"
#include "protocol/message.h"
#include "state/download_status.h"
#include "state/state_store.h"

// Runs the host and its floor programs as child processes, times them, and ends with a table and
// an exit status: 0 when no row misses its target, 1 when one does, 2 when the run itself breaks.
// main makes a scratch folder and then runs the wanted measurements of Bench one after another. A
// typical one builds a home folder, encodes a request as a frame and gives two closures to a
// paired runner; each closure starts one child, checks its answer and returns its times. Medians
// collect in global rows, from which the table and the exit status are made. An unexpected answer
// ends the run through die(), since the time of a failed request means nothing.
extern char** environ;

namespace {

using namespace vornelle;
using Clock = std::chrono::steady_clock;

std::string gScratch;  // removed on every way out, die() included

// std::exit does not unwind the stack, so the Cleanup object in main never runs on this path; the
// folder is removed here instead, through the global. While the options are parsed gScratch is
// still empty and there is nothing to remove. Status 2 sets a broken run apart from a missed
// target, which ends with 1.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "vornelle-bench: %s\n", text.c_str());
  if (!gScratch.empty()) removeTree(gScratch);
  std::exit(2);
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value because sorting reorders it, and the caller's series stays in run
// order. {3, 1, 2} gives 2, {1, 2, 3, 4} gives (2 + 3) / 2 = 2.5, and an empty series gives 0
// instead of reading past its end.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void writeText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) die("cannot write " + path);
}

// A file that is missing or cannot be read comes back as empty text. Callers rely on that: the
// wait in start() takes empty text as "not there yet", and processCpuMs() turns it into -1.
std::string readText(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : std::string();
}

void mustMakeDirs(const std::string& path, mode_t mode = 0755) {
  if (!makeDirs(path, mode).ok()) die("cannot create " + path);
}

std::string randomID() {
  auto id = randomHex(16);
  if (!id) die(id.error().text());
  return *id;
}

// writeText creates the file without an execute bit, so the mode is set after the copy; without it
// the tool could not be started.
void copyExecutable(const std::string& from, const std::string& to) {
  auto bytes = readFile(from);
  if (!bytes) die(bytes.error().text());
  writeText(to, *bytes);
  ::chmod(to.c_str(), 0700);
}

// ---------------------------------------------------------------- processes

struct Outcome {
  double ms = 0;       // spawn to reaped
  // Linux reports ru_maxrss in KiB, so the memory rows divide by 1024 to get MiB.
  long maxRssKiB = 0;  // peak resident set of the child
  double cpuMs = 0;    // user + system time of the child (and children it reaped)
  // Stays -1 for a child that was ended by a signal, so that checks for status 0 or 1 both reject
  // it.
  int exitCode = -1;
  std::string out;  // standard output, when captured
};

struct Environment {
  std::vector<std::string> entries;
  // The pointers lead into the strings of entries, so they hold only while this object lives and
  // entries is unchanged. The closing null pointer marks the end of the list for posix_spawn.
  std::vector<char*> pointers() const {
    std::vector<char*> p;
    for (const auto& e : entries) p.push_back(const_cast<char*>(e.c_str()));
    p.push_back(nullptr);
    return p;
  }
};

// Builds the child's whole environment; nothing of the harness's own gets through. That is why a
// BENCH_ variable reaches the fake downloader just when a measurement passes it in extra, and why
// HOME decides which state folder a child works in.
Environment environmentFor(const std::string& home,
                           const std::map<std::string, std::string>& extra = {}) {
  Environment env;
  env.entries.push_back("HOME=" + home);
  env.entries.push_back("PATH=/usr/bin:/bin");
  for (const auto& [key, value] : extra) env.entries.push_back(key + "=" + value);
  return env;
}

double timevalMs(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
}

struct Pipe {
  UniqueFd read, write;
};

// Both ends are close-on-exec, so a child keeps just the copies that spawn() places on 0 and 1. A
// child that inherited the write end of its own input pipe would never see end of input.
Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Starts argv with the given descriptors as standard input and output;
// standard error goes to the null device.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, int in, int out) {
  // Opened on the first call and kept for the whole run, so that later calls spend no measured
  // time on opening it.
  static const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative descriptor stands for the null device. The copies made by dup2 are not
  // close-on-exec, so 0, 1 and 2 survive the exec while the originals close.
  posix_spawn_file_actions_adddup2(&actions, in >= 0 ? in : devNull, 0);
  posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : devNull, 1);
  posix_spawn_file_actions_adddup2(&actions, devNull, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto envp = env.pointers();
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
  // instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// wait4 gives the usage of this one child, where getrusage(RUSAGE_CHILDREN) would add up the
// children reaped so far. A wait interrupted by a signal is repeated; another error ends the run.
void reap(pid_t pid, Outcome* outcome) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4 failed");
  }
  outcome->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome->maxRssKiB = usage.ru_maxrss;
  outcome->cpuMs = timevalMs(usage.ru_utime) + timevalMs(usage.ru_stime);
}

// Reads until end of input, which comes once no process holds the write end any more. The caller
// must therefore close its own copy first, or this never returns. A read error also just stops the
// loop, and the caller's check of the answer has to notice the gap.
void readAll(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
}

// One short exchange: the input (a frame or two) is in the pipe before the
// clock starts; the clock runs from the spawn until the child is reaped.
Outcome runShort(const std::vector<std::string>& argv, const Environment& env,
                 std::string_view input) {
  // The pipe is filled while nobody reads it, so input beyond its capacity, 65536 bytes by default
  // on Linux, would block here for ever. The 250-ID request stays far below: 32 digits, two quotes
  // and a comma make 35 bytes per ID, about 8750 bytes in all.
  if (input.size() > 60000) die("input too large for a pre-filled pipe");
  Pipe in = makePipe();
  Pipe out = makePipe();
  if (!writeAll(in.write.get(), input, "pipe").ok()) die("cannot fill the input pipe");
  // With the write end closed the child finds end of input after the frame, so one that reads on
  // does not wait for more.
  in.write.reset();
  Outcome outcome;
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, env, in.read.get(), out.write.get());
  in.read.reset();
  out.write.reset();
  // The clock covers this read. If the child starts another process that keeps its standard output
  // open, the measured time runs on until that process closes it too, even when the child itself
  // has exited.
  readAll(out.read.get(), &outcome.out);
  reap(pid, &outcome);
  outcome.ms = millisecondsSince(start);
  return outcome;
}

// ---------------------------------------------------------------- reporting

struct Row {
  // Several callers fill this struct by position in a brace list, so a new field belongs at the
  // end, or those lists must change with it.
  std::string item;
  std::string measured;  // what the host did
  std::string floor;     // what it is compared with
  double host = 0;       // median absolute figure (machine-dependent)
  double base = 0;
  std::string unit;
  double ratio = 0;  // median of per-pair ratios; < 0: not a ratio
  std::string target;
  // Rows that merely inform leave this true; a single false makes main return 1.
  bool met = true;
  // A negative cpuRatio means that CPU time was not measured, and both report() and the table then
  // leave it out.
  double cpuHost = -1, cpuBase = -1, cpuRatio = -1;  // CPU time, where measured
};

std::vector<Row> gRows;
std::vector<std::string> gNotes;

// Prints the row at once as well as keeping it for the table, and flushes, so that a long run
// shows its progress even when the output goes to a file or a pipe.
void report(const Row& row) {
  gRows.push_back(row);
  std::printf("  -> %s: host %.3f %s, floor %.3f %s, ratio %.2fx (target %s) %s\n",
              row.item.c_str(), row.host, row.unit.c_str(), row.base, row.unit.c_str(), row.ratio,
              row.target.c_str(), row.met ? "MET" : "NOT MET");
  if (row.cpuRatio >= 0) {
    std::printf("     CPU time: host %.3f ms, floor %.3f ms, ratio %.2fx\n", row.cpuHost,
                row.cpuBase, row.cpuRatio);
  }
  std::fflush(stdout);
}

void note(const std::string& text) {
  gNotes.push_back(text);
  std::printf("  .. %s\n", text.c_str());
  std::fflush(stdout);
}

// Runs `pairs` paired rounds of a then b (after `warmup` unrecorded ones):
// wall times and CPU times of both sides, and their per-pair ratios.
struct Series {
  // Entry i of a, b and ratio comes from the same round. cpuRatio can be shorter than the rest, so
  // its entries cannot be matched to rounds by index.
  std::vector<double> a, b, ratio;           // wall, ms
  std::vector<double> cpuA, cpuB, cpuRatio;  // user + system, ms
};

template <typename A, typename B>
Series paired(int pairs, int warmup, A runA, B runB) {
  Series s;
  // Warm-up rounds run both sides, so that neither starts with colder caches than the other. With
  // 200 pairs and a warm-up of 20 the loop runs 220 times and drops the first 20 rounds.
  for (int i = 0; i < warmup + pairs; ++i) {
    const Outcome oa = runA();
    const Outcome ob = runB();
    if (i < warmup) continue;
    s.a.push_back(oa.ms);
    s.b.push_back(ob.ms);
    // The ratio is taken within the round, before any median. Rounds of 2/1, 8/4 and 3/2 ms give
    // ratios 2, 2 and 1.5, so the median is 2, and the round that was slow on both sides does no
    // harm. Dividing the medians of the two sides, 3 and 2, would give 1.5.
    s.ratio.push_back(oa.ms / ob.ms);
    s.cpuA.push_back(oa.cpuMs);
    s.cpuB.push_back(ob.cpuMs);
    // CPU time can read as zero for a very short child; such a round gives no CPU ratio, as the
    // division would yield infinity or NaN and upset the sort in median().
    if (ob.cpuMs > 0) s.cpuRatio.push_back(oa.cpuMs / ob.cpuMs);
  }
  return s;
}

// A wall-time row of a paired series, with its CPU-time ratio beside it.
Row timeRow(const std::string& item, const std::string& measured, const std::string& floor,
            const Series& s, double limit, const std::string& target) {
  // limit decides whether the target is met, and target is just its printed form, so the two must
  // be changed together. Callers pass 1e9 for rows that inform without judging, a ratio no real
  // run reaches.
  Row r{item,
        measured,
        floor,
        median(s.a),
        median(s.b),
        "ms",
        median(s.ratio),
        target,
        median(s.ratio) <= limit};
  r.cpuHost = median(s.cpuA);
  r.cpuBase = median(s.cpuB);
  r.cpuRatio = median(s.cpuRatio);
  return r;
}

// ---------------------------------------------------------------- the suite

struct Options {
  std::set<std::string> only;
  int pairs = 200;
  int telegramMiB = 256;
  int telegramPairs = 5;
  // 0 skips the separate large save; the save of telegramMiB still runs.
  int memoryMiB = 1024;
  double workerSeconds = 20;
  long workerRate = 10000;
  int workerRuns = 1;
  std::string scratch;
  std::string baseline;  // another build's host, for the 250-ID request side by side
};

bool wanted(const Options& o, const std::string& name) {
  // An empty set, the default, selects every measurement.
  return o.only.empty() || o.only.count(name) != 0;
}

// Each measurement works without the others: it makes its own home below root and shares just the
// options, the program paths and the global rows. options and root must be set before the first
// one is called.
struct Bench {
  Options options;
  std::string root;  // scratch folder of this run
  // The program paths are fixed when the harness is compiled, so a host that has since been moved
  // shows up as a "cannot start" from spawn().
  std::string host = BENCH_HOST_PATH;
  std::string floor = BENCH_FLOOR_PATH;
  std::string floorStatus = BENCH_FLOOR_STATUS_PATH;
  std::string floorStatic = BENCH_FLOOR_STATIC_PATH;  // floor_host.c linked static
  std::string fake = BENCH_FAKE_PATH;
  std::string measure = BENCH_MEASURE_PATH;
  std::string origin = std::string(config::kAllowedOrigins[0]);

  std::string makeHome(const std::string& name) {
    const std::string home = root + "/" + name;
    mustMakeDirs(home + "/Downloads");
    return home;
  }

  // Puts the same program under three names. Its behaviour depends on the environment: in start()
  // it fails at once, because BENCH_PROGRESS_SECONDS is not set, and in worker() it floods the
  // worker with progress lines.
  void installFakeTools(const std::string& stateDir) {
    mustMakeDirs(stateDir + "/bin", 0700);
    for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) {
      copyExecutable(fake, stateDir + "/bin/" + tool);
    }
  }

  // expect is a piece of text the answer must contain, so an error reply sent with exit status 0
  // is not timed as a success. The check runs after the clock has stopped and adds nothing to the
  // figure.
  Outcome hostRequest(const Environment& env, const std::string& input, const char* expect) {
    Outcome o = runShort({host, origin}, env, input);
    if (o.exitCode != 0 || o.out.find(expect) == std::string::npos) {
      die("unexpected host answer: exit " + std::to_string(o.exitCode) + ", " + o.out);
    }
    return o;
  }

  Outcome floorRequest(const Environment& env, const std::string& input) {
    Outcome o = runShort({floor}, env, input);
    // The first 4 bytes of a reply are its length, so fewer than 8 bytes means that hardly any
    // body came back.
    if (o.exitCode != 0 || o.out.size() < 8) die("the floor host failed");
    return o;
  }

  // 1. One whole "statusBatch" without IDs, spawn to exit, against the floor;
  //    and the host's start-up alone (a refused origin ends it in main).
  void latency() {
    std::printf("[latency] statusBatch without IDs, %d pairs\n", options.pairs);
    const std::string home = makeHome("latency");
    const Environment env = environmentFor(home);
    const std::string input = encodeFrame(R"({"Action":"statusBatch"})");
    Series s = paired(
        options.pairs, 20, [&] { return hostRequest(env, input, "\"version\""); },
        [&] { return floorRequest(env, input); });
    report(timeRow("1. request latency", "statusBatch, no IDs, spawn to exit", "floor_host.c", s,
                   1.10, "<= 1.10x"));

    Series startup = paired(
        options.pairs, 20,
        [&] {
          Outcome o = runShort({host, "chrome-extension://refused/"}, env, input);
          // Here 1 is the right status: a 0 would mean that the host accepted the origin and went
          // on to the request, and the row would no longer show start-up alone.
          if (o.exitCode != 1) die("a refused origin should end with 1");
          return o;
        },
        [&] { return floorRequest(env, input); });
    report(timeRow("1a. host start-up alone", "refused origin: load, start-up, exit",
                   "floor_host.c (one request)", startup, 1e9, "(share of 1)"));

    // The same C host linked static, as the host is: what is left once
    // neither side loads a library.
    Series statically = paired(
        options.pairs, 20, [&] { return hostRequest(env, input, "\"version\""); },
        [&] {
          Outcome o = runShort({floorStatic}, env, input);
          if (o.exitCode != 0 || o.out.size() < 8) die("the static floor host failed");
          return o;
        });
    report(timeRow("1b. request latency, against a static C host",
                   "statusBatch, no IDs, spawn to exit", "floor_host.c linked static", statically,
                   1e9, "(floor without a loader)"));
    if (!options.baseline.empty()) {
      threeWay(
          "1c. request latency, against the baseline", "floor_host.c", input, "\"version\"",
          [&] { return floorRequest(env, input); }, env);
    }
  }

  // This host, another build's and a floor in the same rounds, one request each.
  template <typename Floor>
  void threeWay(const std::string& item, const std::string& floorName, const std::string& input,
                const char* expect, Floor runFloor, const Environment& env) {
    // ratio compares the two hosts directly and becomes the row; the two series against the floor
    // go into the note. All come from the same rounds, so the note's two figures can be compared
    // with each other.
    std::vector<double> ours, theirs, oursToFloor, theirsToFloor, ratio;
    for (int i = 0; i < 10 + options.pairs; ++i) {
      const Outcome a = hostRequest(env, input, expect);
      Outcome b = runShort({options.baseline, origin}, env, input);
      if (b.exitCode != 0 || b.out.find(expect) == std::string::npos) {
        die("the baseline host did not answer: " + b.out);
      }
      const Outcome f = runFloor();
      if (i < 10) continue;
      ours.push_back(a.ms);
      theirs.push_back(b.ms);
      oursToFloor.push_back(a.ms / f.ms);
      theirsToFloor.push_back(b.ms / f.ms);
      ratio.push_back(a.ms / b.ms);
    }
    // The base column holds the other build's time here, not the floor's. met is fixed at true, so
    // being slower than the baseline shows in the table but does not change the exit status.
    report(Row{item, "this host", options.baseline, median(ours), median(theirs), "ms",
               median(ratio), "(before and after)", true});
    char text[200];
    std::snprintf(text, sizeof text,
                  "against %s in the same rounds: this host %.2fx, the baseline %.2fx",
                  floorName.c_str(), median(oursToFloor), median(theirsToFloor));
    note(text);
  }

  // 2b. The 250-ID request through this host and through another build's,
  //     each against floor_status.c with the same IDs, in rounds of all three.
  template <typename Refresh>
  void againstBaseline(const Environment& env, const std::string& many, Refresh refresh) {
    std::vector<double> ours, theirs, oursToFloor, theirsToFloor, ratio;
    for (int i = 0; i < 10 + options.pairs; ++i) {
      // Goes by its own round number, not by the counter in batch(), and refreshes before rounds
      // 0, 50, 100 and so on. The two hosts and the floor of one round thus read the same records
      // in the same state.
      if (i % 50 == 0) refresh();
      const Outcome a = hostRequest(env, many, "\"statuses\"");
      Outcome b = runShort({options.baseline, origin}, env, many);
      if (b.exitCode != 0 || b.out.find("\"statuses\"") == std::string::npos) {
        die("the baseline host did not answer: " + b.out);
      }
      const Outcome f = runShort({floorStatus}, env, many);
      if (i < 10) continue;
      ours.push_back(a.ms);
      theirs.push_back(b.ms);
      oursToFloor.push_back(a.ms / f.ms);
      theirsToFloor.push_back(b.ms / f.ms);
      ratio.push_back(a.ms / b.ms);
    }
    report(Row{"2b. statusBatch, 250 IDs, against the baseline", "this host", options.baseline,
               median(ours), median(theirs), "ms", median(ratio), "(before and after)", true});
    char text[200];
    std::snprintf(text, sizeof text,
                  "against floor_status.c in the same rounds: this host %.2fx, the baseline %.2fx",
                  median(oursToFloor), median(theirsToFloor));
    note(text);
  }

  // 2. "statusBatch" with 250 IDs of every kind against the same request
  //    without IDs.
  void batch() {
    std::printf(
        "[batch] statusBatch with 250 IDs against its file operations and 0 IDs, %d pairs\n",
        options.pairs);
    const std::string home = makeHome("batch");
    // floor_status.c builds this folder's path from HOME by itself. If the two ever differ, the
    // floor finds no folder, exits with 1 and the measurement dies, so a change of place must be
    // made on both sides.
    const std::string stateDir = stateDirFor(home);
    mustMakeDirs(stateDir, 0700);
    const std::string saved = home + "/Movies";
    mustMakeDirs(saved);
    std::vector<std::string> ids, running;
    // A known ID has two files: its status record and a file naming the folder it saves to. The
    // IDs of the missing kind get neither.
    auto status = [&](const std::string& id, const std::string& json) {
      writeText(statusPath(stateDir, id), json);
      writeText(directoryPath(stateDir, id), saved);
    };
    // 60 running, 40 running with a cancel marker, 50 done with the file,
    // 50 done whose file was deleted, 25 stale, 25 missing.
    for (int i = 0; i < 250; ++i) {
      const std::string id = randomID();
      ids.push_back(id);
      // The bounds on i set the kinds: 0 to 59 running, 60 to 99 running with an empty cancel
      // marker, 100 to 149 done with a 4096-byte file, 150 to 199 done with a file that is named
      // but never made, 200 to 224 stale, and 225 to 249 without any record.
      if (i < 100) {
        status(id, R"({"state":"running","filesExist":false,"totalBytes":1000000,)"
                   R"("downloadedBytes":250000,"progress":25})");
        running.push_back(id);
        if (i >= 60) writeText(cancelPath(stateDir, id), "");
      } else if (i < 200) {
        const std::string file = saved + "/video_" + id + ".mp4";
        status(id, R"({"state":"done","files":[")" + file +
                       R"("],"filesExist":false,"totalBytes":4096,"progress":100})");
        if (i < 150) writeText(file, std::string(4096, 'v'));
      } else if (i < 225) {
        status(id, R"({"state":"running","filesExist":false})");
        const std::string path = statusPath(stateDir, id);
        timeval old[2];
        ::gettimeofday(&old[0], nullptr);
        // Sets the record's time back by an hour, so that it looks like one whose worker has
        // stopped writing. Its ID stays out of running, or refresh() would make it fresh again.
        old[0].tv_sec -= 3600;
        old[1] = old[0];
        ::utimes(path.c_str(), old);
      }
    }
    JsonValue list = ids;
    const std::string many =
        encodeFrame(encodeJson(JsonValue{{"Action", "statusBatch"}, {"IDs", list}}));
    const std::string none = encodeFrame(R"({"Action":"statusBatch"})");
    const Environment env = environmentFor(home);
    // Keeps the running records fresh however long the run takes.
    auto refresh = [&] {
      // A null pointer for the times means "now". Just the IDs in running are touched, which
      // leaves the stale records stale.
      for (const auto& id : running) ::utimes(statusPath(stateDir, id).c_str(), nullptr);
    };
    refresh();
    Outcome check = runShort({host, origin}, env, many);
    const auto bodies = splitFrames(check.out);
    if (bodies.size() != 1) die("no reply to the 250-ID request");
    auto reply = parseJson(bodies[0]);
    // Slots 0 to 4 count kinds and slot 5 counts the statuses. A reply that is not valid JSON
    // leaves them all at zero. The counts go into the note for the reader; no code compares them
    // with the numbers created above.
    size_t kinds[6] = {0, 0, 0, 0, 0, 0};
    if (reply) {
      for (const auto& [key, node] : reply->members) {
        if (key != "statuses") continue;
        for (const auto& [id, st] : node.members) {
          for (const auto& [k, v] : st.members) {
            // Here the key alone counts, whatever its value, while filesExist below must also be
            // true.
            if (k == "canCancel") ++kinds[0];
            if (k == "cancelling") ++kinds[1];
            if (k == "filesExist" && v.boolean) ++kinds[2];
            if (k == "message" && v.text == "The download worker stopped responding.") ++kinds[3];
            if (k == "message" && v.text == "Download task was not found.") ++kinds[4];
          }
          ++kinds[5];
        }
      }
    }
    note("250-ID reply: " + std::to_string(kinds[5]) + " statuses, " + std::to_string(kinds[0]) +
         " cancellable, " + std::to_string(kinds[1]) + " cancelling, " + std::to_string(kinds[2]) +
         " with their file, " + std::to_string(kinds[3]) + " stale, " + std::to_string(kinds[4]) +
         " not found; " + std::to_string(bodies[0].size()) + " bytes");
    // The running records are refreshed every 50 rounds, so that none goes stale.
    int round = 0;
    const auto manyIds = [&] {
      // The closures of this method share round, so the refresh keeps its pace when one series
      // ends and the next begins: it comes with requests 50, 100, 150 and so on, counted across
      // them. It runs before the child's clock starts and is not measured.
      if (++round % 50 == 0) refresh();
      return hostRequest(env, many, "\"statuses\"");
    };
    const auto statusFloor = [&] {
      Outcome o = runShort({floorStatus}, env, many);
      // The floor's reply is the status texts it read, joined together, and 225 of the IDs have
      // one. A reply under 1000 bytes therefore means that it did not find the records.
      if (o.exitCode != 0 || o.out.size() < 1000) die("the status floor failed");
      return o;
    };
    Series s =
        paired(options.pairs, 20, manyIds, [&] { return hostRequest(env, none, "\"version\""); });
    report(timeRow("2a. statusBatch, 250 IDs, against 0 IDs", "250 IDs of every kind",
                   "the same request with 0 IDs", s, 1e9, "(trend)"));

    // The target: the 250-ID request against the floor of the same file
    // operations (floor_status.c with the same IDs), in the same rounds.
    Series against = paired(options.pairs, 10, manyIds, statusFloor);
    report(timeRow("2. statusBatch, 250 IDs", "250 IDs of every kind",
                   "floor_status.c, the same 250 IDs", against, 1.30, "<= 1.30x"));

    // What the file operations alone add: the same 250 IDs through
    // floor_status.c against floor_host.c with none.
    Series io = paired(
        options.pairs, 10,
        [&] {
          if (++round % 50 == 0) refresh();
          return statusFloor();
        },
        [&] { return floorRequest(env, none); });
    report(timeRow("2c. file operations of 250 IDs", "floor_status.c, 250 IDs",
                   "floor_host.c, no IDs", io, 1e9, "(share of 2)"));
    char text[200];
    // This divides medians of two separate series, so a change of load between them can show in
    // it. The paired figure is the one in row 2.
    std::snprintf(text, sizeof text,
                  "the 250-ID host takes %.2fx the time of floor_status.c with the same IDs",
                  median(s.a) / median(io.a));
    note(text);
    if (!options.baseline.empty()) againstBaseline(env, many, refresh);
    // Estimates the best result possible: the 0-ID request plus the bare file operations. If the
    // floor takes 1.0 ms with the IDs and 0.5 ms without, 0.5 ms is added; on a 0-ID request of
    // 2.0 ms that gives (2.0 + 0.5) / 2.0 = 1.25x.
    const double added = median(io.a) - median(io.b);
    const double best = (median(s.b) + added) / median(s.b);
    std::snprintf(text, sizeof text,
                  "file operations of 250 IDs add %.2f ms; with nothing else added the "
                  "250-ID host would run at %.2fx its 0-ID request",
                  added, best);
    note(text);
  }

  // 3. "download" up to the reply (the worker launched) against the floor of 1.
  void start() {
    std::printf("[start] download start against the floor, %d pairs\n", options.pairs);
    const std::string home = makeHome("start");
    const std::string stateDir = stateDirFor(home);
    installFakeTools(stateDir);
    const Environment env = environmentFor(home);
    JsonValue request = {{"Action", "download"},
                         {"URL", "https://media.example/clip.mp4"},
                         {"Directory", home + "/Downloads"},
                         {"Title", "Bench clip"}};
    const std::string input = encodeFrame(encodeJson(request));
    const std::string floorInput = encodeFrame(R"({"Action":"statusBatch"})");
    auto download = [&] {
      Outcome o = runShort({host, origin}, env, input);
      const auto bodies = splitFrames(o.out);
      // An empty output is turned into an error value, so that a missing reply and an unreadable
      // one both leave id empty and fail at the same check below.
      auto reply = bodies.empty() ? Result<JsonNode>(Error("none")) : parseJson(bodies[0]);
      std::string id;
      if (reply) {
        for (const auto& [key, node] : reply->members) {
          if (key == "id") id = node.text;
        }
      }
      if (o.exitCode != 0 || id.empty()) die("download start failed: " + o.out);
      // The worker (its fake downloader fails at once) must be gone before
      // the next measurement, so it never competes with one.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      // This wait costs no measured time, as runShort has already stopped its clock. Empty text
      // keeps the loop going, so a record that is not there yet is not taken for a finished one;
      // after 30 seconds the run gives up.
      for (;;) {
        const std::string text = readText(statusPath(stateDir, id));
        if (text.find("\"running\"") == std::string::npos && !text.empty()) break;
        if (Clock::now() > deadline) die("the worker did not end");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::unlink(statusPath(stateDir, id).c_str());
      ::unlink(directoryPath(stateDir, id).c_str());
      return o;
    };
    Series s = paired(options.pairs, 10, download, [&] { return floorRequest(env, floorInput); });
    report(timeRow("3. download start", "download up to the reply, worker launched", "floor_host.c",
                   s, 3.0, "<= 3x"));
  }

  // The frame stream of one streamed save of `bytes` bytes: the request, the
  // pieces, the closing message. One full piece is encoded once and reused.
  struct TelegramStream {
    std::string request;
    std::string fullPiece;
    std::string lastPiece;
    int64_t fullPieces = 0;
    std::string finish = encodeFrame(R"({"Finish":true})");
    // The length of the whole stream, worked out without building it, to check dd's copy against.
    // 256 MiB make 512 full pieces and about 341 MiB of frames, since base64 turns 3 bytes into 4.
    int64_t size() const {
      return static_cast<int64_t>(request.size()) +
             fullPieces * static_cast<int64_t>(fullPiece.size()) +
             static_cast<int64_t>(lastPiece.size() + finish.size());
    }
  };

  // The size of a piece before base64. 524288 bytes become 174763 groups of four, or 699052
  // characters, so a frame stays below 1 MiB.
  static constexpr int64_t kPiece = 524288;

  TelegramStream telegramStream(const std::string& id, const std::string& directory,
                                int64_t bytes) {
    // The fixed seed makes the same bytes each time, so every save and every copy carries equal
    // data.
    std::mt19937_64 random(42);
    std::string piece(static_cast<size_t>(kPiece), '\0');
    for (auto& c : piece) c = static_cast<char>(random() & 0xff);
    TelegramStream s;
    JsonValue request = {{"Action", "receiveTelegramDownload"},
                         {"ID", id},
                         {"Directory", directory},
                         {"Folder", "Bench_1001"},
                         {"Filename", "bench_20250101-123456.mp4"},
                         {"TotalBytes", bytes}};
    s.request = encodeFrame(encodeJson(request));
    // Sizes come from options in whole MiB, and one MiB is two pieces, so rest is 0 for the calls
    // made here and lastPiece stays empty. A size of 1300000 bytes would give 2 full pieces and a
    // last one of 251424 bytes.
    s.fullPieces = bytes / kPiece;
    s.fullPiece = encodeFrame("{\"Chunk\":\"" + base64Encode(piece) + "\"}");
    const int64_t rest = bytes % kPiece;
    if (rest > 0) {
      s.lastPiece = encodeFrame(
          "{\"Chunk\":\"" +
          base64Encode(std::string_view(piece).substr(0, static_cast<size_t>(rest))) + "\"}");
    }
    return s;
  }

  // Feeds the stream into `fd` as fast as the reader takes it, then closes it.
  static void feed(const TelegramStream* s, UniqueFd fd) {
    // A failed write ends the stream early and is not reported from here. fd closes on return in
    // either case, so the reader meets end of input, and the caller judges the run by the
    // program's exit status and the file it left.
    auto put = [&](const std::string& bytes) { return writeAll(fd.get(), bytes, "pipe").ok(); };
    if (!put(s->request)) return;
    for (int64_t i = 0; i < s->fullPieces; ++i) {
      if (!put(s->fullPiece)) return;
    }
    if (!s->lastPiece.empty() && !put(s->lastPiece)) return;
    (void)put(s->finish);
  }

  // Streams one save through the program; standard output is captured when
  // `capture` (the host's replies), else the null device. The program runs
  // under measure_child, so that its peak memory is its own (see there).
  Outcome stream(const std::vector<std::string>& program, const Environment& env,
                 const TelegramStream& s, bool capture) {
    const std::string usageReport = root + "/usage";
    std::vector<std::string> argv = {measure, usageReport};
    argv.insert(argv.end(), program.begin(), program.end());
    Pipe in = makePipe();
    Pipe out = capture ? makePipe() : Pipe{};
    Outcome outcome;
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, env, in.read.get(), capture ? out.write.get() : -1);
    in.read.reset();
    out.write.reset();
    // Writing needs a thread of its own because the stream is far larger than a pipe, while this
    // thread takes the replies. If one thread did both, it could block on a full input pipe while
    // the host blocked on a full output pipe, and neither would go on.
    std::thread writer(feed, &s, std::move(in.write));
    if (capture) readAll(out.read.get(), &outcome.out);
    // The writer holds a pointer to the caller's stream, so it must have ended before this method
    // returns.
    writer.join();
    reap(pid, &outcome);
    outcome.ms = millisecondsSince(start);
    double user = 0, system = 0;
    // The report is read after the wrapper has been reaped. Its peak memory, user time and system
    // time replace the figures reap() took, which belong to the wrapper process.
    if (std::sscanf(readText(usageReport).c_str(), "%ld %lf %lf", &outcome.maxRssKiB, &user,
                    &system) != 3) {
      die("no usage report from measure_child");
    }
    outcome.cpuMs = user + system;
    return outcome;
  }

  std::string ddPath() {
    for (const char* p : {"/usr/bin/dd", "/bin/dd"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    // die() does not return, so this path needs no return value.
    die("dd not found");
  }

  // 4. A streamed Telegram save, every frame written without waiting for the
  //    acknowledgements, against dd copying the same frame stream to a file.
  void telegram() {
    const std::string home = makeHome("telegram");
    const std::string saves = home + "/Saves";
    mustMakeDirs(saves);
    const Environment env = environmentFor(home);
    const std::string dd = ddPath();
    // The host itself adds "Telegram" below the given directory; the rest is the Folder and
    // Filename that telegramStream() sends. Change these names together, or every save counts as
    // not placed.
    const std::string target = saves + "/Telegram/Bench_1001/bench_20250101-123456.mp4";
    const std::string ddOut = home + "/dd.out";

    auto hostSave = [&](int64_t bytes, Outcome* outcome, const std::string& program = "") {
      // The stream is built before stream() starts its clock, so base64 work done by the harness
      // is not charged to the host. Each save gets a new ID.
      const TelegramStream s = telegramStream(randomID(), saves, bytes);
      *outcome = stream({program.empty() ? host : program, origin}, env, s, true);
      const auto bodies = splitFrames(outcome->out);
      struct stat st;
      // The size is checked first and the file is removed before the verdict, so that a leftover
      // can never make the next save look placed. It also keeps the disk from filling up over the
      // rounds.
      const bool placed = ::stat(target.c_str(), &st) == 0 && st.st_size == bytes;
      ::unlink(target.c_str());
      if (outcome->exitCode != 0 || bodies.empty() ||
          bodies.back().find("\"id\"") == std::string::npos || !placed) {
        die("streamed save failed: exit " + std::to_string(outcome->exitCode) + ", last reply " +
            (bodies.empty() ? std::string("none") : bodies.back()));
      }
      // One reply to the request, one for each piece and one at the end. 256 MiB are 512 pieces,
      // so 514 replies; the added kPiece - 1 rounds a started piece up.
      if (bodies.size() != static_cast<size_t>((bytes + kPiece - 1) / kPiece) + 2) {
        die("unexpected number of replies");
      }
      return outcome->ms;
    };
    auto ddCopy = [&](const TelegramStream& s, bool sync, Outcome* outcome) {
      std::vector<std::string> argv = {dd, "of=" + ddOut, "bs=1M", "status=none"};
      // With conv=fsync dd waits until its file has reached storage, so the time includes the
      // disk. Without it the data may still be in the page cache when dd ends.
      if (sync) argv.push_back("conv=fsync");
      *outcome = stream(argv, env, s, false);
      struct stat st;
      const bool copied = ::stat(ddOut.c_str(), &st) == 0 && st.st_size == s.size();
      ::unlink(ddOut.c_str());
      if (outcome->exitCode != 0 || !copied) die("dd failed");
      return outcome->ms;
    };

    // The widening to 64 bits comes before the multiplication: 2048 MiB is 2147483648 bytes, one
    // more than a 32-bit int can hold.
    const int64_t bytes = int64_t{options.telegramMiB} * 1048576;
    std::printf("[telegram] streamed save of %d MiB against dd, %d pairs\n", options.telegramMiB,
                options.telegramPairs);
    // One stream serves all the dd runs. Its ID is never looked at, as dd copies the frames
    // without reading them.
    const TelegramStream floorStream = telegramStream(randomID(), saves, bytes);
    std::vector<double> hostMs, syncMs, plainMs, ratio, plainRatio, rss, hostCpu, ddCpu, cpuRatio;
    std::vector<double> baseMs, baseToDd, oursToBase;
    for (int i = 0; i < options.telegramPairs + 1; ++i) {
      Outcome h, d, p, b;
      hostSave(bytes, &h);
      ddCopy(floorStream, true, &d);
      ddCopy(floorStream, false, &p);
      if (!options.baseline.empty()) hostSave(bytes, &b, options.baseline);
      if (i == 0) continue;  // warm-up
      if (!options.baseline.empty()) {
        baseMs.push_back(b.ms);
        baseToDd.push_back(b.ms / d.ms);
        oursToBase.push_back(h.ms / b.ms);
      }
      hostMs.push_back(h.ms);
      syncMs.push_back(d.ms);
      plainMs.push_back(p.ms);
      ratio.push_back(h.ms / d.ms);
      plainRatio.push_back(h.ms / p.ms);
      rss.push_back(static_cast<double>(h.maxRssKiB));
      hostCpu.push_back(h.cpuMs);
      ddCpu.push_back(d.cpuMs);
      cpuRatio.push_back(h.cpuMs / d.cpuMs);
      std::printf("  pair %d: host %.0f ms (%.1f MiB peak), dd+fsync %.0f ms, dd %.0f ms\n", i,
                  h.ms, static_cast<double>(h.maxRssKiB) / 1024, d.ms, p.ms);
    }
    const double mib = static_cast<double>(options.telegramMiB);
    Row wall{"4. Telegram save, wall time",
             std::to_string(options.telegramMiB) + " MiB streamed, no waiting for acks",
             "dd bs=1M conv=fsync of the same frame stream",
             median(hostMs),
             median(syncMs),
             "ms",
             median(ratio),
             "<= 1.00x (dd's speed)",
             median(ratio) <= 1.0};
    wall.cpuHost = median(hostCpu);
    wall.cpuBase = median(ddCpu);
    wall.cpuRatio = median(cpuRatio);
    report(wall);
    if (!options.baseline.empty()) {
      report(Row{"4c. Telegram save, against the baseline", "this host", options.baseline,
                 median(hostMs), median(baseMs), "ms", median(oursToBase), "(before and after)",
                 true});
      note("against dd conv=fsync in the same rounds: the baseline " +
           std::to_string(median(baseToDd)));
    }
    // MiB divided by milliseconds, times 1000, gives MiB per second: 256 MiB in 500 ms is 512. It
    // counts the bytes of the video, not the longer base64 frames that carry them.
    note("throughput: host " + std::to_string(mib / median(hostMs) * 1000) +
         " MiB/s of video; against dd without fsync the ratio is " +
         std::to_string(median(plainRatio)) + " (dd " + std::to_string(median(plainMs)) + " ms)");
    // The highest run counts here, not the median, because the limit is a ceiling that each save
    // must keep. A peak of 7168 KiB is 7 MiB and passes the limit of 8.
    const double peak = *std::max_element(rss.begin(), rss.end()) / 1024;
    report({"4. Telegram save, peak memory", std::to_string(options.telegramMiB) + " MiB save",
            "8 MiB", peak, 8, "MiB", peak / 8, "<= 8 MiB", peak <= 8});

    if (options.memoryMiB > 0) {
      std::printf("[telegram] peak memory of a %d MiB save\n", options.memoryMiB);
      Outcome h;
      // The same 8 MiB limit applies to this larger save, so a host whose memory grows with the
      // size of the file fails here even if it passes above.
      hostSave(int64_t{options.memoryMiB} * 1048576, &h);
      const double big = static_cast<double>(h.maxRssKiB) / 1024;
      report({"4. Telegram save, peak memory", std::to_string(options.memoryMiB) + " MiB save",
              "8 MiB", big, 8, "MiB", big / 8, "<= 8 MiB", big <= 8});
      note(std::to_string(options.memoryMiB) + " MiB save took " + std::to_string(h.ms) + " ms");
    }
  }

  // CPU time (user + system, all threads) of a live process, in milliseconds.
  static double processCpuMs(pid_t pid) {
    const std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or a ')', so the search
    // runs from the end of the text. Empty text, as from a process that is gone, gives -1.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space after it, so that the first field read is the state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    // The kernel counts in clock ticks. At 100 ticks a second, 15 + 5 ticks are 200 ms, and the
    // finest step is 10 ms. These two fields leave out child processes, so the downloader's own
    // CPU time is not charged to the worker.
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // 5. The worker's own CPU time while its downloader floods it with
  //    progress lines, and how often it rewrites the status file.
  void worker() {
    const std::string home = makeHome("worker");
    const std::string stateDir = stateDirFor(home);
    installFakeTools(stateDir);
    const std::string saveDir = home + "/Downloads";
    const std::string lineReport = root + "/progress-lines";
    for (int run = 0; run < options.workerRuns; ++run) {
      std::printf("[worker] %.0f s of %ld progress lines a second\n", options.workerSeconds,
                  options.workerRate);
      const std::string id = randomID();
      Message request;
      request.Action = "download";
      request.URL = "https://media.example/clip.mp4";
      request.Directory = saveDir;
      request.Title = "Bench clip";
      // The harness writes the records that the worker expects to find and starts the worker
      // itself. It is thus the parent, knows the pid and can wait for it.
      if (!writeFile(directoryPath(stateDir, id), saveDir, 0600).ok() ||
          !writeJSON(statusPath(stateDir, id), statusJson(runningStatus())).ok()) {
        die("cannot write the download's state files");
      }
      // Set up after the first records are in place, so these are not counted. IN_MOVED_TO reports
      // files renamed into the folder; a status file rewritten in place would go uncounted.
      // Non-blocking mode lets the loop below drain the events and go on.
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, stateDir.c_str(), IN_MOVED_TO) < 0) {
        die("inotify failed");
      }
      UniqueFd watchFd(watch);
      const std::string statusName = id + ".status";

      char secondsText[32];
      std::snprintf(secondsText, sizeof secondsText, "%g", options.workerSeconds);
      const Environment env =
          environmentFor(home, {{"BENCH_PROGRESS_SECONDS", secondsText},
                                {"BENCH_PROGRESS_RATE", std::to_string(options.workerRate)},
                                {"BENCH_PROGRESS_REPORT", lineReport}});
      Pipe in = makePipe();
      const std::string input = encodeWorkerJob({request, "20250101-0000000001"});
      if (!writeAll(in.write.get(), input, "pipe").ok()) die("cannot fill the worker's input");
      in.write.reset();
      const auto start = Clock::now();
      const pid_t pid = spawn({host, "worker", id}, env, in.read.get(), -1);
      in.read.reset();

      // Sampled over the middle of the run, away from start-up and the end.
      const double windowStart = 1000, windowEnd = options.workerSeconds * 1000 - 1000;
      double cpuStart = -1, cpuEnd = -1, atStart = 0, atEnd = 0;
      std::vector<double> writes;  // ms since start of each status replacement
      Outcome outcome;
      for (;;) {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
          const ssize_t n = ::read(watch, buffer, sizeof buffer);
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            inotify_event event;
            // Events have varying lengths, so the fixed part is copied out before its fields are
            // used, and len then tells where the next one starts.
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + static_cast<ssize_t>(sizeof event);
            // The name is padded with null bytes up to len, so it is compared as a C string. Other
            // files renamed into the folder are passed over. The time noted is when the event was
            // read, which can be some 20 ms after the rename.
            if (event.len > 0 && statusName == name) writes.push_back(millisecondsSince(start));
            at += static_cast<ssize_t>(sizeof event + event.len);
          }
        }
        const double now = millisecondsSince(start);
        // A failed reading leaves the value at -1, so the next pass tries again. The sample comes
        // before the wait in each pass: until the child is reaped its pid cannot go to another
        // process.
        if (cpuStart < 0 && now >= windowStart) {
          cpuStart = processCpuMs(pid);
          atStart = millisecondsSince(start);
        }
        if (cpuEnd < 0 && now >= windowEnd) {
          cpuEnd = processCpuMs(pid);
          atEnd = millisecondsSince(start);
        }
        int status = 0;
        rusage usage{};
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
          outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          outcome.ms = millisecondsSince(start);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string final = readText(statusPath(stateDir, id));
      if (outcome.exitCode != 0 || final.find("\"done\"") == std::string::npos) {
        die("the worker did not finish its download: " + final);
      }
      // Without both samples there is no share to work out, as when the worker ends before the
      // window closes.
      if (cpuStart < 0 || cpuEnd < 0) die("the worker ended before its window closed");
      // Uses the times at which the samples were really taken, not the planned bounds. 270 ms of
      // CPU over 18000 ms is 1.5 % of one core.
      const double share = (cpuEnd - cpuStart) / (atEnd - atStart) * 100;
      size_t inWindow = 0;
      std::map<long, int> perSecond;
      for (double t : writes) {
        if (t >= atStart && t <= atEnd) ++inWindow;
        ++perSecond[static_cast<long>(t / 1000)];
      }
      int busiest = 0;
      for (const auto& [second, count] : perSecond) {
        // Takes just the whole seconds inside the window: 1 to 18 for a run of 20 seconds. The
        // first second and the last would mix in start-up and the closing status.
        if (second >= 1 && second < static_cast<long>(options.workerSeconds) - 1) {
          busiest = std::max(busiest, count);
        }
      }
      const double writeRate = static_cast<double>(inWindow) / ((atEnd - atStart) / 1000);
      const long lines = std::atol(readText(lineReport).c_str());
      note("downloader wrote " + std::to_string(lines) + " progress lines (" +
           std::to_string(static_cast<double>(lines) / options.workerSeconds) +
           " a second); status replaced " + std::to_string(writes.size()) + " times in all");
      report({"5. worker CPU", "worker during the flood", "one core", share, 100, "% of a core",
              share / 100, "<= 2% of a core", share <= 2.0});
      // Two conditions must hold. The average has a little room for the edges of the window: over
      // 18 seconds 36 replacements pass and 37 do not. The busiest second catches a burst that the
      // average would hide.
      report({"5. status writes",
              "status replacements per second (busiest second " + std::to_string(busiest) + ")",
              "2 a second", writeRate, 2, "per s", writeRate / 2, "<= 2 per s",
              writeRate <= 2.05 && busiest <= 2});
      ::unlink(statusPath(stateDir, id).c_str());
      ::unlink(directoryPath(stateDir, id).c_str());
    }
    removeTree(saveDir);
    mustMakeDirs(saveDir);
  }

  void printSummary() {
    std::printf(
        "\n| Item | Host | Floor | Host (abs.) | Floor (abs.) | Ratio | Target | Met "
        "| CPU-time ratio |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : gRows) {
      // Stays empty for rows without CPU time, which leaves a blank cell and keeps the table's
      // columns in line.
      char cpu[64] = "";
      if (r.cpuRatio >= 0) {
        std::snprintf(cpu, sizeof cpu, "%.2f (%.2f / %.2f ms)", r.cpuRatio, r.cpuHost, r.cpuBase);
      }
      std::printf("| %s | %s | %s | %.3f %s | %.3f %s | %.2f | %s | %s | %s |\n", r.item.c_str(),
                  r.measured.c_str(), r.floor.c_str(), r.host, r.unit.c_str(), r.base,
                  r.unit.c_str(), r.ratio, r.target.c_str(), r.met ? "yes" : "no", cpu);
    }
    if (!gNotes.empty()) std::printf("\nNotes:\n");
    for (const auto& n : gNotes) std::printf("- %s\n", n.c_str());
  }
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the value, so the loop does not take it for the next option. An option at the
    // very end of the line has no value and ends the run.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--only") {
      std::stringstream list(value());
      for (std::string name; std::getline(list, name, ',');) o.only.insert(name);
    } else if (arg == "--pairs") {
      o.pairs = std::atoi(value().c_str());
    } else if (arg == "--telegram-mib") {
      o.telegramMiB = std::atoi(value().c_str());
    } else if (arg == "--telegram-pairs") {
      o.telegramPairs = std::atoi(value().c_str());
    } else if (arg == "--memory-mib") {
      o.memoryMiB = std::atoi(value().c_str());
    } else if (arg == "--worker-seconds") {
      o.workerSeconds = std::atof(value().c_str());
    } else if (arg == "--worker-rate") {
      o.workerRate = std::atol(value().c_str());
    } else if (arg == "--worker-runs") {
      o.workerRuns = std::atoi(value().c_str());
    } else if (arg == "--scratch") {
      o.scratch = value();
    } else if (arg == "--baseline") {
      o.baseline = value();
    } else {
      die("unknown argument " + arg);
    }
  }
  // atoi and atol give 0 for text that is not a number, and these limits then reject it. memoryMiB
  // is left out because 0 is a valid choice there.
  if (o.pairs < 1 || o.telegramPairs < 1 || o.telegramMiB < 1 || o.workerSeconds < 3 ||
      o.workerRate < 1 || o.workerRuns < 1) {
    die("bad option value");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  bench.options = parseOptions(argc, argv);
  std::string base = bench.options.scratch;
  if (base.empty()) {
    // An empty TMPDIR is treated like one that is not set; otherwise the folder would be asked for
    // under an empty path.
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  auto root = createUniqueFolder(base, "vornelle-bench-", 0700);
  if (!root) die(root.error().text());
  bench.root = *root;
  // Set as soon as the folder exists, so that a die() in any measurement can remove it; the
  // Cleanup below covers the normal return.
  gScratch = bench.root;
  Cleanup removeScratch([&] { removeTree(bench.root); });
  std::printf("host %s\nscratch %s\n", bench.host.c_str(), bench.root.c_str());

  if (wanted(bench.options, "latency")) bench.latency();
  if (wanted(bench.options, "batch")) bench.batch();
  if (wanted(bench.options, "start")) bench.start();
  if (wanted(bench.options, "telegram")) bench.telegram();
  if (wanted(bench.options, "worker")) bench.worker();
  bench.printSummary();
  // Looks at each row reported in this run. Rows that just inform are always met, so the status
  // depends on those with a real target.
  bool allMet = true;
  for (const auto& r : gRows) allMet = allMet && r.met;
  return allMet ? 0 : 1;
}
