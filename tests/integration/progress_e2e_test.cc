// The figure a user watches, with the real yt-dlp and ffmpeg: HLS, DASH with
// video and audio apart, a plain MP4 and a VP9 WebM that is re-encoded, each
// served throttled on 127.0.0.1 by tests/e2e/serve.py and made by ffmpeg
// here. The status file is sampled every 50 ms while the worker runs.
// VORNELLE_TEST_YTDLP names another yt-dlp to run instead of Debian's,
// VORNELLE_TEST_YTDLP_BUILD an archive of yt-dlp's directory build;
// VORNELLE_PROGRESS_TRACE=1 prints each case's figures and times (see
// bench/progress_trace.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "download/download_progress.h"
#include "host_harness.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

std::string ytdlpProgram() {
  const char* chosen = std::getenv("VORNELLE_TEST_YTDLP");
  return chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/yt-dlp";
}

bool ffmpeg(std::vector<std::string> args) {
  ProcessOptions options;
  options.program = "/usr/bin/ffmpeg";
  options.args = {"-v", "error", "-y"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto ran = runProcess(options, std::chrono::minutes(2));
  return ran && ran->status.success();
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

struct Sample {
  double seconds;  // since the download was asked for
  std::string state;
  double progress;
  int64_t downloaded, total;
};

// The re-encoded clip's length, which its page states as sites do.
constexpr int kWebmSeconds = 16;

class ProgressEndToEnd : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> media;
  static inline ChildProcess server;
  static inline std::string base;
  static inline std::string setupProblem;

  static void SetUpTestSuite() {
    for (const std::string& tool :
         {ytdlpProgram(), std::string("/usr/bin/ffmpeg"), std::string("/usr/bin/ffprobe")}) {
      if (::access(tool.c_str(), X_OK) != 0) return;
    }
    media = std::make_unique<TempDir>();
    if (!makeClips()) {
      setupProblem = "ffmpeg could not make the clips";
      return;
    }
    setupProblem = serveSuiteMedia(media->path(), &server, &base);
    if (!setupProblem.empty()) return;
    // A page that names the WebM and its duration, as sites do in their
    // schema.org data: yt-dlp then knows how long the re-encode's input is.
    writeText((*media) / "vp9.html",
              R"(<html><head><title>Clip</title><script type="application/ld+json">)"
              R"({"@context":"https://schema.org","@type":"VideoObject","name":"Clip",)"
              R"("duration":"PT)" +
                  std::to_string(kWebmSeconds) + R"(S","uploadDate":"2026-01-01","contentUrl":")" +
                  base + R"(/pace/65536/vp9.webm"}</script></head><body></body></html>)");
  }

  // Small clips with a key frame every second, so that HLS and DASH have
  // several fragments; the WebM is longer, and its re-encode is paced
  // (pacedFfmpeg), so that it lasts several ticks on any machine.
  static bool makeClips() {
    const std::string dir = media->path();
    makeDirs(dir + "/hls");
    makeDirs(dir + "/dash");
    auto source = [](int seconds, const std::string& size = "320x240") {
      const std::string length = std::to_string(seconds);
      return std::vector<std::string>{
          "-f",        "lavfi", "-i", "testsrc=duration=" + length + ":size=" + size + ":rate=25",
          "-f",        "lavfi", "-i", "sine=frequency=440:duration=" + length,
          "-shortest", "-g",    "25"};
    };
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    return ffmpeg(with(with(source(4), h264), {"-f", "hls", "-hls_time", "1", "-hls_playlist_type",
                                               "vod", dir + "/hls/index.m3u8"})) &&
           ffmpeg(with(with(source(4), h264),
                       {"-map", "0:v", "-map", "1:a", "-f", "dash", "-seg_duration", "1",
                        "-adaptation_sets", "id=0,streams=v id=1,streams=a",
                        dir + "/dash/manifest.mpd"})) &&
           ffmpeg(with(with(source(4), h264), {dir + "/clip.mp4"})) &&
           ffmpeg(with(source(kWebmSeconds, "640x360"),
                       {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v",
                        "60k", "-c:a", "libopus", "-b:a", "16k", dir + "/vp9.webm"}));
  }

  static void TearDownTestSuite() {
    stopSuiteMedia(&server);
    media.reset();
  }

  void SetUp() override {
    if (!media) GTEST_SKIP() << ytdlpProgram() << ", ffmpeg or ffprobe is not installed";
    ASSERT_EQ(setupProblem, "");
    makeDirs(home.save);
    makeDirs(home.bin);
    if (std::getenv("VORNELLE_TEST_YTDLP_BUILD") != nullptr) {
      placeTestTools(home.home.path());
    } else if (ytdlpProgram() != "/usr/bin/yt-dlp") {
      writeScript(home.bin + "/yt-dlp", "exec '" + ytdlpProgram() + "' \"$@\"\n");
    }
    pacedFfmpeg();
  }

  TestHome home;

  // The worker's ffmpeg, found first in bin/: Debian's, but a run that writes
  // a progress file (the re-encode) reads its input at most kPace times as
  // fast as it plays. On 15 idle cores the re-encode otherwise ends within
  // one 500 ms tick and no figure between 80 and 99 is ever recorded; paced,
  // it lasts at least kWebmSeconds / kPace seconds, however fast the machine.
  // yt-dlp looks for ffprobe beside ffmpeg, so Debian's is linked there too.
  static constexpr int kPace = 4;
  void pacedFfmpeg() {
    writeScript(home.bin + "/ffmpeg",
                "for a; do [ \"$a\" = -progress ] && paced=1; done\n"
                "[ -n \"$paced\" ] || exec /usr/bin/ffmpeg \"$@\"\n"
                "for a; do shift; [ \"$a\" = -i ] && set -- \"$@\" -readrate " +
                    std::to_string(kPace) +
                    "; set -- \"$@\" \"$a\"; done\n"
                    "exec /usr/bin/ffmpeg \"$@\"\n");
    ASSERT_EQ(::symlink("/usr/bin/ffprobe", (home.bin + "/ffprobe").c_str()), 0);
  }

  // Starts a download and samples its status file every 50 ms until it ends.
  std::vector<Sample> follow(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    json reply = request(home.home.path(), json({{"Action", "download"},
                                                 {"URL", base + path},
                                                 {"Directory", home.save},
                                                 {"Title", "Progress"}})
                                               .dump())
                     .reply();
    std::vector<Sample> samples;
    if (!reply.contains("id")) {
      ADD_FAILURE() << reply.dump();
      return samples;
    }
    const std::string file = home.state + "/" + std::string(reply["id"]) + ".status";
    for (;;) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      json status = json::parse(readText(file), nullptr, false);
      if (status.is_object()) {
        samples.push_back({seconds, status.value("state", ""), status.value("progress", 0.0),
                           status.value("downloadedBytes", int64_t{0}),
                           status.value("totalBytes", int64_t{0})});
        if (samples.back().state != "running") break;
      }
      if (seconds > 240) {
        ADD_FAILURE() << "the download did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::getenv("VORNELLE_PROGRESS_TRACE") != nullptr) printTrace(path, samples);
    return samples;
  }

  // Each figure once, with the time it was first seen.
  static void printTrace(const std::string& path, const std::vector<Sample>& samples) {
    std::cout << path << " (" << ytdlpProgram() << ")\n";
    const Sample* last = nullptr;
    for (const auto& s : samples) {
      if (last != nullptr && last->progress == s.progress && last->state == s.state &&
          last->downloaded == s.downloaded) {
        continue;
      }
      std::printf("  %6.2f s  %-8s %6.2f %%  %lld of %lld bytes\n", s.seconds, s.state.c_str(),
                  s.progress, static_cast<long long>(s.downloaded),
                  static_cast<long long>(s.total));
      last = &s;
    }
    std::cout << std::flush;
  }
};

struct Expect {
  const char* name;
  const char* path;
  bool reencoded;
  int64_t largestStreamBytes;  // of a download in two streams, else 0
};

// What every case asserts of its samples: done at the end with 100; before
// that the figure moved during the download, never went back, stayed
// below 100, and during a re-encode moved with ffmpeg's position.
void checkSamples(const Expect& c, const std::vector<Sample>& samples) {
  SCOPED_TRACE(c.name);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back().state, "done");
  EXPECT_EQ(samples.back().progress, 100);
  std::vector<double> downloading, reencoding;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    if (i > 0) {
      EXPECT_GE(s.progress, samples[i - 1].progress) << "at " << s.seconds << " s";
      if (s.state == "running") {
        EXPECT_GE(s.downloaded, samples[i - 1].downloaded) << "at " << s.seconds << " s";
      }
    }
    if (s.state != "running") continue;
    EXPECT_LT(s.progress, 100) << "at " << s.seconds << " s";
    if (s.progress > 0 && s.progress < kDownloadShare) downloading.push_back(s.progress);
    if (s.progress > kDownloadShare && s.progress < kRunningCeiling) {
      reencoding.push_back(s.progress);
    }
  }
  EXPECT_TRUE(downloading.size() >= 2 && downloading.front() < downloading.back())
      << "the figure moved during the download";
  if (c.largestStreamBytes > 0) {
    int64_t most = 0;
    for (const auto& s : samples) {
      if (s.state == "running") most = std::max(most, s.downloaded);
    }
    EXPECT_GT(most, c.largestStreamBytes) << "the streams' bytes add up";
  }
  if (c.reencoded) {
    EXPECT_TRUE(reencoding.size() >= 2 && reencoding.front() < reencoding.back())
        << "the figure moved during the re-encode";
  }
}

TEST_F(ProgressEndToEnd, TheFigureMovesNeverGoesBackAndReaches100OnlyWhenDone) {
  // The DASH streams' files: "-stream0" (video) and "-stream1" (audio).
  int64_t dashStreamBytes[2] = {0, 0};
  for (const auto& name : listDir((*media) / "dash")) {
    for (int i = 0; i < 2; ++i) {
      if (name.find("-stream" + std::to_string(i)) != std::string::npos) {
        dashStreamBytes[i] += fileSize((*media) / "dash/" + name);
      }
    }
  }
  const Expect cases[] = {
      {"an HLS stream", "/slow/hls/index.m3u8", false, 0},
      {"a DASH manifest with video and audio apart", "/slow/dash/manifest.mpd", false,
       std::max(dashStreamBytes[0], dashStreamBytes[1])},
      {"a plain MP4", "/pace/24576/clip.mp4", false, 0},
      {"a VP9 WebM converted to H.264", "/vp9.html", true, 0},
      // yt-dlp gives no duration for a direct link: the check's ffprobe measures it.
      {"a VP9 WebM by its direct link, converted", "/pace/65536/vp9.webm", true, 0},
  };
  for (const auto& c : cases) {
    const auto samples = follow(c.path);
    checkSamples(c, samples);
    // Whatever the shape, what was saved plays on a Mac.
    for (const auto& name : listDir(home.save)) {
      EXPECT_EQ(macPlaybackProblem(home.save + "/" + name), "") << c.name << ": " << name;
      ::unlink((home.save + "/" + name).c_str());
    }
  }
}

}  // namespace
}  // namespace vornelle::testing
