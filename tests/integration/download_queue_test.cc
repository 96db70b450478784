// The line of downloads through the built host and its real workers: a fake
// yt-dlp that the test holds open (each one runs until the test releases it)
// shows which downloads run, in which order they start, and that a cancelled
// or killed one never holds a slot.
#include "download/download_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/platform.h"
#include "base/processes.h"
#include "client_harness.h"
#include "download/stall_watch.h"
#include "host_harness.h"
#include "state/state_store.h"
#include "state/user_settings.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

// Download k asks for ".../clip-<k>.mp4": its yt-dlp notes that it started
// (and its process ID) and runs until the file "release-<k>" appears.
const char* kHeldDownloader = R"(PATH=/usr/bin:/bin
if [ "$1" = --version ]; then echo 2026.12.01; exit 0; fi
for last; do :; done
k=${last##*clip-}; k=${k%.mp4}
echo $$ > "$HOME/pid-$k"
echo "$k" >> "$HOME/started"
while [ ! -e "$HOME/release-$k" ]; do sleep 0.02; done
printf 'VN_PROGRESS dl 5 10 NA NA 0\n'
printf 'video' > video.mp4
)";

class DownloadQueueTest : public ::testing::Test, protected TestHome {
 protected:
  const std::string search = home / "search";  // the client's PATH: nothing in it

  void SetUp() override {
    makeDirs(bin);
    makeDirs(save);
    makeDirs(search);
    writeScript(bin + "/ffmpeg", "exit 0\n");
    writeScript(bin + "/ffprobe", "exit 0\n");
    writeScript(bin + "/yt-dlp", kHeldDownloader);
  }

  void TearDown() override {
    // Nothing the test started may outlive it: its workers, and the fake
    // yt-dlp they left (by their arguments: a process ID may be reused).
    for (const auto& p : userProcesses()) {
      const bool ours = std::any_of(p.args.begin(), p.args.end(),
                                    [&](const std::string& arg) { return arg == bin + "/yt-dlp"; });
      if (ours && p.group == p.pid) ::kill(-p.pid, SIGKILL);
    }
    for (const auto& worker : workers()) ::kill(worker.pid, SIGKILL);
  }

  json ask(const json& body, const std::string& host = "") {
    return request(home.path(), body.dump(), {}, host).reply();
  }

  std::string start(int k, json extra = json::object(), const std::string& host = "") {
    json body = {{"Action", "download"},
                 {"URL", "https://media.example/clip-" + std::to_string(k) + ".mp4"},
                 {"Directory", save},
                 {"Title", "Clip " + std::to_string(k)}};
    for (auto& [key, value] : extra.items()) body[key] = value;
    json reply = ask(body, host);
    EXPECT_TRUE(reply.contains("id")) << reply.dump();
    return reply.value("id", "");
  }

  // Starts download k and waits until it runs or stands in line, so that
  // the downloads line up in the order of the test.
  std::string startInLine(int k, json extra = json::object()) {
    const std::string id = start(k, extra);
    EXPECT_TRUE(eventually([&] { return hasStarted(k) || waitingDownloads(state).count(id); }))
        << k;
    return id;
  }

  std::vector<std::string> started() const { return lines(readText(home / "started")); }
  bool hasStarted(int k) const {
    const auto s = started();
    return std::find(s.begin(), s.end(), std::to_string(k)) != s.end();
  }
  void release(int k) { writeText(home / ("release-" + std::to_string(k)), ""); }

  json statusOf(const std::string& id) {
    return ask({{"Action", "statusBatch"}, {"IDs", {id}}})["statuses"][id];
  }
  std::string finalState(const std::string& id) {
    std::string s;
    eventually([&] {
      s = statusOf(id).value("state", "");
      return s != "running";
    });
    return s;
  }

  // The workers of this test's downloads (other tests run workers too).
  std::vector<ProcessInfo> workers(const std::string& id = "") const {
    std::vector<ProcessInfo> out;
    for (auto& p : userProcesses()) {
      if (p.args.size() == 3 && p.args[1] == "worker" && (id.empty() || p.args[2] == id) &&
          exists(statusPath(state, p.args[2]))) {
        out.push_back(std::move(p));
      }
    }
    return out;
  }
  pid_t workerOf(const std::string& id) const {
    const auto found = workers(id);
    return found.empty() ? -1 : found.front().pid;
  }

  std::vector<std::string> tickets() const {
    std::vector<std::string> out;
    for (const auto& name : listDir(queueFolder(state))) {
      if (name.rfind("wait-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  // What a download has while it runs: its folder, its final record's
  // reserve, its marker; the cookie files (no other download here has any).
  void expectNothingLeftOf(const std::string& id) const {
    for (const auto& name : listDir(save)) EXPECT_EQ(name.find(id), std::string::npos) << name;
    for (const auto& name : listDir(state)) {
      EXPECT_NE(name.rfind("cookies-", 0), 0u) << name;
      EXPECT_NE(name, std::string(".vornelle-") + id + "-" + name.substr(name.rfind('-') + 1));
      EXPECT_NE(name, id + ".cancel");
    }
  }

  HostRun client(const std::vector<std::string>& args) {
    return runClient(home.path(), args, search);
  }
};

TEST_F(DownloadQueueTest, ThreeMoreThanTheLimitRunNAtATimeInTheOrderTheyCame) {
  const int limit = kDefaultMaxDownloads;
  std::vector<std::string> ids;
  for (int k = 0; k < limit + 3; ++k) ids.push_back(startInLine(k));
  EXPECT_EQ(started(), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(runningDownloads(state), limit);
  EXPECT_EQ(waitingDownloads(state), (std::set<std::string>{ids[3], ids[4], ids[5]}));

  // A waiting download is a running one to the extension, with nothing done yet.
  for (int k = limit; k < limit + 3; ++k) {
    json s = statusOf(ids[k]);
    EXPECT_EQ(s, json({{"state", "running"}, {"filesExist", false}, {"canCancel", true}}))
        << s.dump();
  }
  // "reveal" shows a waiting download's folder.
  EXPECT_EQ(ask({{"Action", "reveal"}, {"ID", ids[4]}}), json({{"ok", true}}));
  EXPECT_EQ(readText(home / "fake-open.log").substr(0, 4 + save.size()), "-R " + save + " ");
  HostRun listed = client({"list", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  for (const auto& entry : jsonOutput(listed)) {
    const auto at = std::find(ids.begin(), ids.end(), entry["id"]) - ids.begin();
    EXPECT_EQ(entry["waiting"], at >= limit) << entry.dump();
    EXPECT_EQ(entry["state"], "running");
  }
  HostRun table = client({"list"});
  EXPECT_NE(table.out.find(ids[4].substr(0, 8) + "  waiting "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(ids[0].substr(0, 8) + "  running "), std::string::npos) << table.out;

  // Each freed slot goes to the first in line, whichever slot it was.
  for (int k : {1, 0, 2}) {
    const size_t before = started().size();
    release(k);
    ASSERT_TRUE(eventually([&] { return started().size() == before + 1; }));
    EXPECT_EQ(started().back(), std::to_string(before));
    EXPECT_LE(runningDownloads(state), limit);
  }
  for (int k = limit; k < limit + 3; ++k) release(k);
  for (const auto& id : ids) EXPECT_EQ(finalState(id), "done") << id;
  EXPECT_TRUE(eventually([&] { return workers().empty(); }));
  EXPECT_EQ(runningDownloads(state), 0);
  EXPECT_EQ(tickets(), std::vector<std::string>{});
  for (const auto& id : ids) expectNothingLeftOf(id);
}

// Something planted at every name of the queue (a FIFO, a link, a folder)
// never hangs or redirects it: two downloads end, and list and the doctor
// answer, each in time.
TEST_F(DownloadQueueTest, NothingPlantedInTheQueueHangsOrRedirectsIt) {
  const std::string queue = queueFolder(state);
  const std::string outside = home / "outside";
  const std::string planted = std::string(64, '0').substr(0, 32);  // an ID nobody uses
  const std::vector<std::string> names = {
      "lock",           "slot-0", "slot-1", "slot-2", "wait-0000000000000000001-" + planted,
      "bell-" + planted};
  // A fresh queue folder with `kind` planted at each name.
  auto plant = [&](const std::string& kind) {
    removeTree(queue);
    makeDirs(queue);
    for (const auto& name : names) {
      const std::string path = queue + "/" + name;
      if (kind == "fifo") {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << name;
      }
      if (kind == "link") {
        EXPECT_EQ(::symlink((outside + "-" + name).c_str(), path.c_str()), 0) << name;
      }
      if (kind == "folder") makeDirs(path + "/inside");
    }
  };
  // One at a time: the second waits in line behind the planted ticket.
  ASSERT_TRUE(setMaxDownloads(state, 1).ok());
  for (const char* kind : {"fifo", "link", "folder"}) {
    SCOPED_TRACE(kind);
    plant(kind);
    // The readers first, while every name is still planted.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(client({"list"}).exitCode, 0);
    (void)client({"doctor"});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

    const std::string first = startInLine(0);
    const std::string second = startInLine(1);
    release(0);
    release(1);
    EXPECT_EQ(finalState(first), "done") << statusOf(first).dump();
    EXPECT_EQ(finalState(second), "done") << statusOf(second).dump();
    for (const auto& name : names) {
      EXPECT_FALSE(exists(outside + "-" + name)) << "a link was followed: " << name;
    }
    for (const char* name : {"release-0", "release-1", "started"}) ::unlink((home / name).c_str());
    for (const auto& name : listDir(save)) ::unlink((save + "/" + name).c_str());
  }
  // Uninstall, last (it takes the tools too), with each kind planted again.
  for (const char* kind : {"fifo", "link", "folder"}) {
    SCOPED_TRACE(std::string("uninstall, ") + kind);
    plant(kind);
    const auto before = std::chrono::steady_clock::now();
    const HostRun run = client({"uninstall", "--yes"});
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(exists(queue)) << run.out;
    for (const auto& name : names) {
      EXPECT_FALSE(exists(outside + "-" + name)) << "a link was followed: " << name;
    }
  }
}

TEST_F(DownloadQueueTest, AWaitingDownloadCancelledEndsAtOnceWithoutEverRunning) {
  ASSERT_EQ(client({"set", "max-downloads", "1"}).exitCode, 0);
  const std::string first = startInLine(0);
  // With cookies: a run would have written a cookie file.
  const json cookie = {{"Domain", "media.example"},
                       {"Path", "/"},
                       {"Name", "s"},
                       {"Value", "1"},
                       {"HostOnly", true}};
  const std::string waiting = startInLine(1, {{"EdgeSiteCookies", json::array({cookie})}});
  ASSERT_EQ(ask({{"Action", "cancel"}, {"ID", waiting}}), json({{"ok", true}}));
  json s;
  ASSERT_TRUE(eventually([&] {
    s = statusOf(waiting);
    return s.value("state", "") != "running";
  }));
  EXPECT_EQ(s.value("state", ""), "cancelled");
  EXPECT_EQ(s.value("message", ""), "Download canceled.");
  EXPECT_TRUE(eventually([&] { return workerOf(waiting) < 0; }));
  expectNothingLeftOf(waiting);
  EXPECT_EQ(tickets(), std::vector<std::string>{});
  EXPECT_EQ(waitingDownloads(state), std::set<std::string>{});

  release(0);
  EXPECT_EQ(finalState(first), "done");
  EXPECT_EQ(started(), std::vector<std::string>{"0"});
}

// The kernel drops a dead worker's locks: a killed running worker frees its
// slot though its yt-dlp runs on (no descriptor of the queue reaches it),
// and one killed while waiting leaves a ticket the line passes over.
TEST_F(DownloadQueueTest, AKilledWorkerRunningOrWaitingNeverHoldsUpTheLine) {
  ASSERT_EQ(client({"set", "max-downloads", "1"}).exitCode, 0);
  const std::string first = startInLine(0);
  const std::string second = startInLine(1);
  const std::string third = startInLine(2);
  ASSERT_EQ(started(), std::vector<std::string>{"0"});

  ASSERT_GT(workerOf(third), 0);
  ::kill(workerOf(third), SIGKILL);
  ASSERT_TRUE(eventually([&] { return workerOf(third) < 0; }));
  ASSERT_GT(workerOf(first), 0);
  ::kill(workerOf(first), SIGKILL);
  ASSERT_TRUE(eventually([&] { return hasStarted(1); }));
  const pid_t orphan = std::atoi(readText(home / "pid-0").c_str());
  EXPECT_EQ(::kill(orphan, 0), 0) << "the killed worker's yt-dlp still runs";

  const std::string fourth = startInLine(3);
  EXPECT_EQ(waitingDownloads(state), std::set<std::string>{fourth});
  release(1);
  EXPECT_EQ(finalState(second), "done");
  ASSERT_TRUE(eventually([&] { return hasStarted(3); }));
  release(3);
  EXPECT_EQ(finalState(fourth), "done");
  EXPECT_EQ(started(), (std::vector<std::string>{"0", "1", "3"}));
  EXPECT_TRUE(eventually([&] { return runningDownloads(state) == 0; }));
}

TEST_F(DownloadQueueTest, AWaitingDownloadIsNeverReportedAsStopped) {
  ASSERT_EQ(client({"set", "max-downloads", "1"}).exitCode, 0);
  const std::string first = startInLine(0);
  const std::string waiting = startInLine(1);
  // As if it had waited for more than 600 seconds with its record untouched.
  setAge(statusPath(state, waiting), 700);
  ASSERT_TRUE(eventually([&] {
    struct stat st;
    return ::stat(statusPath(state, waiting).c_str(), &st) == 0 &&
           std::time(nullptr) - st.st_mtime < 5;
  }));
  EXPECT_EQ(statusOf(waiting).value("state", ""), "running");
  EXPECT_TRUE(waitingDownloads(state).count(waiting));
  release(0);
  release(1);
  EXPECT_EQ(finalState(first), "done");
  EXPECT_EQ(finalState(waiting), "done");
}

// A line already holding the most waiting downloads refuses a new one at
// once, with its own sentence, before anything is recorded or started;
// tickets nobody holds (workers that died waiting) never count. The line is
// planted: tickets the test holds itself, as waiting workers hold theirs.
TEST_F(DownloadQueueTest, AFullLineRefusesANewDownloadAtOnce) {
  const std::string queue = queueFolder(state);
  makeDirs(queue);
  // One short of the bound held, and one dead ticket.
  std::vector<UniqueFd> held;
  for (int n = 1; n <= kMostWaitingDownloads; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "wait-%019d-%032x", n, n);
    const std::string path = queue + "/" + name;
    writeText(path, "", 0600);
    if (n == kMostWaitingDownloads) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
    held.push_back(std::move(fd));
  }
  const std::string first = startInLine(0);
  ASSERT_TRUE(waitingDownloads(state).count(first)) << "it waits behind the planted line";

  const auto before = listDir(state);
  const json refused = ask({{"Action", "download"},
                            {"URL", "https://media.example/clip-1.mp4"},
                            {"Directory", save},
                            {"Title", "Clip 1"}});
  EXPECT_EQ(refused, json({{"error", kTooManyWaiting}}));
  EXPECT_EQ(listDir(state), before) << "nothing recorded";
  EXPECT_EQ(workers().size(), 1u) << "no worker started";

  // One leaves the line: room again.
  held.front().reset();
  const std::string next = startInLine(1);
  held.clear();
  ASSERT_TRUE(eventually([&] { return hasStarted(0); }));
  release(0);
  release(1);
  EXPECT_EQ(finalState(first), "done");
  EXPECT_EQ(finalState(next), "done");
  // Both may run at once now: which yt-dlp starts first is the system's.
  auto ran = started();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"0", "1"}));
}

// Waiting downloads whose record, or whose whole state folder, is removed
// (by hand, or by a test's clean-up) end within a minute, at their next
// tick, without a slot and without making anything anew.
TEST_F(DownloadQueueTest, WaitingDownloadsWhoseStateFolderIsRemovedEnd) {
  ASSERT_EQ(client({"set", "max-downloads", "1"}).exitCode, 0);
  const std::string running = startInLine(0);
  std::vector<std::string> waiting;
  for (int k = 1; k <= 4; ++k) waiting.push_back(startInLine(k));
  ASSERT_EQ(waitingDownloads(state).size(), 4u);
  auto alive = [&](const std::string& id) {
    for (const auto& p : userProcesses()) {
      if (p.args.size() == 3 && p.args[1] == "worker" && p.args[2] == id) return true;
    }
    return false;
  };

  // One waiting download's record removed: that one ends, the others wait on.
  ASSERT_EQ(::unlink(statusPath(state, waiting[2]).c_str()), 0);
  EXPECT_TRUE(eventually([&] { return !alive(waiting[2]); }, 60));
  EXPECT_FALSE(exists(statusPath(state, waiting[2]))) << "its record was made anew";
  expectNothingLeftOf(waiting[2]);
  EXPECT_EQ(waitingDownloads(state), (std::set<std::string>{waiting[0], waiting[1], waiting[3]}));

  // The whole state folder removed: every waiting download ends, and the
  // folder stays gone, the running one's ticks notwithstanding.
  ASSERT_TRUE(removeTree(state));
  for (const auto& id : waiting) {
    EXPECT_TRUE(eventually([&] { return !alive(id); }, 60)) << id;
  }
  EXPECT_FALSE(exists(state)) << listDir(home.path()).size();
  EXPECT_EQ(started(), std::vector<std::string>{"0"}) << "none of them ran";
  release(0);
  EXPECT_TRUE(eventually([&] { return !alive(running); }, 60));
  EXPECT_FALSE(exists(state));
}

// Through a host that counts a download as stalled after 10 seconds without
// moving: one whose downloader goes silent ends with the stall's message and
// gives its slot to the one waiting, while a merge and a re-encode that run
// longer without a byte reported go on to the end.
TEST_F(DownloadQueueTest, AStalledDownloadGivesItsSlotBackAWorkingMergeOrReencodeIsNotCut) {
  writeScript(bin + "/yt-dlp", R"(PATH=/usr/bin:/bin
for last; do :; done
kind=${last##*/}
echo "start $kind" >> "$HOME/events"
case "$kind" in
  silent) sleep 600 ;;
  merge) for i in $(seq 40); do printf 'frame' >> video.temp.mp4; sleep 0.5; done
         mv video.temp.mp4 video.mp4 ;;
  encode) for i in $(seq 40); do echo "out_time_us=${i}000000" >> vornelle-encode.progress
          sleep 0.5; done
          printf 'video' > video.mp4 ;;
  *) printf 'video' > video.mp4 ;;
esac
echo "end $kind" >> "$HOME/events"
)");
  const std::string host = VORNELLE_QUICK_STALL_HOST_PATH;
  std::map<std::string, std::string> ids;
  for (const char* kind : {"silent", "merge", "encode", "next"}) {
    ids[kind] = start(0, {{"URL", std::string("https://media.example/stall/") + kind}}, host);
  }
  for (const char* kind : {"merge", "encode", "next"}) {
    EXPECT_EQ(finalState(ids[kind]), "done") << kind;
  }
  const json silent = statusOf(ids["silent"]);
  EXPECT_EQ(silent.value("state", ""), "error") << silent.dump();
  EXPECT_EQ(silent.value("message", ""), kStalledMessage);
  // The one waiting ran in the slot the silent one gave back, while the
  // others still ran.
  const auto events = lines(readText(home / "events"));
  auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_LT(at("start next"), at("end merge")) << readText(home / "events");
  EXPECT_LT(at("start next"), at("end encode")) << readText(home / "events");
  EXPECT_EQ(at("end silent"), static_cast<long>(events.size()));
  EXPECT_TRUE(eventually([&] { return workers().empty(); }));
  EXPECT_EQ(runningDownloads(state), 0);
  for (const auto& [kind, id] : ids) expectNothingLeftOf(id);
}

// The test build's caffeinate logs "<its ID> -i -w <worker ID>" and stays
// while that worker lives: a download holds the Mac awake from its turn
// until its worker ends, also by SIGKILL; a waiting one never does.
TEST_F(DownloadQueueTest, OnlyARunningDownloadKeepsTheMacAwake) {
  if (config::kCaffeinateProgram.find("tests/fakes/caffeinate") == std::string_view::npos) {
    GTEST_SKIP() << "this build keeps the Mac awake with the real " << config::kCaffeinateProgram;
  }
  // Each worker's assertion, by the worker's process ID: the caffeinate's.
  auto assertions = [&] {
    std::map<pid_t, pid_t> held;
    for (const auto& line : lines(readText(home / "fake-caffeinate.log"))) {
      pid_t own = 0, worker = 0;
      char rest[16] = {};
      if (std::sscanf(line.c_str(), "%d -i -w %d%15s", &own, &worker, rest) == 2) {
        EXPECT_EQ(held.count(worker), 0u) << "one assertion per worker: " << line;
        held[worker] = own;
      } else {
        ADD_FAILURE() << "unexpected arguments: " << line;
      }
    }
    return held;
  };
  ASSERT_EQ(client({"set", "max-downloads", "1"}).exitCode, 0);
  const std::string first = startInLine(0);
  const std::string second = startInLine(1);
  ASSERT_EQ(waitingDownloads(state), std::set<std::string>{second});
  const pid_t running = workerOf(first);
  const pid_t waiting = workerOf(second);
  ASSERT_GT(running, 0);
  ASSERT_GT(waiting, 0);
  ASSERT_TRUE(eventually([&] { return assertions().count(running) == 1; }));
  EXPECT_EQ(assertions().count(waiting), 0u) << "none while it waits";
  const pid_t firstAwake = assertions()[running];
  EXPECT_FALSE(processGone(firstAwake));

  release(0);
  EXPECT_EQ(finalState(first), "done");
  EXPECT_TRUE(eventually([&] { return processGone(firstAwake); })) << "gone with its worker";
  ASSERT_TRUE(eventually([&] { return hasStarted(1) && assertions().count(waiting) == 1; }));
  const pid_t secondAwake = assertions()[waiting];
  ::kill(waiting, SIGKILL);
  EXPECT_TRUE(eventually([&] { return processGone(secondAwake); }))
      << "a worker killed outright takes its assertion along";
  EXPECT_EQ(assertions().size(), 2u);
}

TEST_F(DownloadQueueTest, TheSettingItsBoundsAndADamagedFile) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* file;  // the settings file afterwards
  } cases[] = {
      {{"set", "max-downloads", "0"}, 1, ""},
      {{"set", "max-downloads", "17"}, 1, ""},
      {{"set", "max-downloads", "two"}, 1, ""},
      {{"set", "max-downloads", "-3"}, 1, ""},
      {{"set", "max-downloads"}, 1, ""},
      {{"set", "max-uploads", "2"}, 1, ""},
      {{"set", "max-downloads", "16"}, 0, R"({"maxDownloads":16,"quality":"compatible"})"},
      {{"set", "max-downloads", "1"}, 0, R"({"maxDownloads":1,"quality":"compatible"})"},
      {{"set", "max-downloads", "0"}, 1, R"({"maxDownloads":1,"quality":"compatible"})"},
  };
  for (const auto& c : cases) {
    HostRun run = client(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args.back() << ": " << run.err;
    EXPECT_EQ(readText(settingsPath(state)), c.file) << c.args.back();
    if (c.exitCode != 0) {
      EXPECT_NE(run.err, "") << c.args.back();
    }
  }

  auto limitRow = [&] {
    HostRun run = client({"doctor", "--json"});
    for (const auto& row : jsonOutput(run)) {
      if (row["check"] == "download limit") return row;
    }
    return json();
  };
  EXPECT_EQ(limitRow()["status"], "ok");
  EXPECT_EQ(limitRow()["detail"],
            "1 at once, picture: compatible (the default); 0 running, 0 waiting");

  // A damaged file: the doctor says what is wrong and how to mend it, and
  // downloads go by the default.
  writeText(settingsPath(state), "{\"maxDownloads\": 40}", 0600);
  std::vector<std::string> ids;
  for (int k = 0; k <= kDefaultMaxDownloads; ++k) ids.push_back(startInLine(k));
  EXPECT_EQ(started().size(), static_cast<size_t>(kDefaultMaxDownloads));
  const json row = limitRow();
  EXPECT_EQ(row["status"], "warn");
  EXPECT_EQ(row["detail"], "The settings file " + settingsPath(state) +
                               " is damaged: \"maxDownloads\" is 40, not from 1 to 16. 3 at once, "
                               "picture: compatible (the defaults) are used; 3 running, 1 waiting");
  EXPECT_NE(row.value("fix", "").find(" set max-downloads 3"), std::string::npos) << row.dump();
  for (int k = 0; k <= kDefaultMaxDownloads; ++k) release(k);
  for (const auto& id : ids) EXPECT_EQ(finalState(id), "done");
}

// The picture quality beside the limit: each `set` keeps the other setting,
// a wrong value changes nothing, and the doctor shows both.
TEST_F(DownloadQueueTest, TheQualitySettingBesideTheLimit) {
  const std::string usage = "vornelle-client: usage: vornelle-client set quality compatible|best\n";
  const std::string setUsage =
      "vornelle-client: usage: vornelle-client set max-downloads N | set quality compatible|best\n";
  const struct {
    std::vector<std::string> args;
    const char* file;  // the settings file afterwards
    std::string err;   // standard error; a failure when not empty
  } cases[] = {
      {{"set", "quality", "ultra"}, "", usage},
      {{"set", "quality", "best"}, R"({"maxDownloads":3,"quality":"best"})", ""},
      {{"set", "max-downloads", "5"}, R"({"maxDownloads":5,"quality":"best"})", ""},
      {{"set", "quality", "Best"}, R"({"maxDownloads":5,"quality":"best"})", usage},
      {{"set", "quality", ""}, R"({"maxDownloads":5,"quality":"best"})", usage},
      {{"set", "quality"}, R"({"maxDownloads":5,"quality":"best"})", setUsage},
      {{"set", "quality", "best", "compatible"},
       R"({"maxDownloads":5,"quality":"best"})",
       setUsage},
      {{"set", "picture", "best"}, R"({"maxDownloads":5,"quality":"best"})", setUsage},
      {{"set", "max-downloads", "0"},
       R"({"maxDownloads":5,"quality":"best"})",
       "vornelle-client: The number of downloads at once must be from 1 to 16.\n"},
      {{"set", "quality", "compatible"}, R"({"maxDownloads":5,"quality":"compatible"})", ""},
      {{"set", "max-downloads", "2"}, R"({"maxDownloads":2,"quality":"compatible"})", ""},
      {{"set", "quality", "best"}, R"({"maxDownloads":2,"quality":"best"})", ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.args.size() > 1 ? c.args[1] + " " + c.args.back() : "set";
    HostRun run = client(c.args);
    EXPECT_EQ(run.exitCode, c.err.empty() ? 0 : 1) << label << ": " << run.err;
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(readText(settingsPath(state)), c.file) << label;
  }

  auto limitRow = [&] {
    HostRun run = client({"doctor", "--json"});
    for (const auto& row : jsonOutput(run)) {
      if (row["check"] == "download limit") return row;
    }
    return json();
  };
  json row = limitRow();
  EXPECT_EQ(row["status"], "ok");
  EXPECT_EQ(row["detail"], "2 at once, picture: best; 0 running, 0 waiting");
  ASSERT_EQ(client({"set", "max-downloads", "3"}).exitCode, 0);
  EXPECT_EQ(limitRow()["detail"], "3 at once (the default), picture: best; 0 running, 0 waiting");

  // A damaged quality: the whole file counts as the defaults.
  writeText(settingsPath(state), R"({"maxDownloads":5,"quality":"ultra"})", 0600);
  row = limitRow();
  EXPECT_EQ(row["status"], "warn");
  EXPECT_EQ(row["detail"], "The settings file " + settingsPath(state) +
                               " is damaged: \"quality\" is \"ultra\", not \"compatible\" or "
                               "\"best\". 3 at once, picture: compatible (the defaults) are used; "
                               "0 running, 0 waiting");

  HostRun help = client({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("  set quality compatible|best "), std::string::npos) << help.out;
}

TEST_F(DownloadQueueTest, UninstallCountsWaitingDownloadsAsRunningAndRemovesTheQueue) {
  ASSERT_EQ(client({"set", "max-downloads", "1"}).exitCode, 0);
  startInLine(0);
  startInLine(1);
  HostRun refused = client({"uninstall", "--yes"});
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
  EXPECT_NE(refused.out.find("2 downloads are running"), std::string::npos) << refused.out;

  HostRun removed = client({"uninstall", "--yes", "--stop-downloads"});
  EXPECT_EQ(removed.exitCode, 0) << removed.out;
  EXPECT_NE(removed.out.find("removed  " + settingsPath(state) + " (settings)"), std::string::npos)
      << removed.out;
  EXPECT_NE(removed.out.find("removed  " + queueFolder(state) + " (download queue)"),
            std::string::npos)
      << removed.out;
  EXPECT_FALSE(exists(state)) << removed.out;
  EXPECT_EQ(started(), std::vector<std::string>{"0"});
}

// Sixty downloads of random lengths, some cancelled and some killed at
// random moments, waiting or running: never more than N yt-dlp at once,
// every download that was not killed ends "done" or "cancelled", and no
// slot is held at the end.
TEST_F(DownloadQueueTest, SoakOfManyDownloadsWithCancelsAndKills) {
  const int limit = kDefaultMaxDownloads;
  const int count = 60;
  // Download k sleeps the time its URL names; each one marks itself running.
  writeScript(bin + "/yt-dlp", R"(PATH=/usr/bin:/bin
for last; do :; done
d=${last##*/}
touch "$HOME/running/$$"
sleep "$d"
printf 'video' > video.mp4
rm -f "$HOME/running/$$"
)");
  makeDirs(home / "running");
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> length(10, 300);  // milliseconds
  std::vector<int> order(count);
  for (int k = 0; k < count; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), random);
  const std::set<int> cancelled(order.begin(), order.begin() + 10);
  const std::set<int> killed(order.begin() + 10, order.begin() + 15);

  std::atomic<bool> sampling{true};
  std::atomic<int> mostTools{0}, mostSlots{0};
  std::thread sampler([&] {
    while (sampling) {
      // A yt-dlp killed by a cancel leaves its mark: only live ones count.
      int tools = 0;
      for (const auto& name : listDir(home / "running")) {
        if (!processGone(std::atoi(name.c_str()))) {
          ++tools;
        } else {
          ::unlink((home / ("running/" + name)).c_str());
        }
      }
      mostTools = std::max<int>(mostTools, tools);
      // Not too often: a look at the slots is a lock for a moment.
      mostSlots = std::max(mostSlots.load(), runningDownloads(state));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // A kill stops the worker first, so that it cannot hand its slot on
  // before its yt-dlp is gone too (as uninstall kills them).
  auto kill = [&](const std::string& id) {
    const pid_t worker = workerOf(id);
    if (worker < 0) return;
    ::kill(worker, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A yt-dlp caught between its start and its own process group goes by
    // its process ID.
    for (const auto& p : userProcesses()) {
      if (p.parent != worker) continue;
      if (p.group == p.pid) ::kill(-p.group, SIGKILL);
      ::kill(p.pid, SIGKILL);
    }
    ::kill(worker, SIGKILL);
  };

  std::vector<std::string> ids;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> planned;
  std::uniform_int_distribution<int> delay(0, 2500);
  const auto begin = std::chrono::steady_clock::now();
  for (int k = 0; k < count; ++k) {
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%.3f", length(random) / 1000.0);
    ids.push_back(start(k, {{"URL", "https://media.example/soak/" + std::string(seconds)}}));
    if (cancelled.count(k) || killed.count(k)) {
      planned.push_back(
          {k, std::chrono::steady_clock::now() + std::chrono::milliseconds(delay(random))});
    }
    // Due actions happen between the starts, the rest after them.
    for (auto it = planned.begin(); it != planned.end();) {
      if (it->second > std::chrono::steady_clock::now()) {
        ++it;
        continue;
      }
      if (killed.count(it->first)) kill(ids[it->first]);
      if (cancelled.count(it->first)) (void)ask({{"Action", "cancel"}, {"ID", ids[it->first]}});
      it = planned.erase(it);
    }
  }
  for (const auto& [k, when] : planned) {
    std::this_thread::sleep_until(when);
    if (killed.count(k)) kill(ids[k]);
    if (cancelled.count(k)) (void)ask({{"Action", "cancel"}, {"ID", ids[k]}});
  }
  EXPECT_TRUE(eventually([&] { return workers().empty(); }, 120));
  sampling = false;
  sampler.join();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  EXPECT_LE(mostTools.load(), limit);
  EXPECT_LE(mostSlots.load(), limit);
  EXPECT_GE(mostSlots.load(), 1);
  std::map<std::string, int> outcomes;
  for (int k = 0; k < count; ++k) {
    if (killed.count(k)) continue;
    const std::string s = statusOf(ids[k]).value("state", "");
    ++outcomes[s];
    if (cancelled.count(k)) {
      EXPECT_TRUE(s == "cancelled" || s == "done") << k << ": " << s;
    } else {
      EXPECT_EQ(s, "done") << k;
    }
    expectNothingLeftOf(ids[k]);
  }
  EXPECT_EQ(runningDownloads(state), 0);
  EXPECT_EQ(waitingDownloads(state), std::set<std::string>{});
  std::printf("soak: %d downloads in %.1f s, at most %d running; %d done, %d cancelled\n", count,
              took, mostTools.load(), outcomes["done"], outcomes["cancelled"]);
}

}  // namespace
}  // namespace vornelle::testing
