// Downloads through the built host and its real worker process, with a fake
// yt-dlp (a shell script in the state directory's tool folder) that logs what
// it was given and produces whatever output and files a case needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "download/bounded_placement.h"
#include "download/download_progress.h"
#include "download/playable.h"
#include "download/tools.h"
#include "download/worker_job.h"
#include "host_harness.h"
#include "policy/names.h"
#include "test_platform.h"
#include "updates/ytdlp_layout.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

// Goes in as "Filename" and shows up again in the names of the saved files when a case runs the
// worker directly. A download started through the host gets a number of its own, so those cases
// must build the expected name from the reply's "number".
const std::string kNumber = "20250301-0123456789";
// The cookies that cases expect to be accepted name this address's host, in some letter case and
// with or without a leading dot, and the address itself is the expected --referer when a request
// carries none. Changing the host here means changing those cookies too.
const std::string kURL = "https://media.example/clip.mp4";

// What every fake yt-dlp does first: record its arguments, its cookie file,
// its folder, its process and group IDs and where its streams lead.
const char* kFakePrologue = R"(PATH=/usr/bin:/bin
log="$HOME/ytdlp"
: > "$log.args"
prev=
for a in "$@"; do
  printf '%s\n' "$a" >> "$log.args"
  if [ "$prev" = --cookies ]; then cp "$a" "$log.cookies"; fi
  prev=$a
done
pwd > "$log.cwd"
fd_target 0 > "$log.stdin"
fd_target 2 > "$log.stderr"
process_group > "$log.pgid"
echo $PPID > "$log.ppid"
echo $$ > "$log.pid"
)";

// 32 characters from the hexadecimal digits, the same form as the IDs the host hands out. The
// length matters: two of the fakes cut the ID out of their folder's name by position.
const std::string kIdA(32, 'a');

class Download : public ::testing::Test, protected TestHome {
 protected:
  // ffmpeg and ffprobe are stubs that only exit 0, enough for a check that the tools exist. No
  // yt-dlp is made here: a case that needs one calls fakeDownloader first.
  void SetUp() override {
    makeDirs(bin);
    makeDirs(save);
    writeScript(bin + "/ffmpeg", "exit 0\n");
    writeScript(bin + "/ffprobe", "exit 0\n");
  }

  // The behaviour runs after the prologue, so the logs are complete before a case's own commands
  // start. The prologue writes the process ID last: once "ytdlp.pid" has content, the other logs
  // can be read too.
  void fakeDownloader(const std::string& behaviour) {
    // The probes come first because the prologue calls fd_target and process_group without
    // defining them.
    writeScript(bin + "/yt-dlp", std::string(kShellStartProbes) + kFakePrologue + behaviour);
  }

  json request(json fields = json::object()) const {
    json r = {{"Action", "download"},
              {"URL", kURL},
              {"Directory", save},
              {"Title", "My clip"},
              {"Filename", kNumber}};
    for (auto& [key, value] : fields.items()) r[key] = value;
    return r;
  }

  // The input is the bare JSON text, without the frame the host expects from a browser, and may be
  // empty or broken on purpose. The call blocks until the worker exits, so a case that must act
  // meanwhile calls runHost on another thread instead.
  HostRun runWorker(const std::string& id, const std::string& input,
                    const std::map<std::string, std::string>& env = {}) {
    HostOptions options;
    options.args = {"worker", id};
    options.input = input;
    options.env = env;
    // Set after the case's own variables are copied, so that no case can send the worker to a home
    // other than the test's.
    options.env["HOME"] = home.path();
    return runHost(options);
  }

  // `options` (its wrapper a tracer's) made to run the worker of kIdA on
  // `input`. A sanitizer build's leak check cannot run under ptrace and
  // would fail the exit.
  void asTracedWorker(HostOptions* options, const std::string& input) const {
    options->args = {"worker", kIdA};
    options->input = input;
    options->env["HOME"] = home.path();
    options->env["ASAN_OPTIONS"] = "detect_leaks=0";
  }

  HostRun ask(const json& body, const std::map<std::string, std::string>& env = {}) {
    // The full name is needed: the fixture's own request() hides the harness function of the same
    // name.
    return vornelle::testing::request(home.path(), body.dump(), env);
  }

  // Parsing without exceptions turns a missing, empty or broken record into an empty object.
  // Callers can then use value() with a default, which would throw on anything but an object, and
  // can poll before the record exists.
  json status(const std::string& id) const {
    json parsed = json::parse(readText(state + "/" + id + ".status"), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
  }

  // An empty state means that there is no readable record yet and counts as unfinished. If the
  // wait runs out, the last state seen is returned, "" or "running", so the caller's comparison
  // fails and shows how far the download came.
  std::string waitForFinal(const std::string& id) {
    std::string state_;
    eventually([&] {
      json s = status(id);
      state_ = s.value("state", "");
      return !state_.empty() && state_ != "running";
    });
    return state_;
  }

  std::vector<std::string> stateFilesOf(const std::string& suffix) const {
    std::vector<std::string> out;
    for (const auto& name : listDir(state)) {
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(name);
      }
    }
    return out;
  }

  // Nothing of a run may stay behind: no temporary folder, cookie file or marker.
  void expectNoLeftovers(const std::string& context) const {
    // The finished video may stay, so only the prefix of the temporary folders is looked for. Call
    // this after the download has ended, as a running one rightly has such a folder.
    for (const auto& name : listDir(save)) {
      EXPECT_NE(name.rfind(".vornelle-", 0), 0u) << context << ": " << name;
    }
    // Status, directory and log files outlive a download and are not counted here.
    for (const auto& name : listDir(state)) {
      EXPECT_NE(name.rfind("cookies-", 0), 0u) << context << ": " << name;
      EXPECT_NE(name.rfind(".vornelle-", 0), 0u) << context << ": " << name;
    }
    EXPECT_TRUE(stateFilesOf(".cancel").empty()) << context;
  }

  // Gives "" for a log that is missing as well as for an empty one. Cases that turn a logged ID
  // into a number therefore wait for the text first, because std::stoi throws on an empty string.
  std::string logged(const std::string& what) const {
    std::string text = readText(home / ("ytdlp." + what));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

TEST_F(Download, ArgumentsFollowKindUserAgentAndCookies) {
  fakeDownloader("printf data > video.mp4\n");
  // What a Mac plays first (H.264, then AAC), or with "quality best" the
  // highest resolution first; yt-dlp merges, and converts nothing itself.
  const std::string compatible = "vcodec:h264,lang,quality,res,fps,hdr:12,acodec:aac";
  const std::string best = "res,vcodec:h264,lang,quality,fps,hdr:12,acodec:aac";
  const std::vector<std::string> mergeArgs = {"-S", compatible, "--merge-output-format",
                                              "mp4/webm/mkv"};
  const std::vector<std::string> videoOnly = {"-S", compatible, "--format", "bestvideo/best"};
  const std::vector<std::string> bestMerge = {"-S", best, "--merge-output-format", "mp4/webm/mkv"};
  json cookie = {{"Domain", ".Media.Example"},
                 {"Path", "/"},
                 {"Name", "sid"},
                 {"Value", "abc"},
                 {"HostOnly", false},
                 {"Secure", true},
                 {"ExpirationDate", 1900000000.7}};
  struct Case {
    const char* name;
    json fields;
    std::vector<std::string> middle;  // between the referrer and "--ffmpeg-location"
    std::vector<std::string> format;
    std::string cookieLine;
    std::string settings = "";  // settings.json, when the case has one
  } cases[] = {
      {"default kind, no referrer", json::object(), {}, mergeArgs, ""},
      {"the highest resolution asked for",
       json::object(),
       {},
       bestMerge,
       "",
       R"({"maxDownloads":3,"quality":"best"})"},
      {"video-only with an agent and a referrer",
       {{"Kind", "video-only"},
        {"UserAgent", "Agent/1.0 (Ü)"},
        {"Referer", "https://page.example/w"}},
       {"--user-agent", "Agent/1.0 (Ü)"},
       videoOnly,
       ""},
      {"kind in other letter case, a bad agent left out, cookies",
       {{"Kind", "Video-Only"},
        {"UserAgent", "bad\tagent"},
        {"EdgeSiteCookies", json::array({cookie})}},
       {"--cookies", "<cookie file>"},
       mergeArgs,
       "media.example\tFALSE\t/\tTRUE\t1900000000\tsid\tabc\n"},
  };
  for (const auto& c : cases) {
    ::unlink((home / "ytdlp.cookies").c_str());
    ::unlink((state + "/settings.json").c_str());
    if (!c.settings.empty()) writeText(state + "/settings.json", c.settings, 0600);
    json r = request(c.fields);
    HostRun run = runWorker(kIdA, r.dump());
    EXPECT_EQ(run.exitCode, 0) << c.name;
    EXPECT_EQ(status(kIdA).value("state", ""), "done") << c.name;

    const std::string referrer = r.value("Referer", "").empty() ? kURL : r.value("Referer", "");
    std::vector<std::string> expected = {
        "--ignore-config", "--no-playlist", "--socket-timeout", "20", "--referer", referrer};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), {"--ffmpeg-location", bin});
    const auto progress = progressArguments();
    expected.insert(expected.end(), progress.begin(), progress.end());
    expected.insert(expected.end(), {"--output", "video.%(ext)s"});
    expected.insert(expected.end(), c.format.begin(), c.format.end());
    const auto inputs = mediaInputArguments();
    expected.insert(expected.end(), inputs.begin(), inputs.end());
    expected.insert(expected.end(), {"--", kURL});
    std::vector<std::string> args = lines(readText(home / "ytdlp.args"));
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i - 1] == "--cookies") {
        EXPECT_EQ(args[i].rfind(state + "/cookies-", 0), 0u) << c.name << ": " << args[i];
        args[i] = "<cookie file>";
      }
    }
    EXPECT_EQ(args, expected) << c.name;
    if (!c.cookieLine.empty()) {
      EXPECT_EQ(readText(home / "ytdlp.cookies"), "# Netscape HTTP Cookie File\n" + c.cookieLine)
          << c.name;
    }
    // The downloader runs inside a fresh private folder in the save folder,
    // leads its own process group and gets none of the worker's streams:
    // its standard error is a pipe of the worker's own, which keeps its end.
    EXPECT_EQ(logged("cwd").rfind(save + "/.vornelle-" + kIdA + "-", 0), 0u) << logged("cwd");
    EXPECT_EQ(logged("pgid"), logged("pid")) << c.name;
    EXPECT_EQ(logged("stdin"), "/dev/null") << c.name;
    const std::string err = logged("stderr");
    EXPECT_TRUE(err.rfind("pipe:", 0) == 0 || err == "descriptor 2") << c.name << ": " << err;
    expectNoLeftovers(c.name);
    for (const auto& name : listDir(save)) ::unlink((save + "/" + name).c_str());
  }
}

// yt-dlp reports progress four times a second where its release, named by
// the updater in the build's folder, knows --progress-delta; an older
// release, or one it cannot name, gets no option it would refuse.
TEST_F(Download, ProgressIsThrottledOnlyWhereTheReleaseKnowsHow) {
  const std::string script =
      std::string(kShellStartProbes) + kFakePrologue + "printf data > video.mp4\n";
  struct Case {
    const char* name;
    std::string build;  // the folder in bin/ that bin/yt-dlp links to, or "" for a file
    bool throttled;
  } cases[] = {
      {"a newer release", "yt-dlp-2026.10.26-0a1b2c3d4e5f6a7b", true},
      {"the first release with it", "yt-dlp-2024.04.09-0a1b2c3d4e5f6a7b", true},
      {"an older release", "yt-dlp-2023.03.04-0a1b2c3d4e5f6a7b", false},
      {"a folder the updater did not name", "yt-dlp-newest", false},
      {"a single file", "", false},
  };
  for (const auto& c : cases) {
    ::unlink((bin + "/yt-dlp").c_str());
    if (c.build.empty()) {
      writeScript(bin + "/yt-dlp", script);
    } else {
      std::filesystem::remove_all(bin + "/" + c.build);
      makeDirs(bin + "/" + c.build + "/_internal");
      writeScript(bin + "/" + c.build + "/" + std::string(directoryBuildProgram()), script);
      ASSERT_EQ(::symlink((c.build + "/" + std::string(directoryBuildProgram())).c_str(),
                          (bin + "/yt-dlp").c_str()),
                0);
    }
    HostRun run = runWorker(kIdA, request(json::object()).dump());
    EXPECT_EQ(status(kIdA).value("state", ""), "done") << c.name;
    const std::vector<std::string> args = lines(readText(home / "ytdlp.args"));
    const auto delta = std::find(args.begin(), args.end(), "--progress-delta");
    EXPECT_EQ(delta != args.end(), c.throttled) << c.name;
    if (delta != args.end()) {
      ASSERT_NE(delta + 1, args.end()) << c.name;
      EXPECT_EQ(*(delta + 1), "0.25") << c.name;
    }
  }
}

TEST_F(Download, FailureTableSetsTheFinalStatusAndExitCode) {
  const std::string good = request().dump();
  json bigTitle = request({{"Title", std::string(kWorkerInputLimit, 'x')}});
  json wrongCookie = request(
      {{"EdgeSiteCookies",
        json::array(
            {{{"Domain", "other.example"}, {"Path", "/"}, {"Name", "a"}, {"Value", "b"}}})}});
  const std::string madeAndFailed = "printf data > video.mp4\nexit 1\n";
  struct Case {
    const char* name;
    std::string input;
    std::string behaviour;    // the fake's script; "" leaves no yt-dlp at all
    std::string interpreter;  // replaces the fake's "#!/bin/sh" line when set
    std::map<std::string, std::string> env;
    std::string state, message;
    int exitCode;
    bool downloaderRuns;
  } cases[] = {
      {"empty input", "", "exit 0\n", "", {}, "error", "Download failed.", 1, false},
      {"malformed input", R"({"URL":)", "exit 0\n", "", {}, "error", "Download failed.", 1, false},
      {"input over the worker's limit",
       bigTitle.dump(),
       "exit 0\n",
       "",
       {},
       "error",
       "Download failed.",
       1,
       false},
      {"data after the first document is ignored",
       good + "{oops",
       "printf d > video.mp4\n",
       "",
       {},
       "done",
       "",
       0,
       true},
      {"URL refused",
       request({{"URL", "ftp://media.example/a.mp4"}}).dump(),
       "exit 0\n",
       "",
       {},
       "error",
       "Only HTTP and HTTPS video URLs are supported.",
       1,
       false},
      {"cookies of another site",
       wrongCookie.dump(),
       "exit 0\n",
       "",
       {},
       "error",
       "The browser cookies do not match this video source.",
       1,
       false},
      {"save folder missing",
       request({{"Directory", home / "gone"}}).dump(),
       "exit 0\n",
       "",
       {},
       "error",
       "Vornelle cannot write to the selected folder.",
       1,
       false},
      {"yt-dlp nowhere",
       good,
       "",
       "",
       {{"PATH", "/nonexistent"}},
       "error",
       "Download failed.",
       1,
       false},
      {"yt-dlp cannot be started",
       good,
       "exit 0\n",
       "#!/nonexistent/interpreter\n",
       {},
       "error",
       "Download failed.",
       1,
       false},
      {"yt-dlp fails after writing a file",
       good,
       madeAndFailed,
       "",
       {},
       "error",
       "Download failed.",
       1,
       true},
      {"yt-dlp killed",
       good,
       "printf data > video.mp4\nkill -9 $$\n",
       "",
       {},
       "error",
       "Download failed.",
       1,
       true},
      {"no qualifying file",
       good,
       "printf x > video.mp4.part\nprintf x > video.MP4\n: > video.mkv\nprintf x > video.mp3\n"
       "printf x > clip.mp4\nmkdir video.webm\n",
       "",
       {},
       "error",
       "Download failed.",
       1,
       true},
  };
  for (const auto& c : cases) {
    ::unlink((bin + "/yt-dlp").c_str());
    ::unlink((home / "ytdlp.pid").c_str());
    if (!c.behaviour.empty()) fakeDownloader(c.behaviour);
    if (!c.interpreter.empty()) {
      writeText(bin + "/yt-dlp", c.interpreter + "exit 0\n", 0755);
    }
    HostRun run = runWorker(kIdA, c.input, c.env);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    json s = status(kIdA);
    EXPECT_EQ(s.value("state", ""), c.state) << c.name;
    EXPECT_EQ(s.value("message", ""), c.message) << c.name;
    EXPECT_EQ(exists(home / "ytdlp.pid"), c.downloaderRuns) << c.name;
    expectNoLeftovers(c.name);
    if (c.state != "done") {
      EXPECT_EQ(listDir(save), std::vector<std::string>{}) << c.name;
    }
    for (const auto& name : listDir(save)) ::unlink((save + "/" + name).c_str());
  }
}

// yt-dlp may say far more on standard error than a pipe holds: the worker
// reads it all as it comes, and a failed download keeps only its end, its
// ERROR line turned into the reason, the browser's cookie nowhere.
TEST_F(Download, WhatYtDlpSaysIsReadAndItsEndKept) {
  const std::string secret = "cookie-value-that-must-stay-secret";
  json cookie = {{"Domain", "media.example"}, {"Path", "/"}, {"Name", "sid"}, {"Value", secret}};
  fakeDownloader(
      "i=0; while [ $i -lt 4000 ]; do\n"
      "  echo \"WARNING: line $i of a talkative downloader that mentions " +
      secret +
      " ......................................\" >&2; i=$((i + 1)); done\n"
      "echo 'ERROR: [generic] clip: Unable to download webpage: HTTP Error 404: Not Found "
      "(caused by <HTTPError 404: Not Found>)' >&2\nexit 1\n");
  HostRun run = runWorker(kIdA, request({{"EdgeSiteCookies", json::array({cookie})}}).dump());
  EXPECT_EQ(run.exitCode, 1);
  json s = status(kIdA);
  EXPECT_EQ(s.value("state", ""), "error");
  EXPECT_EQ(s.value("message", ""),
            "The site has nothing at this address (HTTP 404 Not Found): open the video's page "
            "again and save it from there.");
  const std::string log = readText(state + "/" + kIdA + ".log");
  EXPECT_EQ(modeOf(state + "/" + kIdA + ".log"), 0600u);
  EXPECT_LE(log.size(), 64u * 1024);
  EXPECT_EQ(log.rfind("Vornelle download " + kIdA + "\nnumber: " + kNumber + "\npage: " + kURL +
                          "\nreason: " + s.value("message", "") + "\n",
                      0),
            0u)
      << log.substr(0, 300);
  EXPECT_NE(log.find("HTTP Error 404: Not Found"), std::string::npos);
  EXPECT_NE(log.find("line 3999 of"), std::string::npos);
  EXPECT_EQ(log.find("line 1 of"), std::string::npos) << "only the end is kept";
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_NE(log.find("[cookie]"), std::string::npos);
  expectNoLeftovers("talkative");

  // Without an ERROR line the message stays as it was; a success keeps no log.
  fakeDownloader("echo 'Traceback (most recent call last):' >&2\nexit 1\n");
  EXPECT_EQ(runWorker(kIdA, request().dump()).exitCode, 1);
  EXPECT_EQ(status(kIdA).value("message", ""), "Download failed.");
  const std::string id2(32, 'b');
  fakeDownloader("echo 'WARNING: chatty' >&2\nprintf data > video.mp4\n");
  EXPECT_EQ(runWorker(id2, request().dump()).exitCode, 0);
  EXPECT_FALSE(exists(state + "/" + id2 + ".log"));
}

TEST_F(Download, ChoosesTheFirstQualifyingVideoByByteOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // name -> content
    std::string title;
    std::string finalName, content;
  } cases[] = {
      {"two qualify: byte order decides",
       {{"video.mp4", "B"}, {"video.a.mp4", "A"}},
       "My clip",
       "My clip_" + kNumber + ".mp4",
       "A"},
      {"partial and capitalised files are passed over",
       {{"video.mp4.part", "p"}, {"video.MP4", "c"}, {"video.webm", "W"}},
       "Clip",
       "Clip_" + kNumber + ".webm",
       "W"},
      {"an empty file is passed over",
       {{"video.mp4", ""}, {"video.mov", "M"}},
       "",
       "video_" + kNumber + ".mov",
       "M"},
      {"only names starting with video. count",
       {{"clip.mp4", "x"}, {"video.ts", "T"}},
       "a/b:c",
       "a_b_c_" + kNumber + ".ts",
       "T"},
  };
  for (const auto& c : cases) {
    std::string script;
    for (const auto& [name, content] : c.files) {
      script += "printf '%s' '" + content + "' > '" + name + "'\n";
    }
    fakeDownloader(script);
    HostRun run = runWorker(kIdA, request({{"Title", c.title}}).dump());
    EXPECT_EQ(run.exitCode, 0) << c.name;
    json s = status(kIdA);
    EXPECT_EQ(s.value("state", ""), "done") << c.name;
    EXPECT_EQ(s["files"], json::array({save + "/" + c.finalName})) << c.name;
    EXPECT_EQ(s.value("totalBytes", 0), static_cast<int64_t>(c.content.size())) << c.name;
    EXPECT_EQ(s.value("progress", 0.0), 100) << c.name;
    EXPECT_EQ(listDir(save), std::vector<std::string>{c.finalName}) << c.name;
    EXPECT_EQ(readText(save + "/" + c.finalName), c.content) << c.name;
    expectNoLeftovers(c.name);
    for (const auto& name : listDir(save)) ::unlink((save + "/" + name).c_str());
  }
}

// The fake starts a child in its group, so a kill of the group is visible.
const char* kLingeringDownloader = R"(sleep 300 &
echo $! > "$HOME/ytdlp.child"
printf 'VN_PROGRESS dl 1 100 NA NA 0\n'
wait
)";

// A marker already there when the download's turn comes: yt-dlp never runs.
TEST_F(Download, MarkerBeforeTheTurnCancelsWithoutRunningTheDownloader) {
  // The case chooses the ID itself, which lets it put the marker in place before the worker
  // exists. A cancelled download exits with 0, unlike a failed one.
  fakeDownloader(kLingeringDownloader);
  writeText(state + "/" + kIdA + ".cancel", "");
  HostRun run = runWorker(kIdA, request().dump());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(status(kIdA).value("state", ""), "cancelled");
  EXPECT_EQ(logged("pid"), "") << "the downloader ran";
  expectNoLeftovers("cancel before the turn");
  EXPECT_EQ(listDir(save), std::vector<std::string>{});
}

// One made once yt-dlp runs, before the worker's first tick.
TEST_F(Download, MarkerBeforeTheFirstTickKillsTheWholeGroup) {
  // The child is started and logged before the marker appears: a tick that
  // comes at once then still finds a whole group to kill.
  fakeDownloader(R"(sleep 300 &
echo $! > "$HOME/ytdlp.child"
id=$(basename "$PWD" | cut -c11-42)
: > "$HOME/Library/Application Support/Vornelle/$id.cancel"
printf 'VN_PROGRESS dl 1 100 NA NA 0\n'
wait
)");
  HostRun run = runWorker(kIdA, request().dump());
  EXPECT_EQ(run.exitCode, 0);
  json s = status(kIdA);
  EXPECT_EQ(s.value("state", ""), "cancelled");
  EXPECT_EQ(s.value("message", ""), "Download canceled.");
  const pid_t child = std::stoi(logged("child"));
  EXPECT_TRUE(eventually([&] { return processGone(child); })) << "the fake's child survived";
  EXPECT_TRUE(processGone(std::stoi(logged("pid"))));
  expectNoLeftovers("cancel before the first tick");
  EXPECT_EQ(listDir(save), std::vector<std::string>{});
}

TEST_F(Download, MarkerAppearingAsTheDownloaderEndsCancelsAndDropsTheFile) {
  // The video is complete and the fake then exits with 0, so without the marker this would end
  // "done". The cancel must win even though nothing is left to kill.
  fakeDownloader(R"(printf data > video.mp4
id=$(basename "$PWD" | cut -c11-42)
: > "$HOME/Library/Application Support/Vornelle/$id.cancel"
)");
  HostRun run = runWorker(kIdA, request().dump());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(status(kIdA).value("state", ""), "cancelled");
  expectNoLeftovers("cancel at the end");
  EXPECT_EQ(listDir(save), std::vector<std::string>{});
}

TEST_F(Download, StartRepliesAtOnceAndProgressReachesTheStatus) {
  fakeDownloader(R"(printf 'noise\nVN_PROGRESS dl 300 NA 1200 NA 0\n'
while [ ! -e "$HOME/go" ]; do sleep 0.05; done
printf 'VN_PROGRESS dl 1200 1200 NA NA 0\n'
printf 'twelve bytes' > video.mp4
)");
  // The worker must get the resolved folder and the new number, whatever was sent.
  HostRun run =
      ask(request({{"Directory", save + "//./"}, {"Filename", "../evil"}, {"Title", "Clip"}}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json reply = run.reply();
  ASSERT_TRUE(reply.contains("id")) << reply.dump();
  const std::string id = reply["id"];
  const std::string number = reply["number"];
  EXPECT_TRUE(
      std::all_of(id.begin(), id.end(),
                  [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }) &&
      id.size() == 32)
      << id;
  char today[16];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(today, sizeof today, "%Y%m%d", &local);
  EXPECT_EQ(number.size(), 19u);
  EXPECT_EQ(number.substr(0, 9), std::string(today) + "-") << number;
  EXPECT_EQ(readText(state + "/" + id + ".directory"), save);
  EXPECT_EQ(status(id).value("state", ""), "running") << "the reply must not wait for the worker";

  EXPECT_TRUE(eventually([&] {
    json s = status(id);
    return s.value("downloadedBytes", 0) == 300 && s.value("totalBytes", 0) == 1200 &&
           s.value("progress", 0.0) == kDownloadShare / 4;
  })) << status(id).dump();
  json batch = ask({{"Action", "statusBatch"}, {"IDs", {id}}}).reply();
  EXPECT_EQ(batch["statuses"][id]["state"], "running");
  EXPECT_EQ(batch["statuses"][id]["canCancel"], true);

  writeText(home / "go", "");
  ASSERT_EQ(waitForFinal(id), "done") << status(id).dump();
  const std::string placed = save + "/Clip_" + number + ".mp4";
  EXPECT_EQ(status(id)["files"], json::array({placed}));
  EXPECT_EQ(status(id).value("totalBytes", 0), 12);
  EXPECT_EQ(readText(placed), "twelve bytes");
  EXPECT_EQ(logged("cwd").rfind(save + "/.vornelle-" + id + "-", 0), 0u);
  expectNoLeftovers("started download");
}

TEST_F(Download, CancelActionStopsARunningDownloadAndItsChildren) {
  fakeDownloader(kLingeringDownloader);
  json reply = ask(request()).reply();
  ASSERT_TRUE(reply.contains("id")) << reply.dump();
  const std::string id = reply["id"];
  // The child's ID is logged after the prologue, so once it is there the fake's own ID can be read
  // as well. Cancelling earlier could miss the child, and with it the point of the case.
  ASSERT_TRUE(eventually([&] { return !logged("child").empty(); }));
  const pid_t child = std::stoi(logged("child"));
  const pid_t fake = std::stoi(logged("pid"));

  EXPECT_EQ(ask({{"Action", "cancel"}, {"ID", id}}).reply(), json({{"ok", true}}));
  EXPECT_EQ(waitForFinal(id), "cancelled");
  EXPECT_EQ(status(id).value("message", ""), "Download canceled.");
  EXPECT_TRUE(eventually([&] { return processGone(child) && processGone(fake); }));
  expectNoLeftovers("cancel action");
  EXPECT_EQ(listDir(save), std::vector<std::string>{});
}

TEST_F(Download, KilledWorkerTurnsStaleAfterTenMinutes) {
  fakeDownloader("while :; do sleep 0.05; done\n");
  json reply = ask(request()).reply();
  ASSERT_TRUE(reply.contains("id")) << reply.dump();
  const std::string id = reply["id"];
  ASSERT_TRUE(eventually([&] { return !logged("pid").empty(); }));
  // The worker started the fake, so the fake's parent ID is the worker's process ID.
  const pid_t worker = std::stoi(logged("ppid"));
  const pid_t fake = std::stoi(logged("pid"));
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  ::kill(-fake, SIGKILL);  // the orphaned fake and its group, which we started
  ASSERT_TRUE(eventually([&] { return processGone(worker); }));

  auto batchState = [&] {
    json r = ask({{"Action", "statusBatch"}, {"IDs", {id}}}).reply();
    return r["statuses"][id];
  };
  // Right after the kill the record still says "running" and is fresh: it is the record's age, not
  // the missing process, that makes the download count as stopped.
  EXPECT_EQ(batchState()["state"], "running");
  const std::string file = state + "/" + id + ".status";
  // From the clock the stale rule reads: time() may lag gettimeofday's second
  // by a few milliseconds, which would make 601 seconds read as 600.
  const timeval before = {std::time(nullptr) - 601, 0};
  const timeval times[2] = {before, before};
  // With the worker dead, nothing renews the file's time, so setting it back stands in for the
  // wait of ten minutes.
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
  json stale = batchState();
  EXPECT_EQ(stale["state"], "error");
  EXPECT_EQ(stale["message"], "The download worker stopped responding.");
}

TEST_F(Download, StartRefusalsComeInOrderAndWriteNoState) {
  if (const std::string folder = systemFolderHolding("ffprobe"); !folder.empty()) {
    GTEST_SKIP() << "ffprobe cannot be missing: " << folder << "/ffprobe is always found";
  }
  fakeDownloader("printf d > video.mp4\n");
  const std::string missing =
      "Vornelle could not find ffprobe. Run install.command from the complete Mac package.";
  struct Case {
    const char* name;
    json fields;
    bool withoutFfprobe;
    std::string error;
  } cases[] = {
      {"URL refused",
       {{"URL", "ftp://a.example/x"}},
       true,
       "Only HTTP and HTTPS video URLs are supported."},
      {"referrer refused",
       {{"Referer", "file:///etc"}},
       true,
       "Only HTTP and HTTPS video URLs are supported."},
      {"ffprobe missing", json::object(), true, missing},
      {"a missing tool comes before creator folders",
       {{"Action", "downloadAuthorItem"}, {"AuthorFolder", {"one"}}},
       true,
       missing},
      {"creator item with one folder",
       {{"Action", "downloadAuthorItem"}, {"AuthorFolder", {"a"}}},
       false,
       "Invalid creator download folder."},
      {"creator item with four folders",
       {{"Action", "downloadAuthorItem"}, {"AuthorFolder", {"a", "b", "c", "d"}}},
       false,
       "Invalid creator download folder."},
      {"creator item without folders",
       {{"Action", "downloadAuthorItem"}},
       false,
       "Invalid creator download folder."},
      {"relative save folder",
       {{"Directory", "Movies"}},
       false,
       "Enter an absolute macOS folder path."},
  };
  for (const auto& c : cases) {
    if (c.withoutFfprobe) {
      ::unlink((bin + "/ffprobe").c_str());
    } else {
      writeScript(bin + "/ffprobe", "exit 0\n");
    }
    HostRun run = ask(request(c.fields), {{"PATH", "/nonexistent"}});
    EXPECT_EQ(run.exitCode, 0) << c.name;
    EXPECT_EQ(run.reply(), json({{"error", c.error}})) << c.name;
    EXPECT_TRUE(stateFilesOf(".status").empty()) << c.name;
    EXPECT_TRUE(stateFilesOf(".directory").empty()) << c.name;
    EXPECT_EQ(listDir(save), std::vector<std::string>{}) << c.name << ": no folder may be made";
  }
}

TEST_F(Download, CreatorItemSavesIntoItsSubFolders) {
  fakeDownloader("printf d > video.mkv\n");
  for (const std::vector<std::string>& folders :
       {std::vector<std::string>{"Creator", "Posts"}, {"Creator", "Posts", "2025"}}) {
    json reply =
        ask(request({{"Action", "downloadAuthorItem"}, {"AuthorFolder", folders}})).reply();
    ASSERT_TRUE(reply.contains("id")) << reply.dump();
    std::string folder = save;
    for (const auto& f : folders) folder += "/" + f;
    EXPECT_EQ(waitForFinal(reply["id"]), "done");
    EXPECT_EQ(status(reply["id"])["files"],
              json::array({folder + "/My clip_" + std::string(reply["number"]) + ".mkv"}));
    EXPECT_EQ(modeOf(folder), 0755u);
  }
}

// A page names the creator folders. None of them may become a hidden folder
// (".ssh" in a home folder chosen as save folder), something Finder runs or
// opens as a package, or a tree deeper than a creator path needs.
TEST_F(Download, CreatorSegmentsAreOrdinaryShallowFolders) {
  fakeDownloader("printf d > video.mp4\n");
  const std::string invalid = "Invalid creator download folder.";
  // One folder more than the three that the accepted rows go up to.
  const std::vector<std::string> deep(4, "a");
  struct Case {
    std::vector<std::string> segments;
    // The accepted rows lie just beside the refused ones: a dot at the end or inside a name is
    // allowed, ".apps" is not ".app", and "app" without a dot is a plain name. "Tool.APP" shows
    // that the endings are refused in capitals too.
    bool accepted;
  } cases[] = {
      {{".ssh", "keys"}, false},
      {{"Creator", ".hidden"}, false},
      {{"..."}, false},
      {{"Some Installer.app", "x"}, false},
      {{"Creator", "Tool.APP"}, false},
      {{"Creator", "x.prefPane"}, false},
      {{"Creator", "Setup.pkg"}, false},
      {{"Creator", "Run.workflow"}, false},
      {{"Creator", "Lib.framework", "x"}, false},
      {{"Creator", "x.bundle"}, false},
      {deep, false},
      {{"Creator.", "App Store Videos", "v1.2"}, true},
      {{"Creator", "Travel.apps"}, true},
      {{"Creator", "app"}, true},
  };
  for (const auto& c : cases) {
    for (const char* action : {"download", "downloadAuthorItem"}) {
      std::string name = std::string(action) + " [";
      for (const auto& segment : c.segments) name += "\"" + segment + "\" ";
      name += "]";
      // downloadAuthorItem also needs at least two folders, so an accepted row with just one would
      // still be refused for that action.
      const bool countFits = std::string(action) == "download" || c.segments.size() >= 2;
      json reply = ask(request({{"Action", action}, {"AuthorFolder", c.segments}})).reply();
      if (c.accepted && countFits) {
        ASSERT_TRUE(reply.contains("id")) << name << ": " << reply.dump();
        EXPECT_EQ(waitForFinal(reply["id"]), "done") << name;
      } else {
        EXPECT_EQ(reply, json({{"error", invalid}})) << name;
        EXPECT_EQ(listDir(save), std::vector<std::string>{}) << name << ": no folder may be made";
      }
    }
    // An accepted row leaves folders and videos behind, which would break the check for an empty
    // save folder in later rows.
    std::filesystem::remove_all(save);
    makeDirs(save);
  }
}

// A creator folder that another user made first in a shared save folder
// stays theirs: nothing is saved into it.
TEST_F(Download, AnotherUsersCreatorFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  fakeDownloader("printf d > video.mp4\n");
  makeDirs(save + "/Creator/Posts");
  ASSERT_EQ(::chown((save + "/Creator/Posts").c_str(), 12345, 12345), 0);
  json reply =
      ask(request({{"Action", "downloadAuthorItem"}, {"AuthorFolder", {"Creator", "Posts"}}}))
          .reply();
  EXPECT_EQ(reply, json({{"error", "Could not write the video to the selected folder."}}));
  EXPECT_TRUE(stateFilesOf(".status").empty());
  EXPECT_EQ(listDir(save + "/Creator/Posts"), std::vector<std::string>{});
}

// The host is started from a copy that vanishes before the request arrives:
// the launch of `worker <id>` through the executable path then fails.
TEST_F(Download, WorkerThatCannotStartLeavesNoState) {
  fakeDownloader("printf d > video.mp4\n");
  const std::string copy = home / "host-copy";
  std::filesystem::copy_file(hostPath(), copy);
  ::chmod(copy.c_str(), 0755);

  LiveHost host(home.path(), copy);
  ASSERT_TRUE(host.started());
  // Removing the name does not disturb the host that already runs from the file, but a new start
  // through the same path finds nothing. It must come after started() and before the request is
  // sent.
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  host.send(frame(request().dump()));
  // With its input closed the host ends by itself once it has answered, which the wait for its
  // exit below relies on.
  host.closeInput();
  EXPECT_EQ(json::parse(host.nextReply()),
            json({{"error", "Could not start the macOS download worker."}}));
  // Not const: macOS's WIFEXITED takes its argument's address.
  std::optional<int> wstatus = host.waitForExit(60);
  EXPECT_TRUE(wstatus && WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0);
  EXPECT_TRUE(stateFilesOf(".status").empty());
  EXPECT_TRUE(stateFilesOf(".directory").empty());
  EXPECT_FALSE(exists(home / "ytdlp.pid"));
}

// A request of the largest frame whose text grows sixfold when the host
// hands it on: every "&" of the title is written as a six-byte escape.
TEST_F(Download, TheLargestEscapedRequestIsDownloaded) {
  fakeDownloader("printf data > video.mp4\n");
  json body = request();
  body["Title"] = "";
  // The size with an empty title is subtracted, and each "&" takes one byte in dump(), so the
  // request comes to exactly 1048576 bytes. Handed on with six bytes per "&" it is almost six
  // times as long, and the worker's input limit has to leave room for that.
  body["Title"] = std::string(1048576 - body.dump().size(), '&');
  ASSERT_EQ(body.dump().size(), 1048576u);
  json reply = ask(body).reply();
  ASSERT_TRUE(reply.contains("id")) << reply.dump().substr(0, 200);
  EXPECT_EQ(waitForFinal(reply["id"]), "done") << status(reply["id"]).dump();
  EXPECT_EQ(logged("args").empty(), false);
}

// Logging out, shutting down or "Quit" in Activity Monitor end a worker
// with a signal: it stops yt-dlp's whole group, cleans up and says so.
TEST_F(Download, SignalsEndTheWorkerCleanly) {
  fakeDownloader(kLingeringDownloader);
  json cookie = {{"Domain", ".media.example"}, {"Path", "/"}, {"Name", "sid"}, {"Value", "v"}};
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ::unlink((home / "ytdlp.child").c_str());
    json reply = ask(request({{"EdgeSiteCookies", json::array({cookie})}})).reply();
    ASSERT_TRUE(reply.contains("id")) << reply.dump();
    const std::string id = reply["id"];
    // The child's log of the previous round was removed above, so an ID that appears now is from
    // this round, and the two other IDs, logged before it, are as well.
    ASSERT_TRUE(eventually([&] { return !logged("child").empty(); }));
    const pid_t worker = std::stoi(logged("ppid"));
    const pid_t fake = std::stoi(logged("pid"));
    const pid_t child = std::stoi(logged("child"));
    const auto names = listDir(state);
    // Makes sure that a cookie file exists while the download runs; otherwise finding none at the
    // end would prove nothing.
    ASSERT_TRUE(std::any_of(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("cookies-", 0) == 0; }));
    // The signal goes to the worker alone. That the fake and its child also end must therefore be
    // the worker's doing.
    ASSERT_EQ(::kill(worker, sig), 0);

    EXPECT_EQ(waitForFinal(id), "error");
    EXPECT_EQ(status(id).value("message", ""), "Download failed.");
    EXPECT_TRUE(eventually([&] { return processGone(worker); }));
    EXPECT_TRUE(eventually([&] { return processGone(fake) && processGone(child); }))
        << "yt-dlp's group outlived the worker";
    expectNoLeftovers(strsignal(sig));
    EXPECT_EQ(listDir(save), std::vector<std::string>{});
  }
}

// Placement that takes long (here: the flush of the placed video, held 15 s
// by strace) goes on beside the ticks: the status stays fresh, and a cancel
// takes the video back and ends "cancelled". Only that one flush is held, so
// the test's few seconds of looking fall inside it however loaded the machine.
TEST_F(Download, CancelDuringASlowPlacementTakesTheVideoBack) {
  std::string why;
  HostOptions options;
  // The video's flush once it has its name.
  const std::string placed = save + "/My clip_" + kNumber + ".mp4";
  options.wrapper = systemCallHeldOn("fsync", placed, "delay_enter=15000000", &why);
  if (options.wrapper.empty()) GTEST_SKIP() << why;
  fakeDownloader("head -c 3000000 /dev/zero > video.mp4\n");
  asTracedWorker(&options, request().dump());
  writeText(state + "/" + kIdA + ".status", R"({"state":"running","filesExist":false})", 0600);
  auto finished = std::async(std::launch::async, [&] { return runHost(options); });

  // The video has its name but is still being flushed: placement is under way.
  ASSERT_TRUE(eventually([&] { return exists(placed); }));
  ASSERT_EQ(status(kIdA).value("state", ""), "running");
  std::vector<ino_t> seen;
  const std::string file = state + "/" + kIdA + ".status";
  eventually(
      [&] {
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && (seen.empty() || seen.back() != st.st_ino)) {
          seen.push_back(st.st_ino);
        }
        return seen.size() >= 3;
      },
      10);
  EXPECT_GE(seen.size(), 3u) << "the status was not rewritten during placement";
  ASSERT_TRUE(exists(placed)) << "placement ended before the cancel: nothing was tested";
  writeText(state + "/" + kIdA + ".cancel", "");

  HostRun run = finished.get();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(status(kIdA).value("state", ""), "cancelled");
  EXPECT_EQ(listDir(save), std::vector<std::string>{});
  expectNoLeftovers("cancel during placement");
}

// A "cancel" that reads the running record just before the worker writes
// its final one creates its marker too late for the worker: it takes it
// back itself. strace holds the marker's creation (10 s, far more than the
// test needs) until the test has put the final record in place.
TEST_F(Download, ALateCancelLeavesNoMarker) {
  std::string why;
  HostOptions options;
  const std::string file = state + "/" + kIdA + ".status";
  const std::string marker = state + "/" + kIdA + ".cancel";
  options.wrapper = systemCallHeldOn("openat", marker, "delay_exit=10000000:when=1", &why);
  if (options.wrapper.empty()) GTEST_SKIP() << why;
  makeDirs(state);
  writeText(file, R"({"state":"running","filesExist":false})", 0600);
  options.args = {testOrigin()};
  options.input = frame(json({{"Action", "cancel"}, {"ID", kIdA}}).dump());
  options.env["HOME"] = home.path();
  auto finished = std::async(std::launch::async, [&] { return runHost(options); });

  ASSERT_TRUE(eventually([&] { return exists(marker); }));
  writeText(state + "/.replacement", R"({"state":"done","filesExist":false})", 0600);
  ASSERT_EQ(::rename((state + "/.replacement").c_str(), file.c_str()), 0);

  HostRun run = finished.get();
  EXPECT_EQ(run.reply(), json({{"ok", true}}));
  EXPECT_TRUE(stateFilesOf(".cancel").empty());
}

// The worker's own conversion, with stand-ins for ffprobe and ffmpeg: a
// WebM whose VP9 a Mac does not play, and a conversion that fails, makes
// something that still does not play, succeeds, or runs until it is
// cancelled.
TEST_F(Download, AConversionEndsInAPlayableVideoOrSaysWhyNot) {
  const char* vp9 = R"(printf 'stream|codec_name=vp9|codec_type=video|height=360\n)"
                    R"(format|format_name=matroska,webm|duration=2\n'
)";
  const std::string answersByFile =
      std::string("for a; do f=$a; done\ncase \"$f\" in *playable.mp4)\n") +
      R"(printf 'stream|codec_name=h264|codec_tag_string=avc1|codec_type=video|height=360|)"
      R"(pix_fmt=yuv420p\nformat|format_name=mov,mp4,m4a,3gp,3g2,mj2|duration=2\n' ;;
*) )" +
      vp9 + " ;;\nesac\n";
  const std::string writesOutput = "for a; do out=$a; done\nprintf converted > \"${out#file:}\"\n";
  const struct {
    const char* name;
    std::string ffprobe, ffmpeg;
    const char* state;
    const char* message;
  } cases[] = {
      {"ffmpeg fails", answersByFile, "exit 1\n", "error", kConversionFailed},
      {"what it made still does not play", vp9, writesOutput, "error", kConversionFailed},
      {"it makes a playable MP4", answersByFile, writesOutput, "done",
       "The picture was converted to H.264 so that QuickTime plays it."},
  };
  fakeDownloader("printf webm > video.webm\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeScript(bin + "/ffprobe", c.ffprobe);
    writeScript(bin + "/ffmpeg", c.ffmpeg);
    HostRun run = runWorker(kIdA, request().dump());
    const json s = status(kIdA);
    EXPECT_EQ(s.value("state", ""), c.state) << s.dump();
    EXPECT_EQ(s.value("message", ""), c.message);
    if (std::string(c.state) == "done") {
      const std::string placed = save + "/My clip_" + kNumber + ".mp4";
      EXPECT_EQ(s["files"], json::array({placed}));
      EXPECT_EQ(readText(placed), "converted");
    }
    expectNoLeftovers(c.name);
    for (const auto& name : listDir(save)) ::unlink((save + "/" + name).c_str());
  }
}

TEST_F(Download, ACancelStopsTheConversion) {
  writeScript(
      bin + "/ffprobe",
      R"(printf 'stream|codec_name=vp9|codec_type=video\nformat|format_name=matroska,webm\n')"
      "\n");
  writeScript(bin + "/ffmpeg", "echo $$ > \"$HOME/ffmpeg.pid\"\nwhile :; do sleep 0.05; done\n");
  fakeDownloader("printf webm > video.webm\n");
  auto finished = std::async(std::launch::async, [&] { return runWorker(kIdA, request().dump()); });
  ASSERT_TRUE(eventually([&] { return !readText(home / "ffmpeg.pid").empty(); }));
  const pid_t converter = std::stoi(readText(home / "ffmpeg.pid"));
  writeText(state + "/" + kIdA + ".cancel", "");
  HostRun run = finished.get();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(status(kIdA).value("state", ""), "cancelled");
  EXPECT_TRUE(eventually([&] { return processGone(converter); })) << "ffmpeg was left running";
  EXPECT_EQ(listDir(save), std::vector<std::string>{});
  expectNoLeftovers("cancel during the conversion");
}

// A save folder on a volume that cannot flush folders (a network share, FAT
// or exFAT on a Mac) answers the folder's flush with EINVAL, ENOTSUP or
// ENOTTY: the video is placed and recorded all the same. Any other error
// still fails the save, but the video, complete, keeps its name.
TEST_F(Download, AFolderFlushTheVolumeCannotDoStillSavesTheVideo) {
  const struct {
    const char* error;
    const char* state;
  } cases[] = {// ENOTSUP is Linux's EOPNOTSUPP, under the name strace knows.
               {"EINVAL", "done"},
               {"EOPNOTSUPP", "done"},
               {"ENOTTY", "done"},
               {"EIO", "error"},
               {"ENOSPC", "error"}};
  fakeDownloader("printf 'the whole video' > video.mp4\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ::unlink((state + "/" + kIdA + ".status").c_str());
    std::string why;
    HostOptions options;
    options.wrapper = systemCallHeldOn("fsync", save, std::string("error=") + c.error, &why);
    if (options.wrapper.empty()) GTEST_SKIP() << why;
    asTracedWorker(&options, request().dump());
    HostRun run = runHost(options);
    const json s = status(kIdA);
    EXPECT_EQ(s.value("state", ""), c.state) << s.dump() << run.err;
    const std::string placed = save + "/My clip_" + kNumber + ".mp4";
    if (std::string(c.state) == "done") {
      EXPECT_EQ(s["files"], json::array({placed}));
    } else {
      EXPECT_EQ(s.value("message", ""), "The video was kept as \"My clip_" + std::string(kNumber) +
                                            ".mp4\", but the disk could not confirm that it is "
                                            "stored safely.");
    }
    EXPECT_EQ(readText(placed), "the whole video");
    expectNoLeftovers(c.error);
    for (const auto& name : listDir(save)) ::unlink((save + "/" + name).c_str());
  }
}

// APFS refuses a name with a code point it does not know ("Illegal byte
// sequence"): the video takes its name once more with the title's plain
// characters, and the record says so. strace refuses every call on the
// first name, as APFS would.
TEST_F(Download, ANameTheVolumeRefusesIsRetriedWithThePlainTitle) {
  fakeDownloader("printf 'the whole video' > video.mp4\n");
  const std::string refused = save + "/Clip \xF0\x9F\xAB\x9F_" + kNumber + ".mp4";  // U+1FADF
  std::string why;
  HostOptions options;
  options.wrapper = systemCallHeldOn("link,linkat,rename,renameat,renameat2,open,openat", refused,
                                     "error=EILSEQ", &why);
  if (options.wrapper.empty()) GTEST_SKIP() << why;
  asTracedWorker(&options, request({{"Title", "Clip \xF0\x9F\xAB\x9F"}}).dump());
  HostRun run = runHost(options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const json s = status(kIdA);
  ASSERT_EQ(s.value("state", ""), "done") << s.dump();
  const std::string plain = save + "/Clip_" + kNumber + ".mp4";
  EXPECT_EQ(s["files"], json::array({plain}));
  EXPECT_EQ(readText(plain), "the whole video");
  EXPECT_EQ(s.value("message", ""),
            "The disk refused some characters of the title, so the video's name keeps only "
            "plain ones.");
  EXPECT_EQ(listDir(save), std::vector<std::string>{"Clip_" + std::string(kNumber) + ".mp4"});
  expectNoLeftovers("a refused name");
}

// A volume that stops answering while the video takes its name (a share gone
// away) holds the placement in one system call: past the limit (3 s in this
// test host) the worker lands its final record with its own sentence, long
// before the held call returns (20 s), and the video stays whole in the
// worker's folder. The held thread then ends with the process.
TEST_F(Download, APlacementTheVolumeNeverFinishesEndsTheWorkerAndKeepsTheVideo) {
  fakeDownloader("printf 'the whole video' > video.mp4\n");
  const std::string target = save + "/My clip_" + kNumber + ".mp4";
  std::string why;
  HostOptions options;
  options.program = VORNELLE_QUICK_PLACEMENT_HOST_PATH;
  options.wrapper = systemCallHeldOn("link,linkat,rename,renameat,renameat2,open,openat", target,
                                     "delay_enter=20000000", &why);
  if (options.wrapper.empty()) GTEST_SKIP() << why;
  asTracedWorker(&options, request().dump());
  options.timeoutSeconds = 120;
  HostRun run = runHost(options);
  // The process itself ends only when the held call returns.
  const auto ended = std::chrono::system_clock::now();
  const json s = status(kIdA);
  EXPECT_EQ(s.value("state", ""), "error") << s.dump() << run.err;
  EXPECT_EQ(s.value("message", ""), kPlacementTooSlow);
  struct stat st {};
  ASSERT_EQ(::stat((state + "/" + kIdA + ".status").c_str(), &st), 0);
  const auto landed = std::chrono::system_clock::from_time_t(st.st_mtime);
  EXPECT_GT(ended - landed, std::chrono::seconds(10)) << "the record waited for the held call";
  std::vector<std::string> kept;
  for (const auto& name : listDir(save)) {
    if (name.rfind(".vornelle-" + kIdA + "-", 0) == 0) kept.push_back(save + "/" + name);
  }
  ASSERT_EQ(kept.size(), 1u) << "the worker's folder, left as it was";
  EXPECT_EQ(readText(kept[0] + "/video.mp4"), "the whole video");
}

// A save folder macOS keeps vornelle-host out of (the user said no to its
// question about Downloads): the record says where to allow it.
TEST_F(Download, APrivacyRefusalSaysWhereToAllowIt) {
  fakeDownloader("printf 'the whole video' > video.mp4\n");
  const std::string downloads = home / "Downloads";
  makeDirs(downloads);
  RefusedFolder refused(downloads);
  if (!refused.made) GTEST_SKIP() << "chattr +i is not possible here";
  HostRun run = runWorker(kIdA, request({{"Directory", downloads}}).dump());
  const json s = status(kIdA);
  EXPECT_EQ(s.value("state", ""), "error") << s.dump();
  EXPECT_EQ(s.value("message", ""), kPrivacyRefused);
  expectNoLeftovers("a refused folder");
}

// yt-dlp gives up on a site that went silent with "timed out" (after about
// 221 s of retries), the same words as for a site it never reached: after
// the first bytes, the record says the site stopped sending, as the stall
// rule does; before them, that the site could not be reached.
TEST_F(Download, ATimeOutAfterTheFirstBytesSaysTheSiteStoppedSending) {
  const struct {
    const char* name;
    const char* progress;  // what yt-dlp reported before it gave up
    const char* message;
  } cases[] = {
      {"after 64 KiB", "printf 'VN_PROGRESS dl 65536 1048576 NA NA 0\\n'\n",
       "The site stopped sending the video."},
      {"before any byte", "",
       "The site could not be reached: check the internet connection, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDownloader(std::string(c.progress) +
                   "printf 'ERROR: \\r[download] Got error: The read operation timed out. "
                   "Giving up after 10 retries\\n' >&2\nexit 1\n");
    runWorker(kIdA, request().dump());
    const json s = status(kIdA);
    EXPECT_EQ(s.value("state", ""), "error") << s.dump();
    EXPECT_EQ(s.value("message", ""), c.message);
    ::unlink((state + "/" + kIdA + ".status").c_str());
  }
}

// While the worker itself is blocked in a file-system call (macOS holds the
// first look into a protected folder until the user answers its question),
// the site's silence is not counted: here every listing of a folder takes
// 3 s (strace), through the host whose stall limit is 10 s, while yt-dlp
// reports its first bytes and then nothing for 16 s. Counted whole, that
// silence would end the download with the stall's message.
TEST_F(Download, TimeTheWorkerIsBlockedInItsOwnCallsIsNotTheSitesSilence) {
  fakeDownloader(R"(printf 'VN_PROGRESS dl 5 10 NA NA 0\n'
sleep 16
printf 'the whole video' > video.mp4
)");
  std::string why;
  HostOptions options;
  options.wrapper = slowedSystemCall("getdents64", 3000000, &why);
  if (options.wrapper.empty()) GTEST_SKIP() << why;
  options.program = VORNELLE_QUICK_STALL_HOST_PATH;
  asTracedWorker(&options, request().dump());
  options.timeoutSeconds = 300;
  HostRun run = runHost(options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const json s = status(kIdA);
  EXPECT_EQ(s.value("state", ""), "done") << s.dump();
  EXPECT_EQ(readText(save + "/My clip_" + kNumber + ".mp4"), "the whole video");
  expectNoLeftovers("a worker blocked in its own calls");
}

// A process that left yt-dlp's group keeps both of its pipes open, so its
// output never ends: once yt-dlp has ended, the worker waits a bounded
// time for the rest, then goes on to place the video and write its record.
TEST_F(Download, AnEscapedChildHoldingThePipesDoesNotHoldTheWorker) {
  fakeDownloader(R"(setsid sleep 300 &
echo $! > "$HOME/escaped.pid"
printf 'the whole video' > video.mp4
)");
  HostRun run = runWorker(kIdA, request().dump());
  const pid_t escaped = std::stoi(readText(home / "escaped.pid"));
  Cleanup endIt([escaped] { ::kill(escaped, SIGKILL); });
  EXPECT_EQ(run.exitCode, 0) << "a worker killed at the run's time limit, or failed";
  const json s = status(kIdA);
  EXPECT_EQ(s.value("state", ""), "done") << s.dump();
  EXPECT_EQ(readText(save + "/My clip_" + kNumber + ".mp4"), "the whole video");
  expectNoLeftovers("an escaped child");
  EXPECT_FALSE(processGone(escaped)) << "it really held the pipes to the end";
}

// The first close of every process and thread fails and keeps its
// descriptor (strace does not make the call), so that a pipe's write end can
// stay open in the worker or in yt-dlp's children: the worker still ends,
// with its final record, and leaves nothing behind.
TEST_F(Download, FailedClosesInEveryThreadDoNotHoldTheWorker) {
  fakeDownloader("printf 'the whole video' > video.mp4\n");
  std::string why;
  HostOptions options;
  options.wrapper = slowedSystemCall("close", 0, &why);
  if (options.wrapper.empty()) GTEST_SKIP() << why;
  options.wrapper = {options.wrapper[0],
                     "-f",
                     "-qq",
                     "-o",
                     "/dev/null",
                     "-e",
                     "trace=close",
                     "-e",
                     "inject=close:error=EIO:when=1",
                     "--"};
  asTracedWorker(&options, request().dump());
  writeText(state + "/" + kIdA + ".status", R"({"state":"running"})", 0600);
  HostRun run = runHost(options);
  EXPECT_NE(run.signal, SIGKILL) << "the worker had to be killed: it waited for ever";
  // The check's ffprobe, whose pipes never end either, is cut off at its
  // time limit; the video is then placed as it was before there was a check.
  EXPECT_EQ(status(kIdA).value("state", ""), "done") << status(kIdA).dump();
  expectNoLeftovers("failed closes");
}

}  // namespace
}  // namespace vornelle::testing
