// What a Mac plays, with the real yt-dlp and ffmpeg: a local site offers one
// picture as H.264, VP9 and AV1 and one sound as AAC and Opus (DASH, as large
// sites serve), and narrower mixes of them, all made by Debian's ffmpeg here.
// The saved file must play in QuickTime, hold what was served where that
// plays (packet for packet), and be converted only where it does not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "download/media_probe.h"
#include "host_harness.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

// Both pipes are captured because picturePackets reads the standard output. The result has two
// layers: the Result says whether there is a run to look at, and its status says how the program
// ended, so callers test both in that order.
Result<RunResult> run(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  options.pipeStdout = true;
  options.pipeStderr = true;
  return runProcess(options, std::chrono::minutes(2));
}

// The arguments are taken by value so that the general options can go in front of them. With -y an
// existing output is overwritten without a question, which nobody would be there to answer.
bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  auto ran = run("/usr/bin/ffmpeg", args);
  return ran && ran->status.success();
}

// The picture's packets as they are stored: one hash a packet, in order
// (timestamps left out: a DASH segmenter and a muxer may shift them).
std::vector<std::string> picturePackets(const std::string& path) {
  // The "file:" prefix keeps ffmpeg from reading a colon in the path as a protocol. With "-c copy"
  // the packets are hashed without being decoded, so a re-encoded picture gives other hashes even
  // if it looks the same.
  auto ran = run("/usr/bin/ffmpeg", {"-v", "error", "-i", "file:" + path, "-map", "0:v:0", "-c",
                                     "copy", "-f", "framemd5", "-"});
  std::vector<std::string> hashes;
  // Failure is an empty list, so an unreadable file never equals one whose packets were read.
  if (!ran || !ran->status.success()) return hashes;
  for (const auto& line : lines(ran->out)) {
    // framemd5 opens with header lines that start with '#'; the rest are one line a packet.
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last column: "0, 0, 0, 1, 900, ab12" gives " ab12". The leading space stays,
    // which does no harm as both sides of a comparison are cut the same way.
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

MediaProbe probe(const std::string& path) { return probeMedia("/usr/bin/ffprobe", path); }

class PlayableEndToEnd : public ::testing::Test {
 protected:
  // Static, so that the slow encoding is done once for the suite; the cases only read from it.
  static inline SuiteMedia site;

  static void SetUpTestSuite() {
    // The callback's text is empty on success; otherwise SetUp reports it as the failure of each
    // case.
    site.start({"/usr/bin/ffmpeg", "/usr/bin/ffprobe"}, [](const std::string& folder) {
      return makeSite(folder) ? "" : "ffmpeg could not make the site's streams";
    });
  }
  static void TearDownTestSuite() { site.stop(); }

  // Each stream once, a key frame a second so that the segments line up;
  // then one DASH manifest per mix, the streams copied into it as served.
  static bool makeSite(const std::string& dir) {
    // Input 0 is the picture and input 1 the sound, hence the maps "0:v" and "1:a" below. Three
    // seconds at 25 frames a second make 75 frames, so "-g 25" puts key frames at 0, 1 and 2
    // seconds.
    auto source = [](const std::string& size) {
      return std::vector<std::string>{
          "-f",       "lavfi", "-i", "testsrc=duration=3:size=" + size + ":rate=25",
          "-f",       "lavfi", "-i", "sine=frequency=440:duration=3",
          "-shortest"};
    };
    // ffmpeg goes by order: inputs first, then the output's options, then the output's name. Each
    // call therefore appends its tail, and nested calls keep that order.
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    const std::vector<std::string> vp9 = {"-c:v",      "libvpx-vp9", "-deadline", "realtime",
                                          "-cpu-used", "8",          "-b:v",      "300k",
                                          "-g",        "25"};
    // The chain stops at the first stream that fails. Names matter here: the mixes below and
    // served() find the streams by them.
    const bool streams =
        ffmpeg(with(source("640x360"), {"-map", "0:v", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                        "-g", "25", dir + "/h264.mp4"})) &&
        ffmpeg(with(source("640x360"), with({"-map", "0:v"}, with(vp9, {dir + "/vp9.mp4"})))) &&
        ffmpeg(
            with(source("1280x720"), with({"-map", "0:v"}, with(vp9, {dir + "/vp9-720.mp4"})))) &&
        ffmpeg(with(source("640x360"), {"-map", "0:v", "-c:v", "libsvtav1", "-preset", "12", "-g",
                                        "25", "-pix_fmt", "yuv420p", dir + "/av1.mp4"})) &&
        ffmpeg(with(source("640x360"), {"-map", "1:a", "-c:a", "aac", dir + "/aac.m4a"})) &&
        ffmpeg(with(source("640x360"),
                    {"-map", "1:a", "-c:a", "libopus", "-b:a", "48k", dir + "/opus.mp4"})) &&
        // A VP9 WebM as a page links it.
        ffmpeg(with(source("640x360"), with(vp9, {"-c:a", "libopus", dir + "/clip.webm"})));
    if (!streams) return false;
    // A file's place in its list becomes its ffmpeg input number. In "taller-vp9" only the VP9 has
    // 720 lines, while the H.264 stays at 360, so quality and compatibility pull apart.
    const struct {
      const char* name;
      std::vector<std::string> files;
    } mixes[] = {
        {"all", {"h264.mp4", "vp9.mp4", "av1.mp4", "aac.m4a", "opus.mp4"}},
        {"av1-aac", {"av1.mp4", "aac.m4a"}},
        {"h264-opus", {"h264.mp4", "opus.mp4"}},
        {"taller-vp9", {"h264.mp4", "vp9-720.mp4", "aac.m4a"}},
    };
    for (const auto& mix : mixes) {
      makeDirs(dir + "/" + mix.name);
      std::vector<std::string> args;
      std::string sets;
      for (size_t i = 0; i < mix.files.size(); ++i) {
        args.insert(args.end(), {"-i", dir + "/" + mix.files[i]});
        // Each stream gets an adaptation set of its own, so picture and sound are offered apart.
        // For "av1-aac" this builds "id=0,streams=0 id=1,streams=1"; input and stream numbers
        // agree because each file holds one stream.
        sets += (i ? " id=" : "id=") + std::to_string(i) + ",streams=" + std::to_string(i);
      }
      // A second loop, because all inputs must stand before the first output option. Without the
      // maps ffmpeg would pick one video and one audio stream and drop the others of "all".
      for (size_t i = 0; i < mix.files.size(); ++i) {
        args.insert(args.end(), {"-map", std::to_string(i)});
      }
      // Copied streams can be cut only at key frames, so the one-second segments rely on the "-g
      // 25" given above.
      args.insert(args.end(), {"-c", "copy", "-f", "dash", "-seg_duration", "1", "-adaptation_sets",
                               sets, dir + "/" + mix.name + "/manifest.mpd"});
      if (!ffmpeg(args)) return false;
    }
    return true;
  }

  void SetUp() override {
    // The folder is tested first: without the tools the case is skipped, whereas a site that could
    // not be made is a failure.
    if (!site.folder) GTEST_SKIP() << testYtDlp() << ", ffmpeg or ffprobe is not installed";
    ASSERT_EQ(site.problem, "");
    makeDirs(save);
    placeTestTools(home.path());
  }

  json download(const std::string& path, const json& extra = json::object()) {
    json body = {
        {"Action", "download"}, {"URL", site.base + path}, {"Directory", save}, {"Title", "Clip"}};
    // Applied last, so a key in `extra` replaces a default of the same name.
    for (auto& [key, value] : extra.items()) body[key] = value;
    return downloadToTheEnd(home.path(), body);
  }
  static std::string served(const std::string& name) { return (*site.folder) / name; }

  // A new fixture is built for each test, so downloads and settings do not carry over. `home` must
  // be declared before `save`, whose initializer uses it.
  TempDir home;
  const std::string save = home / "Movies";
};

TEST_F(PlayableEndToEnd, TheServedH264AndAacAreSavedAsServed) {
  json status = download("/all/manifest.mpd");
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  const std::string file = status["file"];
  EXPECT_EQ(macPlaybackProblem(file), "");
  EXPECT_EQ(status.value("message", ""), "") << "nothing was converted";
  // The manifest also offers VP9 and AV1 at the same size, so this shows which one was chosen as
  // well as that it was left alone.
  EXPECT_EQ(picturePackets(file), picturePackets(served("h264.mp4")))
      << "the picture is the served H.264, packet for packet";
  ASSERT_NE(probe(file).first("audio"), nullptr);
  EXPECT_EQ(probe(file).first("audio")->codec, "aac");
  EXPECT_EQ(listDir(save).size(), 1u);
}

TEST_F(PlayableEndToEnd, VideoOnlyIsTheServedH264WithoutSound) {
  json status = download("/all/manifest.mpd", {{"Kind", "video-only"}});
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  const std::string file = status["file"];
  EXPECT_EQ(macPlaybackProblem(file), "");
  EXPECT_EQ(picturePackets(file), picturePackets(served("h264.mp4")));
  // The manifest does offer sound, so its absence comes from the requested Kind.
  EXPECT_EQ(probe(file).first("audio"), nullptr);
}

TEST_F(PlayableEndToEnd, WhatDoesNotPlayIsConvertedAsLittleAsNeeded) {
  const struct {
    const char* name;
    const char* path;
    bool pictureAsServed;  // the H.264's packets kept
    const char* message;
  } cases[] = {
      {"AV1 with AAC, which yt-dlp's own converter would have left", "/av1-aac/manifest.mpd", false,
       "The picture was converted to H.264 so that QuickTime plays it."},
      {"H.264 with Opus: only the sound", "/h264-opus/manifest.mpd", true,
       "The sound was converted to AAC so that QuickTime plays it."},
      {"a VP9 WebM opened by its address", "/clip.webm", false,
       "The picture was converted to H.264 and the sound to AAC so that QuickTime plays it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json status = download(c.path);
    ASSERT_EQ(status.value("state", ""), "done") << status.dump();
    const std::string file = status["file"];
    EXPECT_EQ(macPlaybackProblem(file), "");
    EXPECT_EQ(extensionOf(file), ".mp4");
    EXPECT_EQ(status.value("message", ""), c.message);
    // Compared with the flag, so it checks both ways: the Opus case must keep the packets and the
    // other two must not.
    EXPECT_EQ(picturePackets(file) == picturePackets(served("h264.mp4")), c.pictureAsServed);
    ASSERT_NE(probe(file).first("audio"), nullptr);
    EXPECT_EQ(probe(file).first("audio")->codec, "aac");
    // Holds for each case because the file is removed at the end of the loop body.
    EXPECT_EQ(listDir(save), std::vector<std::string>{baseName(file)}) << "no leftovers";
    ::unlink(file.c_str());
  }
}

TEST_F(PlayableEndToEnd, QualityBestTakesTheTallerVp9AndConvertsIt) {
  // The client finds the state folder through HOME, as the host does.
  ProcessOptions options;
  options.program = VORNELLE_CLIENT_PATH;
  options.args = {"set", "quality", "best"};
  options.environment = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  auto setting = runProcess(options, std::chrono::seconds(30));
  ASSERT_TRUE(setting && setting->status.success());

  json status = download("/taller-vp9/manifest.mpd");
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  const std::string file = status["file"];
  EXPECT_EQ(macPlaybackProblem(file), "");
  ASSERT_NE(probe(file).first("video"), nullptr);
  EXPECT_EQ(probe(file).first("video")->height, 720) << "the resolution only VP9 offered";
  EXPECT_EQ(status.value("message", ""),
            "The picture was converted to H.264 so that QuickTime plays it.");

  // The compatible default takes the served H.264 of the same site.
  options.args = {"set", "quality", "compatible"};
  // `options` still carries this test's HOME, so the second setting replaces the first in the same
  // place.
  setting = runProcess(options, std::chrono::seconds(30));
  ASSERT_TRUE(setting && setting->status.success());
  ::unlink(file.c_str());
  status = download("/taller-vp9/manifest.mpd");
  ASSERT_EQ(status.value("state", ""), "done") << status.dump();
  // Equal packets also prove the size: the served H.264 is the 640x360 one.
  EXPECT_EQ(picturePackets(status["file"]), picturePackets(served("h264.mp4")));
}

}  // namespace
}  // namespace vornelle::testing
