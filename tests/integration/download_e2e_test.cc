// Real downloads: yt-dlp (Debian's, or the one VORNELLE_TEST_YTDLP names,
// with the Deno of VORNELLE_TEST_DENO) and ffmpeg fetch clips that ffmpeg
// made, served on 127.0.0.1 by tests/e2e/serve.py, through the built host
// started with a browser's PATH, its worker and the status and cancel actions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "download/download_queue.h"
#include "download/free_space.h"
#include "download/stall_watch.h"
#include "host_harness.h"
#include "state/user_settings.h"
#include "test_volume.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

const char* const kTools[] = {"/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/bin/python3"};

int64_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

Result<RunResult> run(const std::string& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.pipeStdout = true;
  return runProcess(options, std::chrono::minutes(5));
}

// ffprobe's codec of one stream ("a:0"), or "" when there is none.
std::string streamCodec(const std::string& path, const std::string& stream) {
  auto probe = run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries",
                                        "stream=codec_name", "-of", "csv=p=0", path});
  if (!probe || !probe->status.success()) return "";
  std::string codec = probe->out;
  while (!codec.empty() && (codec.back() == '\n' || codec.back() == ',')) codec.pop_back();
  return codec;
}

// The first video stream's size as ffprobe sees it, e.g. "96x64".
std::string streamSize(const std::string& path) {
  auto probe = run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=width,height", "-of", "csv=p=0:s=x", path});
  return probe && probe->status.success() ? probe->out : "";
}

std::string videoCodec(const std::string& path) { return streamCodec(path, "v:0"); }

class DownloadEndToEnd : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> media;
  static inline std::unique_ptr<TempDir> privateFolder;  // the user's own files, never served
  static inline ChildProcess server;
  static inline std::string base;  // http://127.0.0.1:<port>
  static inline std::string setupProblem;

  static void SetUpTestSuite() {
    for (const char* tool : kTools) {
      if (::access(tool, X_OK) != 0) return;
    }
    if (::access(testYtDlp().c_str(), X_OK) != 0) return;
    media = std::make_unique<TempDir>();
    const std::vector<std::string> source = {"-v",       "error",
                                             "-f",       "lavfi",
                                             "-i",       "testsrc=duration=2:size=320x240:rate=25",
                                             "-f",       "lavfi",
                                             "-i",       "sine=frequency=440:duration=2",
                                             "-shortest"};
    struct Clip {
      std::string name;
      std::vector<std::string> codecs;
    } clips[] = {
        {"clip.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
        {"clip.webm",
         {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libvorbis"}},
    };
    for (const auto& clip : clips) {
      auto args = source;
      args.insert(args.end(), clip.codecs.begin(), clip.codecs.end());
      args.push_back((*media) / clip.name);
      auto made = run("/usr/bin/ffmpeg", args);
      if (!made || !made->status.success()) {
        setupProblem = "ffmpeg could not make " + clip.name;
        return;
      }
    }
    // Long enough at the throttled rate to be cancelled in flight.
    writeText((*media) / "big.mp4", std::string(1 << 20, 'v'));
    if (!makeStreams() || !makeHostileFiles()) return;

    setupProblem = serveSuiteMedia(media->path(), &server, &base);
  }

  // What sites really serve beside single files: an HLS stream, a DASH
  // manifest with video and audio apart, and VP9 with Opus in WebM.
  static bool makeStreams() {
    const std::string dash = (*media) / "dash";
    const std::string hls = (*media) / "hls";
    makeDirs(dash);
    makeDirs(hls);
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    const std::vector<std::vector<std::string>> outputs = {
        {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", hls + "/index.m3u8"},
        {"-map", "0:v", "-map", "1:a", "-f", "dash", "-adaptation_sets",
         "id=0,streams=v id=1,streams=a", dash + "/manifest.mpd"},
    };
    for (const auto& output : outputs) {
      if (!makeClip(h264, output)) return false;
    }
    return makeClip(
        {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"},
        {(*media) / "vp9.webm"});
  }

  static bool makeClip(const std::vector<std::string>& codecs,
                       const std::vector<std::string>& output) {
    std::vector<std::string> args = {"-v",       "error",
                                     "-f",       "lavfi",
                                     "-i",       "testsrc=duration=2:size=320x240:rate=25",
                                     "-f",       "lavfi",
                                     "-i",       "sine=frequency=440:duration=2",
                                     "-shortest"};
    args.insert(args.end(), codecs.begin(), codecs.end());
    args.insert(args.end(), output.begin(), output.end());
    auto made = run("/usr/bin/ffmpeg", args);
    if (!made || !made->status.success()) setupProblem = "ffmpeg could not make " + output.back();
    return made && made->status.success();
  }

  // A private video of the user's, outside anything served, and files a
  // site could serve to make ffmpeg read it: an HLS playlist and a concat
  // list disguised as WebM, and a DASH manifest whose video is such a
  // playlist (merged with a real audio track).
  static bool makeHostileFiles() {
    privateFolder = std::make_unique<TempDir>();
    const std::string secret = (*privateFolder) / "private.ts";
    if (!makeClip({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-s", "96x64"},
                  {secret})) {
      return false;
    }
    const std::string playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\nfile://" + secret + "\n#EXT-X-ENDLIST\n";
    writeText((*media) / "playlist.webm", playlist);
    writeText((*media) / "list.webm", "ffconcat version 1.0\nfile '" + secret + "'\n");
    writeText((*media) / "track.mp4", playlist);
    if (!makeClip({"-vn", "-c:a", "aac"}, {(*media) / "track.m4a"})) return false;
    writeText((*media) / "merge.mpd", R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT2S"
     profiles="urn:mpeg:dash:profile:isoff-on-demand:2011" minBufferTime="PT1S">
 <Period>
  <AdaptationSet mimeType="video/mp4" contentType="video">
   <Representation id="v" bandwidth="100000" codecs="avc1.64000d" width="96" height="64">
    <BaseURL>track.mp4</BaseURL></Representation>
  </AdaptationSet>
  <AdaptationSet mimeType="audio/mp4" contentType="audio">
   <Representation id="a" bandwidth="64000" codecs="mp4a.40.2"><BaseURL>track.m4a</BaseURL></Representation>
  </AdaptationSet>
 </Period>
</MPD>
)");
    return true;
  }

  static void TearDownTestSuite() {
    stopSuiteMedia(&server);
    media.reset();
    privateFolder.reset();
  }

  void SetUp() override {
    if (!media) {
      GTEST_SKIP() << testYtDlp() << ", or ffmpeg, ffprobe or python3 in /usr/bin, is missing";
    }
    ASSERT_EQ(setupProblem, "");
    makeDirs(save);
    placeTestTools(home.path());
  }

  TempDir home;
  const std::string save = home / "Videos";

  json ask(const json& body) {
    return request(home.path(), body.dump(), {{"PATH", kBrowserPath}}).reply();
  }

  json statusOf(const std::string& id) {
    return ask({{"Action", "statusBatch"}, {"IDs", {id}}})["statuses"][id];
  }

  // Starts a download and waits for its final status.
  json download(const std::string& url, const std::string& title) {
    return downloadToTheEnd(
        home.path(), {{"Action", "download"}, {"URL", url}, {"Directory", save}, {"Title", title}});
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& name : listDir(save)) {
      if (name.rfind(".vornelle-", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_F(DownloadEndToEnd, Mp4IsSavedAsServed) {
  json status = download(base + "/clip.mp4", "Test clip");
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  const std::string placed = save + "/Test clip_" + std::string(status["number"]) + ".mp4";
  EXPECT_EQ(status["files"], json::array({placed}));
  EXPECT_EQ(status["filesExist"], true);
  EXPECT_EQ(sizeOf(placed), sizeOf((*media) / "clip.mp4"));
  EXPECT_EQ(status.value("totalBytes", 0), sizeOf(placed));
  EXPECT_EQ(status.value("progress", 0.0), 100);
  EXPECT_EQ(videoCodec(placed), "h264");
  EXPECT_EQ(macPlaybackProblem(placed), "");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(DownloadEndToEnd, WebmIsReencodedToMp4) {
  json status = download(base + "/clip.webm", "Web clip");
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  const std::string placed = save + "/Web clip_" + std::string(status["number"]) + ".mp4";
  EXPECT_EQ(status["files"], json::array({placed}));
  EXPECT_EQ(videoCodec(placed), "h264");
  EXPECT_EQ(macPlaybackProblem(placed), "");
  EXPECT_EQ(status.value("totalBytes", 0), sizeOf(placed));
  EXPECT_EQ(listDir(save),
            std::vector<std::string>{"Web clip_" + std::string(status["number"]) + ".mp4"});
}

// Each shape goes through the downloader and ffmpeg as it does on a site:
// segments joined, formats merged, VP9 re-encoded, with sound kept.
TEST_F(DownloadEndToEnd, StreamsAndSeparateFormatsAreSavedAsMp4) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"an HLS stream", "/hls/index.m3u8"},
      {"a DASH manifest with video and audio apart", "/dash/manifest.mpd"},
      {"VP9 and Opus in WebM", "/vp9.webm"},
  };
  for (const auto& c : cases) {
    json status = download(base + c.path, "Stream");
    ASSERT_EQ(status.value("state", ""), "done") << c.name << ": " << status.dump();
    const std::string placed = save + "/Stream_" + std::string(status["number"]) + ".mp4";
    EXPECT_EQ(status["files"], json::array({placed})) << c.name;
    EXPECT_EQ(videoCodec(placed), "h264") << c.name;
    EXPECT_EQ(streamCodec(placed, "a:0"), "aac") << c.name;
    EXPECT_EQ(macPlaybackProblem(placed), "") << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    ::unlink(placed.c_str());
  }
}

// Bytes a site chose never make ffmpeg open another file: whichever step
// runs it on them (re-encode, merge), the download fails and nothing is
// saved, least of all the user's own video.
TEST_F(DownloadEndToEnd, FfmpegOpensOnlyTheDownloadedFiles) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"an HLS playlist served as WebM", "/playlist.webm"},
      {"a concat list served as WebM", "/list.webm"},
      {"a DASH video track that is a playlist", "/merge.mpd"},
  };
  for (const auto& c : cases) {
    json status = download(base + c.path, "Hostile");
    EXPECT_EQ(status.value("state", ""), "error") << c.name << ": " << status.dump();
    for (const auto& name : listDir(save)) {
      ADD_FAILURE() << c.name << ": saved " << name << " (" << streamSize(save + "/" + name) << ")";
      ::unlink((save + "/" + name).c_str());
    }
  }
}

// A site that streams a "video" without end is stopped before the save
// volume fills up: on a small volume the worker keeps 5% of it free. The
// response sends less than is free, then only silence, so the volume never
// fills and only the worker's watch can end the download. yt-dlp may hold
// up to 4 MiB of what it read back, waiting to fill its buffer: what it
// writes still takes the volume below the margin.
TEST_F(DownloadEndToEnd, AnEndlessResponseStopsBeforeTheVolumeIsFull) {
  SmallDisk disk(save, "128m");
  REQUIRE_MOUNTED(disk);
  constexpr long long kMiB = 1 << 20;
  disk.fillLeaving(10 * kMiB);  // the margin is 6.4 MiB
  json status = download(base + "/endless?stall=" + std::to_string(9 * kMiB + kMiB / 2), "Endless");
  EXPECT_EQ(status.value("state", ""), "error") << status.dump();
  EXPECT_EQ(status.value("message", ""), kLowSpaceMessage);
  EXPECT_EQ(listDir(save), std::vector<std::string>{".ballast"}) << "nothing else is left";
}

TEST_F(DownloadEndToEnd, ResolveReturnsTheServedURL) {
  const std::string url = base + "/clip.mp4";
  EXPECT_EQ(ask({{"Action", "resolve"}, {"URL", url}}), json({{"silent", false}, {"url", url}}));
}

// A current yt-dlp needs a JavaScript runtime for YouTube and finds it only
// on its PATH: the one in the state folder's bin/ must be found under a
// browser's PATH, for resolve and for a download. A stand-in in bin/ has the
// real yt-dlp print its debug header in the same environment, then runs it.
TEST_F(DownloadEndToEnd, YtDlpFindsTheInstalledDeno) {
  if (std::getenv("VORNELLE_TEST_DENO") == nullptr) {
    GTEST_SKIP() << "no Deno: VORNELLE_TEST_DENO is not set (scripts/fetch-test-tools.sh)";
  }
  const std::string bin = home / "Library/Application Support/Vornelle/bin";
  const std::string log = home / "header.log";
  makeDirs(bin);
  ::unlink((bin + "/yt-dlp").c_str());  // a link to the real one, which must stay as it is
  writeScript(bin + "/yt-dlp", "'" + testYtDlp() + "' --ignore-config -v >/dev/null 2>>'" + log +
                                   "'\nexec '" + testYtDlp() + "' \"$@\"\n");
  const std::string url = base + "/clip.mp4";
  EXPECT_EQ(ask({{"Action", "resolve"}, {"URL", url}}), json({{"silent", false}, {"url", url}}));
  EXPECT_EQ(download(url, "Runtime").value("state", ""), "done");
  std::vector<std::string> runtimes;
  for (const auto& line : lines(readText(log))) {
    if (line.rfind("[debug] JS runtimes:", 0) == 0) runtimes.push_back(line);
  }
  ASSERT_EQ(runtimes.size(), 2u) << readText(log);
  for (const auto& line : runtimes) {
    EXPECT_NE(line.find(" deno-2."), std::string::npos) << line;
  }
}

TEST_F(DownloadEndToEnd, CancelDuringAThrottledDownload) {
  json reply = ask({{"Action", "download"}, {"URL", base + "/slow/big.mp4"}, {"Directory", save}});
  ASSERT_TRUE(reply.contains("id")) << reply.dump();
  const std::string id = reply["id"];
  ASSERT_TRUE(eventually([&] { return statusOf(id).value("downloadedBytes", 0) > 0; }, 120))
      << statusOf(id).dump();
  EXPECT_EQ(ask({{"Action", "cancel"}, {"ID", id}}), json({{"ok", true}}));
  json status;
  EXPECT_TRUE(eventually(
      [&] {
        status = statusOf(id);
        return status.value("state", "") != "running";
      },
      120));
  EXPECT_EQ(status.value("state", ""), "cancelled") << status.dump();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(listDir(save), std::vector<std::string>{});
}

// A site that trickles a byte a second keeps yt-dlp reading its first block
// for a quarter of an hour, within its socket time-out: through a host that
// counts a download as stalled after 10 seconds without moving, it ends with
// the stall's message, and the download waiting for its slot is saved.
TEST_F(DownloadEndToEnd, ASiteThatStopsSendingGivesItsSlotBack) {
  const std::string state = home / "Library/Application Support/Vornelle";
  ASSERT_TRUE(setMaxDownloads(state, 1).ok());
  json trickling = request(home.path(),
                           json({{"Action", "download"},
                                 {"URL", base + "/endless?stall=0&trickle=1"},
                                 {"Directory", save},
                                 {"Title", "Trickle"}})
                               .dump(),
                           {{"PATH", kBrowserPath}}, VORNELLE_QUICK_STALL_HOST_PATH)
                       .reply();
  ASSERT_TRUE(trickling.contains("id")) << trickling.dump();
  // The worker takes its place in line after the reply: the next download
  // is asked for once the trickling one holds the slot, or it may go first.
  ASSERT_TRUE(eventually([&] { return runningDownloads(state) == 1; }, 60));
  json next = download(base + "/clip.mp4", "Next");
  EXPECT_EQ(next.value("state", ""), "done") << next.dump();
  // Its slot is given back before its final record is written.
  json stalled;
  eventually([&] {
    stalled = statusOf(trickling["id"]);
    return stalled.value("state", "") != "running";
  });
  EXPECT_EQ(stalled.value("state", ""), "error") << stalled.dump();
  EXPECT_EQ(stalled.value("message", ""), kStalledMessage);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(runningDownloads(state), 0);
}

// ffmpeg's last pass over an MP4 (faststart) rewrites the whole file in
// place and reports nothing: no position, no change of size. On a slow
// volume it outlasts the stall limit; here every read of that pass is held
// 750 ms by strace (an ffmpeg in bin/ that runs the real one under it),
// through the host whose stall limit is 10 seconds, for the worker's own
// re-encode and for yt-dlp's merge. Both end "done": ffmpeg's reads and
// writes are movement.
TEST_F(DownloadEndToEnd, AFaststartPassLongerThanTheStallLimitIsNotCut) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  std::string why;
  if (slowedSystemCall("read", 0, &why).empty()) GTEST_SKIP() << why;
  // Noise: a picture that compresses badly makes a pass of many reads.
  const std::string folder = (*media) / "faststart";
  if (!exists(folder + "/noise.webm")) {
    makeDirs(folder + "/dash");
    const std::vector<std::string> noise = {
        "-v",       "error",
        "-f",       "lavfi",
        "-i",       "testsrc=duration=4:size=320x240:rate=25,noise=alls=60:allf=t",
        "-f",       "lavfi",
        "-i",       "sine=frequency=440:duration=4",
        "-shortest"};
    auto make = [&](std::vector<std::string> args, const std::vector<std::string>& output) {
      args.insert(args.end(), output.begin(), output.end());
      auto made = run("/usr/bin/ffmpeg", args);
      ASSERT_TRUE(made && made->status.success()) << output.back();
    };
    make(noise, {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M", "-c:a",
                 "libvorbis", folder + "/noise.webm"});
    make(noise, {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                 "-map", "0:v", "-map", "1:a", "-f", "dash", "-adaptation_sets",
                 "id=0,streams=v id=1,streams=a", folder + "/dash/noise.mpd"});
  }
  const std::string bin = home / "Library/Application Support/Vornelle/bin";
  makeDirs(bin);
  ASSERT_EQ(::symlink("/usr/bin/ffprobe", (bin + "/ffprobe").c_str()), 0);
  writeScript(bin + "/ffmpeg", R"(PATH=/usr/bin:/bin
for last; do :; done
case " $* " in *" +faststart "*) ;; *) exec /usr/bin/ffmpeg "$@" ;; esac
out=${last#file:}
case "$out" in /*) ;; *) out=$PWD/$out ;; esac
exec /usr/bin/strace -f -qq -ttt -o "$HOME/faststart-$$.log" -P "$out" -e trace=read \
  -e inject=read:delay_enter=750000 -- /usr/bin/ffmpeg "$@"
)");
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"the worker's re-encode of a VP9 WebM", "/faststart/noise.webm"},
      {"yt-dlp's merge of a DASH stream", "/faststart/dash/noise.mpd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : listDir(home.path())) {
      if (name.rfind("faststart-", 0) == 0) ::unlink((home / name).c_str());
    }
    json reply = request(home.path(),
                         json({{"Action", "download"},
                               {"URL", base + c.path},
                               {"Directory", save},
                               {"Title", "Faststart"}})
                             .dump(),
                         {{"PATH", kBrowserPath}}, VORNELLE_QUICK_STALL_HOST_PATH)
                     .reply();
    ASSERT_TRUE(reply.contains("id")) << reply.dump();
    json status;
    ASSERT_TRUE(eventually(
        [&] {
          status = statusOf(reply["id"]);
          return status.value("state", "") != "running";
        },
        240));
    EXPECT_EQ(status.value("state", ""), "done") << status.dump();
    ASSERT_EQ(status["files"].size(), 1u) << status.dump();
    EXPECT_EQ(macPlaybackProblem(status["files"][0].get<std::string>()), "");
    // The premise: the pass read the file for longer than the stall limit.
    double first = 0, last = 0;
    for (const auto& name : listDir(home.path())) {
      if (name.rfind("faststart-", 0) != 0) continue;
      for (const auto& line : lines(readText(home / name))) {
        double at = 0;
        if (line.find(" read(") == std::string::npos ||
            std::sscanf(line.c_str(), "%*d %lf", &at) != 1) {
          continue;
        }
        if (first == 0) first = at;
        last = at;
      }
    }
    EXPECT_GT(last - first, 10.0) << "the faststart pass was not held long enough";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Twice the limit at once with the real tools: N run, the others wait their
// turn, and every one is saved. The clip is served paced, so that each
// download lasts seconds and the waiting ones are seen waiting on any machine.
TEST_F(DownloadEndToEnd, TwiceTheLimitAtOnceAllAreSaved) {
  const std::string state = home / "Library/Application Support/Vornelle";
  const int count = 2 * kDefaultMaxDownloads;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    json reply = ask({{"Action", "download"},
                      {"URL", base + "/pace/65536/clip.webm"},
                      {"Directory", save},
                      {"Title", "Clip " + std::to_string(i)}});
    ASSERT_TRUE(reply.contains("id")) << reply.dump();
    ids.push_back(reply["id"]);
  }
  int mostRunning = 0;
  size_t mostWaiting = 0;
  json statuses;
  ASSERT_TRUE(eventually(
      [&] {
        mostRunning = std::max(mostRunning, runningDownloads(state));
        mostWaiting = std::max(mostWaiting, waitingDownloads(state).size());
        statuses = ask({{"Action", "statusBatch"}, {"IDs", ids}})["statuses"];
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
          return statuses[id].value("state", "") != "running";
        });
      },
      600));
  EXPECT_LE(mostRunning, kDefaultMaxDownloads);
  EXPECT_GE(mostWaiting, 1u);
  std::set<std::string> files;
  for (const auto& id : ids) {
    json status = statuses[id];
    ASSERT_EQ(status.value("state", ""), "done") << status.dump();
    EXPECT_EQ(status["filesExist"], true);
    EXPECT_EQ(macPlaybackProblem(status["files"][0]), "");
    files.insert(status["files"][0]);
  }
  EXPECT_EQ(files.size(), ids.size());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(runningDownloads(state), 0);
}

}  // namespace
}  // namespace vornelle::testing
