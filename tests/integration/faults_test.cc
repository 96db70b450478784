// The built host and its workers under faults: a full disk as the save
// folder or as the state directory, a volume without hard links that holds
// a video once but not twice, processes killed with SIGKILL at each
// interesting step (a copy slowed down by strace included) or ended with
// SIGTERM, SIGHUP and SIGINT, many readers at once while workers rewrite
// their status files, and saves of one ID racing from separate processes.
// The disks are real (small tmpfs mounts and an exFAT loop volume, which
// need root); the downloader is a fake that writes what a case needs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "download/free_space.h"
#include "host_harness.h"
#include "state/user_settings.h"
#include "test_volume.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

constexpr const char* kFolder = "chat_123";
constexpr const char* kFilename = "clip_20250301-1234.mp4";

std::string idFor(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%032x", static_cast<unsigned>(n + 0xfa0175));
  return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Entries whose names begin with ".vornelle-": temporary files and folders.
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : listDir(folder)) {
    if (startsWith(name, ".vornelle-")) out.push_back(name);
  }
  return out;
}

std::string chunkBody(const std::string& bytes) {
  return json{{"Chunk", base64Encode(bytes)}}.dump();
}

class Faults : public ::testing::Test, protected TestHome {
 protected:
  void SetUp() override {
    makeDirs(save);
    makeDirs(home / "Staging/Quendra-Telegram");
  }

  void installFakes(const std::string& downloader) const {
    makeDirs(bin);
    writeScript(bin + "/ffmpeg", "exit 0\n");
    writeScript(bin + "/ffprobe", "exit 0\n");
    // The fake records its own and its parent's (the worker's) process ID.
    writeScript(bin + "/yt-dlp",
                "PATH=/usr/bin:/bin\necho $$ > \"$HOME/ytdlp.pid\"\n"
                "echo $PPID > \"$HOME/worker.pid\"\n" +
                    downloader);
  }

  json download(const std::string& title = "clip") const {
    return {{"Action", "download"},
            {"URL", "https://media.example/v.mp4"},
            {"Directory", save},
            {"Title", title}};
  }

  HostRun ask(const json& body) const { return request(home.path(), body.dump()); }

  json statusFile(const std::string& id) const {
    return json::parse(readText(state + "/" + id + ".status"), nullptr, false);
  }

  json batch(const std::vector<std::string>& ids) const {
    HostRun run = ask({{"Action", "statusBatch"}, {"IDs", ids}});
    json reply = run.reply();
    return reply.is_object() ? reply.value("statuses", json::object()) : json();
  }

  pid_t loggedPid(const std::string& name) const {
    std::string text;
    eventually([&] {
      text = readText(home / name);
      return !text.empty() && text.back() == '\n';
    });
    return text.empty() ? -1 : std::stoi(text);
  }

  json streamed(const std::string& id, const std::string& folder, int64_t total) const {
    return {{"Action", "receiveTelegramDownload"},
            {"ID", id},
            {"Directory", folder},
            {"Folder", kFolder},
            {"Filename", kFilename},
            {"TotalBytes", total}};
  }

  std::string stage(const std::string& id, size_t size) const {
    const std::string source = home / ("Staging/Quendra-Telegram/" + id + ".mp4");
    writeText(source, std::string(size, 'v'), 0644);
    return source;
  }

  json staged(const std::string& id, const std::string& folder, const std::string& source,
              int64_t total, const std::string& sub = kFolder) const {
    return {{"Action", "saveTelegramDownload"},
            {"ID", id},
            {"Source", source},
            {"Directory", folder},
            {"Folder", sub},
            {"Filename", kFilename},
            {"TotalBytes", total}};
  }

  // A streamed save sent whole: the request, every piece, then Finish.
  std::string streamedInput(const std::string& id, const std::string& folder, size_t total) const {
    std::string input = frame(streamed(id, folder, static_cast<int64_t>(total)).dump());
    for (size_t at = 0; at < total; at += 524288) {
      input += frame(chunkBody(std::string(std::min<size_t>(524288, total - at), 's')));
    }
    return input + frame(R"({"Finish":true})");
  }

  HostRun runStreamed(const std::string& input) const {
    HostOptions options;
    options.args = {testOrigin()};
    options.input = input;
    options.env["HOME"] = home.path();
    return runHost(options);
  }

  // The state files of `id` that exist.
  std::vector<std::string> recordOf(const std::string& id) const {
    std::vector<std::string> out;
    for (const char* suffix : {".status", ".directory"}) {
      if (exists(state + "/" + id + suffix)) out.push_back(suffix);
    }
    return out;
  }
};

// ---------------------------------------------------------------- full disks

TEST_F(Faults, WorkerDownloadIntoAFullSaveFolderFailsAndLeavesNothing) {
  SmallDisk disk(save, "1m");
  REQUIRE_MOUNTED(disk);
  // yt-dlp stops with a failure when its file no longer fits.
  installFakes("head -c 4194304 /dev/zero > video.mp4 || exit 1\n");
  HostRun started = ask(download());
  const std::string id = started.reply().value("id", "");
  ASSERT_EQ(id.size(), 32u) << started.out;
  ASSERT_TRUE(eventually([&] { return statusFile(id).value("state", "") == "error"; }));
  EXPECT_EQ(statusFile(id).value("message", ""), kLowSpaceMessage);
  EXPECT_TRUE(listDir(save).empty()) << ::testing::PrintToString(listDir(save));
  EXPECT_TRUE(temporaries(state).empty());
}

TEST_F(Faults, FullStateDirectoryRefusesTheDownloadAndKeepsStatusFilesWhole) {
  SmallDisk disk(state, "256k");
  REQUIRE_MOUNTED(disk);
  installFakes(
      "printf 'VN_PROGRESS dl 10 100 NA NA 0\\n'\n"
      "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
      "head -c 65536 /dev/zero > video.mp4\n");

  // Running out of space before the download is recorded: the platform's
  // text, no record, no worker.
  {
    disk.fill();
    HostRun refused = ask(download());
    EXPECT_NE(refused.reply().value("error", "").find("No space left on device"), std::string::npos)
        << refused.out;
    EXPECT_FALSE(exists(home / "ytdlp.pid"));
    for (const auto& name : listDir(state)) {
      EXPECT_TRUE(name == "bin" || name == ".filler") << name;
    }
    ::unlink((state + "/.filler").c_str());
  }

  // Running out of space while the worker runs: every later running record
  // fails to be written, and the last whole record stays readable, never a
  // torn one; the final record lands in the room held for it at the start.
  HostRun started = ask(download());
  const std::string id = started.reply().value("id", "");
  ASSERT_EQ(id.size(), 32u) << started.out;
  const pid_t worker = loggedPid("worker.pid");
  ASSERT_TRUE(eventually([&] { return statusFile(id).value("downloadedBytes", 0) == 10; }));
  disk.fill();
  writeText(home / "go", "");
  ASSERT_TRUE(eventually([&] { return processGone(worker); }));
  const json last = statusFile(id);
  ASSERT_TRUE(last.is_object()) << readText(state + "/" + id + ".status");
  EXPECT_EQ(last.value("state", ""), "done");
  EXPECT_TRUE(temporaries(state).empty()) << ::testing::PrintToString(temporaries(state));
  ASSERT_EQ(listDir(save).size(), 1u) << ::testing::PrintToString(listDir(save));
  EXPECT_EQ(last["files"], json::array({save + "/" + listDir(save).front()}));
}

TEST_F(Faults, StreamedSaveOnAFullDiskReportsTheFailureAndRecordsNothing) {
  const std::string id = idFor(1);
  struct Case {
    const char* name;
    bool saveFolderFull;  // else the state directory is full
  } cases[] = {{"save folder full", true}, {"state directory full", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = home / (std::string("Disk-") + (c.saveFolderFull ? "s" : "t"));
    // The full one is a small disk; the other side stays on the ordinary one.
    std::optional<SmallDisk> disk;
    disk.emplace(c.saveFolderFull ? folder : state, c.saveFolderFull ? "1m" : "256k");
    REQUIRE_MOUNTED(*disk);
    makeDirs(folder);
    const std::string sub = folder + "/Telegram/" + kFolder;
    makeDirs(sub);
    // A save folder of 1 MiB runs out within the pieces; a state directory
    // is filled up before the save starts.
    if (!c.saveFolderFull) disk->fill();

    HostRun run = runStreamed(streamedInput(id, folder, 3 * 524288 + 7));
    auto frames = run.frames();
    ASSERT_FALSE(frames.empty()) << run.err;
    json last = json::parse(frames.back());
    EXPECT_NE(last.value("error", "").find("No space left on device"), std::string::npos)
        << frames.back();
    EXPECT_TRUE(listDir(sub).empty()) << ::testing::PrintToString(listDir(sub));
    EXPECT_TRUE(recordOf(id).empty()) << ::testing::PrintToString(recordOf(id));
    EXPECT_TRUE(temporaries(state).empty());
  }
}

TEST_F(Faults, StagedCopyOntoAFullDiskLeavesNeitherAPartialVideoNorARecord) {
  struct Case {
    const char* name;
    bool saveFolderFull;
    std::string error;
  } cases[] = {{"save folder full", true, "Could not save the complete video."},
               {"state directory full", false, "No space left on device"}};
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = idFor(n++);
    const std::string folder = home / ("Copy-" + std::to_string(n));
    std::optional<SmallDisk> disk;
    disk.emplace(c.saveFolderFull ? folder : state, c.saveFolderFull ? "1m" : "256k");
    REQUIRE_MOUNTED(*disk);
    makeDirs(folder + "/Telegram/" + kFolder);
    // The staged file lies on another volume, so the video must be copied.
    const std::string source = stage(id, 2 * 1048576 + 3);
    disk->fill();

    HostRun run = ask(staged(id, folder, source, 2 * 1048576 + 3));
    EXPECT_NE(run.reply().value("error", "").find(c.error), std::string::npos) << run.out;
    EXPECT_TRUE(listDir(folder + "/Telegram/" + kFolder).empty());
    EXPECT_FALSE(exists(state + "/" + id + ".status"));
    EXPECT_EQ(readText(source).size(), 2u * 1048576 + 3);
    EXPECT_TRUE(temporaries(state).empty());
  }
}

// ------------------------------------------------------------ killed processes

TEST_F(Faults, KilledWorkerLeavesAWholeStatusThatTurnsStale) {
  installFakes(
      "i=0\nwhile :; do i=$((i+1)); printf 'VN_PROGRESS dl %d 1000000 NA NA 0\\n' $i; sleep 0.01; "
      "done\n");
  HostRun started = ask(download());
  const std::string id = started.reply().value("id", "");
  ASSERT_EQ(id.size(), 32u) << started.out;
  const pid_t worker = loggedPid("worker.pid");
  const pid_t downloader = loggedPid("ytdlp.pid");
  ASSERT_TRUE(eventually([&] { return statusFile(id).value("downloadedBytes", 0) > 0; }));
  ::kill(worker, SIGKILL);
  ASSERT_TRUE(eventually([&] { return processGone(worker); }));
  // The orphaned downloader is ours to stop: its group was led by it.
  ::kill(-downloader, SIGKILL);

  const std::string path = state + "/" + id + ".status";
  ASSERT_TRUE(statusFile(id).is_object()) << readText(path);
  json now = batch({id})[id];
  EXPECT_EQ(now.value("state", ""), "running");
  EXPECT_EQ(now.value("canCancel", false), true);

  // Ten minutes without a rewrite turn it into the stopped-worker error,
  // which can no longer be cancelled.
  // From the clock the stale rule reads: time() may lag gettimeofday's second
  // by a few milliseconds, which would make 601 seconds read as 600.
  const timeval before = {std::time(nullptr) - 601, 0};
  const timeval times[2] = {before, before};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  json stale = batch({id})[id];
  EXPECT_EQ(stale.value("state", ""), "error");
  EXPECT_EQ(stale.value("message", ""), "The download worker stopped responding.");
  EXPECT_EQ(ask({{"Action", "cancel"}, {"ID", id}}).reply().value("error", ""),
            "This download cannot be canceled.");
}

TEST_F(Faults, StatusFilesStayWholeWhereverTheWorkerIsKilled) {
  // Progress as fast as the pipe takes it, so the kills land at every step
  // of a status write: before, during and after the rename.
  installFakes("i=0\nwhile :; do i=$((i+1)); echo \"VN_PROGRESS dl $i 1000000 NA NA 0\"; done\n");
  const int rounds = 12;
  int killedWhileRunning = 0;
  for (int round = 0; round < rounds; ++round) {
    ::unlink((home / "worker.pid").c_str());
    ::unlink((home / "ytdlp.pid").c_str());
    HostRun started = ask(download());
    const std::string id = started.reply().value("id", "");
    ASSERT_EQ(id.size(), 32u) << started.out;
    const pid_t worker = loggedPid("worker.pid");
    const pid_t downloader = loggedPid("ytdlp.pid");
    // Round r kills after 1 to 3 rewrites of the status file (each rename
    // brings a new inode), at whatever point of the next write it has got to.
    const std::string path = state + "/" + id + ".status";
    ino_t seen = 0;
    int rewrites = 0;
    eventually([&] {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && st.st_ino != seen) {
        seen = st.st_ino;
        ++rewrites;
      }
      return rewrites > 1 + round % 3;
    });
    ::kill(worker, SIGKILL);
    ASSERT_TRUE(eventually([&] { return processGone(worker); }));
    ::kill(-downloader, SIGKILL);
    const json left = statusFile(id);
    ASSERT_TRUE(left.is_object()) << "round " << round << ": " << readText(path);
    if (left.value("state", "") == "running") ++killedWhileRunning;
    // A reader sees the same whole record.
    EXPECT_EQ(batch({id})[id].value("state", ""), left.value("state", ""));
  }
  EXPECT_EQ(killedWhileRunning, rounds);
  // A kill between a status file's creation and its rename leaves that
  // hidden temporary file behind; it is never read or renamed later.
  RecordProperty("temporariesLeft", static_cast<int>(temporaries(state).size()));
}

TEST_F(Faults, KilledStreamedSaveRecordsNothingAndTheRetrySucceedsOnce) {
  const std::string id = idFor(20);
  const std::string sub = save + "/Telegram/" + kFolder;
  const size_t total = 2 * 524288 + 5;
  // Kill points: after the ready reply, after one piece, and after Finish
  // was sent but before its reply was read.
  for (int killAfter : {0, 1, 3}) {
    SCOPED_TRACE("kill after step " + std::to_string(killAfter));
    {
      LiveHost host(home.path());
      host.send(frame(streamed(id, save, total).dump()));
      ASSERT_EQ(host.nextReply(), R"({"ready":true})");
      int step = 0;
      for (size_t at = 0; at < total && step < killAfter; at += 524288, ++step) {
        host.send(frame(chunkBody(std::string(std::min<size_t>(524288, total - at), 'k'))));
        ASSERT_EQ(host.nextReply(), R"({"ok":true})");
      }
      if (killAfter == 3) host.send(frame(R"({"Finish":true})"));
      host.killNow();
    }
    // Killed after Finish the save may have been recorded; otherwise the
    // record is absent and a retry goes through once.
    const bool recorded = exists(state + "/" + id + ".status");
    if (killAfter < 3) {
      EXPECT_FALSE(recorded);
    }
    HostRun retry = runStreamed(streamedInput(id, save, total));
    if (recorded) {
      EXPECT_EQ(retry.reply(0).value("error", ""),
                "This Telegram download has already been recorded.");
    } else {
      ASSERT_EQ(retry.reply(retry.frames().size() - 1).value("id", ""), id) << retry.out;
    }
    // Recorded once, whole. A killed save leaves at most its hidden
    // ".partial" file behind; only a kill after Finish, between the
    // placement and the record, can leave an unrecorded video.
    json status = statusFile(id);
    ASSERT_TRUE(status["files"].is_array() && status["files"].size() == 1) << status.dump();
    const std::string recordedPath = status["files"][0];
    EXPECT_EQ(readText(recordedPath).size(), total);
    std::vector<std::string> videos;
    for (const auto& name : listDir(sub)) {
      if (startsWith(name, ".vornelle-")) {
        EXPECT_TRUE(name.size() > 8 && name.substr(name.size() - 8) == ".partial") << name;
      } else {
        videos.push_back(sub + "/" + name);
      }
    }
    if (killAfter < 3) {
      EXPECT_EQ(videos, std::vector<std::string>{recordedPath});
    }
    EXPECT_NE(std::find(videos.begin(), videos.end(), recordedPath), videos.end());
    RecordProperty("videosAfterKill" + std::to_string(killAfter), static_cast<int>(videos.size()));
    for (const auto& name : listDir(sub)) ::unlink((sub + "/" + name).c_str());
    ::unlink((state + "/" + id + ".status").c_str());
    ::unlink((state + "/" + id + ".directory").c_str());
  }
}

// A volume without hard links (an exFAT stick) that holds the video once but
// not twice: what is ours is moved there, never copied; only the staged
// save, whose file belongs to the browser, needs room for a copy.
TEST_F(Faults, AVolumeWithoutHardLinksNeedsRoomForTheVideoOnlyOnce) {
  NoLinkVolume volume(12);
  REQUIRE_NO_LINK_VOLUME(volume);
  const size_t big = 6 * 1048576 + 11;  // fits once in the ~10 MiB free, not twice

  // The worker's download.
  installFakes("head -c " + std::to_string(big) + " /dev/zero > video.mp4\n");
  json body = download("clip");
  body["Directory"] = volume.path();
  const std::string id = ask(body).reply().value("id", "");
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(eventually([&] { return statusFile(id).value("state", "") != "running"; }));
  ASSERT_EQ(statusFile(id).value("state", ""), "done") << statusFile(id).dump();
  const std::string downloaded = statusFile(id)["files"][0];
  EXPECT_EQ(readText(downloaded).size(), big);
  EXPECT_EQ(listDir(volume.path()), std::vector<std::string>{baseName(downloaded)});
  ::unlink(downloaded.c_str());

  // The streamed save.
  const std::string sub = volume / (std::string("Telegram/") + kFolder);
  HostRun run = runStreamed(streamedInput(idFor(30), volume.path(), big));
  ASSERT_EQ(run.reply(run.frames().size() - 1).value("id", ""), idFor(30)) << run.out;
  EXPECT_EQ(listDir(sub), std::vector<std::string>{kFilename});
  EXPECT_EQ(readText(sub + "/" + kFilename).size(), big);
  ::unlink((sub + "/" + kFilename).c_str());

  // The staged save copies: the big video does not fit twice, a small one does.
  makeDirs(volume / "Quendra-Telegram");
  for (size_t size : {big, size_t{1048576}}) {
    SCOPED_TRACE(size);
    const std::string sid = idFor(31 + static_cast<int>(size % 7));
    const std::string source = volume / ("Quendra-Telegram/" + sid + ".mp4");
    writeText(source, std::string(size, 'v'), 0644);
    json reply = ask(staged(sid, volume.path(), source, static_cast<int64_t>(size))).reply();
    if (size == big) {
      EXPECT_EQ(reply.value("error", ""), "Could not save the complete video.");
      EXPECT_TRUE(listDir(sub).empty()) << ::testing::PrintToString(listDir(sub));
    } else {
      EXPECT_EQ(reply.value("id", ""), sid) << reply.dump();
      EXPECT_EQ(listDir(sub), std::vector<std::string>{kFilename});
    }
    EXPECT_EQ(readText(source).size(), size);
    ::unlink(source.c_str());
  }
}

// A host killed while it copies a staged video from another volume (each
// 1 MiB write held a second by strace, so the copy takes 16 s and the kill
// lands inside it however loaded the machine) never leaves the video
// under a name: SIGKILL leaves only the hidden partial file, SIGTERM not
// even that, and the retry gets the clean name.
TEST_F(Faults, AHostEndedInTheMiddleOfACopyLeavesNoVideoUnderAName) {
  std::string why;
  const auto slowed = slowedSystemCall("write", 1000000, &why);
  if (slowed.empty()) GTEST_SKIP() << why;
  TempDir other("/dev/shm");
  struct stat here, there;
  if (::stat(other.path().c_str(), &there) != 0 || ::stat(save.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a volume of its own";
  }
  const size_t total = 16 * 1048576;
  const std::string sub = save + "/Telegram/" + kFolder;
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string id = idFor(40 + sig);
    makeDirs(other / "Quendra-Telegram");
    const std::string source = other / ("Quendra-Telegram/" + id + ".mp4");
    writeText(source, std::string(total, 'c'), 0644);
    HostOptions options;
    options.wrapper = slowed;
    options.args = {testOrigin()};
    options.input = frame(staged(id, save, source, static_cast<int64_t>(total)).dump());
    options.env["HOME"] = home.path();
    auto finished = std::async(std::launch::async, [&] { return runHost(options); });

    std::string partial;
    ASSERT_TRUE(eventually([&] {
      for (const auto& name : temporaries(sub)) partial = sub + "/" + name;
      struct stat st;
      return !partial.empty() && ::stat(partial.c_str(), &st) == 0 && st.st_size > 0;
    }));
    const pid_t host = processHolding(partial);
    ASSERT_GT(host, 0);
    ASSERT_EQ(::kill(host, sig), 0);
    finished.get();

    // Nothing under a visible name: the kill landed before the copy was whole.
    for (const auto& name : listDir(sub)) {
      ASSERT_TRUE(startsWith(name, ".vornelle-")) << name;
      if (sig == SIGKILL) {
        EXPECT_LT(readText(sub + "/" + name).size(), total);
      }
    }
    EXPECT_EQ(temporaries(sub).size(), sig == SIGKILL ? 1u : 0u);
    EXPECT_FALSE(exists(state + "/" + id + ".status"));

    json retry = ask(staged(id, save, source, static_cast<int64_t>(total))).reply();
    ASSERT_EQ(retry.value("id", ""), id) << retry.dump();
    EXPECT_EQ(statusFile(id)["files"], json::array({sub + "/" + kFilename}));
    EXPECT_EQ(readText(sub + "/" + kFilename).size(), total);
    for (const auto& name : listDir(sub)) ::unlink((sub + "/" + name).c_str());
  }
}

TEST_F(Faults, AStreamedSaveEndedBySignalRemovesItsTemporaryFile) {
  const std::string sub = save + "/Telegram/" + kFolder;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string id = idFor(50 + sig);
    LiveHost host(home.path());
    host.send(frame(streamed(id, save, 2 * 524288).dump()));
    ASSERT_EQ(host.nextReply(), R"({"ready":true})");
    host.send(frame(chunkBody(std::string(524288, 'p'))));
    ASSERT_EQ(host.nextReply(), R"({"ok":true})");
    ASSERT_EQ(temporaries(sub).size(), 1u);
    const pid_t pid = processHolding(sub + "/" + temporaries(sub).front());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    // Not const: macOS's WIFSIGNALED takes its argument's address.
    std::optional<int> ended = host.waitForExit(60);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == sig);
    EXPECT_TRUE(listDir(sub).empty()) << ::testing::PrintToString(listDir(sub));
    EXPECT_TRUE(recordOf(id).empty());
  }
}

// --------------------------------------------------------------------- load

TEST_F(Faults, TwoHundredConcurrentStatusReadsWhileFourWorkersRewrite) {
  installFakes(
      "i=0\nwhile [ ! -e \"$HOME/release\" ]; do i=$((i+1)); "
      "echo \"VN_PROGRESS dl $i 100000 NA NA 0\"; sleep 0.01; done\n"
      "head -c 1000 /dev/zero > video.mp4\n");
  // All four run at once, not three and one waiting its turn.
  ASSERT_TRUE(setMaxDownloads(state, 4).ok());
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    HostRun started = ask(download("clip " + std::to_string(i)));
    ids.push_back(started.reply().value("id", ""));
    ASSERT_EQ(ids.back().size(), 32u) << started.out;
  }
  for (const auto& id : ids) {
    ASSERT_TRUE(eventually([&] { return statusFile(id).value("downloadedBytes", 0) > 0; }));
  }

  // Three pipes a host: 600 descriptors at once, above macOS's default soft
  // limit of 256 (Linux's is 1024).
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 1024 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  std::atomic<int> answered{0};
  std::vector<std::string> problems;
  std::mutex problemsLock;
  std::vector<std::thread> readers;
  for (int r = 0; r < 200; ++r) {
    readers.emplace_back([&] {
      HostRun run = ask({{"Action", "statusBatch"}, {"IDs", ids}});
      json reply = run.reply();
      std::string problem;
      if (run.exitCode != 0 || !reply.is_object()) {
        problem = "no reply: " + run.out;
      } else {
        for (const auto& id : ids) {
          const json s = reply["statuses"].value(id, json::object());
          if (s.value("state", "") != "running" || !s.contains("downloadedBytes")) {
            problem = s.dump();
          }
        }
      }
      if (problem.empty()) {
        ++answered;
      } else {
        std::lock_guard<std::mutex> lock(problemsLock);
        problems.push_back(problem);
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_TRUE(problems.empty()) << problems.front();

  writeText(home / "release", "");
  for (const auto& id : ids) {
    ASSERT_TRUE(eventually([&] { return statusFile(id).value("state", "") == "done"; }));
  }
  // Nothing lost: four videos, each recorded once under its own name.
  std::vector<std::string> videos;
  for (const auto& name : listDir(save)) {
    if (!startsWith(name, ".vornelle-")) videos.push_back(name);
  }
  EXPECT_EQ(videos.size(), 4u) << ::testing::PrintToString(listDir(save));
  EXPECT_TRUE(temporaries(save).empty());
  EXPECT_TRUE(temporaries(state).empty());
}

TEST_F(Faults, RacingSavesOfOneIDRecordExactlyOne) {
  const size_t size = 524288 + 9;
  const int rounds = 40;
  int streamedWins = 0, stagedWins = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string id = idFor(100 + round);
    const std::string source = stage(id, size);
    // One streamed and one staged save of the same ID into different
    // sub-folders, started together from separate processes.
    const std::string streamedFolder = std::string("stream_") + std::to_string(round + 1);
    json stagedBody = staged(id, save, source, static_cast<int64_t>(size));
    std::string streamInput = frame(json{
        {"Action", "receiveTelegramDownload"},
        {"ID", id},
        {"Directory", save},
        {"Folder", streamedFolder},
        {"Filename", kFilename},
        {"TotalBytes",
         static_cast<int64_t>(size)}}.dump());
    streamInput += frame(chunkBody(std::string(524288, 's'))) +
                   frame(chunkBody(std::string(9, 's'))) + frame(R"({"Finish":true})");
    auto a = std::async(std::launch::async, [&] { return runStreamed(streamInput); });
    auto b = std::async(std::launch::async, [&] { return ask(stagedBody); });
    HostRun streamedRun = a.get(), stagedRun = b.get();

    const json streamedLast = streamedRun.reply(streamedRun.frames().size() - 1);
    const json stagedReply = stagedRun.reply();
    const bool streamedWon = streamedLast.value("id", "") == id;
    const bool stagedWon = stagedReply.value("id", "") == id;
    ASSERT_NE(streamedWon, stagedWon) << streamedLast.dump() << " / " << stagedReply.dump();
    const json loser = streamedWon ? stagedReply : streamedLast;
    const std::string why = loser.value("error", "");
    EXPECT_TRUE(why == "This Telegram file is already being saved." ||
                why == "This Telegram download has already been recorded.")
        << why;
    (streamedWon ? streamedWins : stagedWins)++;

    std::vector<std::string> placed;
    for (const std::string& sub : {streamedFolder, std::string(kFolder)}) {
      for (const auto& name : listDir(save + "/Telegram/" + sub)) {
        placed.push_back(save + "/Telegram/" + sub + "/" + name);
      }
    }
    ASSERT_EQ(placed.size(), 1u) << ::testing::PrintToString(placed);
    EXPECT_EQ(statusFile(id)["files"], json::array({placed.front()}));
    ::unlink(placed.front().c_str());
    ::unlink(source.c_str());
  }
  // Both kinds win sometimes only by chance; what matters is one each round.
  EXPECT_EQ(streamedWins + stagedWins, rounds);
  RecordProperty("streamedWins", streamedWins);
  RecordProperty("stagedWins", stagedWins);
}

}  // namespace
}  // namespace vornelle::testing
