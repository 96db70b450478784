// The file check before placing: ffprobe's verdict read from its output, and
// the real ffprobe on files a site could send.
#include "download/media_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "test_files.h"

namespace vornelle {
namespace {

using testing::TempDir;
using testing::writeText;

// Checks how a probe run becomes a verdict on a file, first from canned output and then with the
// real programs. The table hands judgeProbe an exit status, a timeout flag and both output
// streams, so those cases start no process. The RealProbe tests make small files with ffmpeg, add
// some that only look like media, and send them through probeMedia. Throughout, notMedia needs
// evidence about the bytes, and a probe that failed for another reason gives unknown.
struct JudgeCase {
  const char* name;
  ExitStatus status;
  bool timedOut;
  std::string out, err;
  MediaVerdict verdict;
  double duration;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// JudgeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class ProbeVerdict : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(ProbeVerdict, IsReadFromTheRun) {
  const JudgeCase& c = GetParam();
  const MediaProbe probe = judgeProbe(c.status, c.timedOut, c.out, c.err);
  // Compared as integers so that a mismatch prints as two numbers.
  EXPECT_EQ(static_cast<int>(probe.verdict), static_cast<int>(c.verdict));
  EXPECT_DOUBLE_EQ(probe.durationSeconds, c.duration);
}

const ExitStatus kOk{true, 0};
const ExitStatus kFailed{true, 1};
// The first value is false for a run that did not exit by itself; 9 is then the signal, not an
// exit code.
const ExitStatus kKilled{false, 9};

// One video or audio stream makes a file media, while subtitles alone do not. How the run ended
// comes before what it printed: the killed probe carries the same "Invalid data" text as a refused
// file, and the late one lists a video stream, yet both are unknown. A duration of N/A or none at
// all reads as 0, and a duration is kept even beside notMedia.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeVerdict,
    ::testing::Values(
        JudgeCase{"video and audio", kOk, false,
                  "stream|codec_name=h264|codec_type=video\nstream|codec_type=audio\nformat|"
                  "duration=16.4\n",
                  "", MediaVerdict::media, 16.4},
        JudgeCase{"audio alone", kOk, false,
                  "stream|codec_type=audio\nformat|format_name=mp3|duration=1.000000\n", "",
                  MediaVerdict::media, 1},
        JudgeCase{"no duration", kOk, false, "stream|codec_type=video\nformat|duration=N/A\n", "",
                  MediaVerdict::media, 0},
        JudgeCase{"a container of subtitles only", kOk, false,
                  "stream|codec_type=subtitle\nformat|duration=3\n", "", MediaVerdict::notMedia, 3},
        JudgeCase{"no stream at all", kOk, false, "format|duration=N/A\n", "",
                  MediaVerdict::notMedia, 0},
        JudgeCase{"bytes after a valid header", kFailed, false, "",
                  "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55] moov atom not found\n"
                  "file:/t/video.mp4: Invalid data found when processing input\n",
                  MediaVerdict::notMedia, 0},
        JudgeCase{"a playlist under a video's name", kFailed, false, "",
                  "[hls @ 0x56] Format not on whitelist 'mov,matroska'\nfile:/t/v.webm: Invalid "
                  "argument\n",
                  MediaVerdict::notMedia, 0},
        JudgeCase{"a probe that says nothing", kOk, false, "", "", MediaVerdict::unknown, 0},
        JudgeCase{"a probe that could not open the file", kFailed, false, "",
                  "file:/t/video.mp4: Permission denied\n", MediaVerdict::unknown, 0},
        JudgeCase{"a probe killed", kKilled, false, "", "Invalid data found when processing input",
                  MediaVerdict::unknown, 0},
        JudgeCase{"a probe out of time", kOk, true, "stream|codec_type=video\n", "",
                  MediaVerdict::unknown, 0}));

// With the real ffprobe: what the worker would place and what it refuses.
class RealProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kFfprobe, X_OK) != 0 || ::access(kFfmpeg, X_OK) != 0) {
      GTEST_SKIP() << "no " << kFfprobe << " or " << kFfmpeg;
    }
  }
  bool make(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.program = kFfmpeg;
    // With -y ffmpeg overwrites an existing output without stopping to ask. The caller's arguments
    // follow, with the output path last.
    options.args = {"-v", "error", "-y"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto run = runProcess(options, std::chrono::minutes(2));
    return run && run->status.success();
  }
  static constexpr const char* kFfprobe = "/usr/bin/ffprobe";
  static constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
  TempDir dir;
};

TEST_F(RealProbe, RealMediaPassesAndOtherBytesDoNot) {
  const std::string clip = dir / "video.mp4";
  const std::string sound = dir / "video.m4a";
  // The test source produces RGB frames, and libx264 would pick a 4:4:4 format for them, so
  // yuv420p has to be asked for or the pixel format check below fails.
  ASSERT_TRUE(make({"-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=5", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", clip}));
  ASSERT_TRUE(make({"-f", "lavfi", "-i", "sine=duration=1", sound}));
  // The header contains NUL bytes, so its length is given: 4 + 8 + 4 + 8 = 24. The literal is
  // split before "ftyp" because "f" is a hex digit and would be drawn into the \x18 escape.
  writeText(dir / "broken.mp4", std::string("\0\0\0\x18"
                                            "ftypisom\0\0\x02\0isomiso2",
                                            24) +
                                    std::string(4096, '\x5a'));
  writeText(dir / "page.mp4", "<html><body>Not found</body></html>\n");
  // The playlist points at the real clip, so a probe that followed it would find a video and pass
  // the file.
  writeText(dir / "list.webm", "#EXTM3U\n#EXTINF:2.0,\nfile://" + clip + "\n#EXT-X-ENDLIST\n");

  const MediaProbe video = probeMedia(kFfprobe, clip);
  EXPECT_EQ(static_cast<int>(video.verdict), static_cast<int>(MediaVerdict::media));
  EXPECT_NEAR(video.durationSeconds, 2, 0.5);
  // What decides whether a Mac plays it.
  EXPECT_EQ(video.container, "mov,mp4,m4a,3gp,3g2,mj2");
  // first gives null when no stream of that type exists, so this must stop the test before the
  // pointer is used.
  ASSERT_NE(video.first("video"), nullptr);
  EXPECT_EQ(video.first("video")->codec, "h264");
  EXPECT_EQ(video.first("video")->tag, "avc1");
  EXPECT_EQ(video.first("video")->height, 48);
  EXPECT_EQ(video.first("video")->pixelFormat, "yuv420p");
  EXPECT_EQ(video.first("audio"), nullptr);
  EXPECT_EQ(static_cast<int>(probeMedia(kFfprobe, sound).verdict),
            static_cast<int>(MediaVerdict::media));
  for (const char* name : {"broken.mp4", "page.mp4", "list.webm"}) {
    EXPECT_EQ(static_cast<int>(probeMedia(kFfprobe, dir / name).verdict),
              static_cast<int>(MediaVerdict::notMedia))
        << name;
  }
  // A file ffprobe cannot open is no verdict on its bytes.
  EXPECT_EQ(static_cast<int>(probeMedia(kFfprobe, dir / "missing.mp4").verdict),
            static_cast<int>(MediaVerdict::unknown));
}

TEST_F(RealProbe, AProbeThatCannotAnswerRefusesNothing) {
  const std::string stuck = dir / "ffprobe";
  // exec puts sleep in the place of the shell, so ending that one process leaves no child behind.
  // The 30 seconds far outlast the 300 ms limit, and the mode makes the script executable.
  writeText(stuck, "#!/bin/sh\nexec sleep 30\n", 0755);
  const MediaProbe probe = probeMedia(stuck, dir / "video.mp4", std::chrono::milliseconds(300));
  EXPECT_EQ(static_cast<int>(probe.verdict), static_cast<int>(MediaVerdict::unknown));
  // A program that does not exist counts like one that hangs: no verdict. The video path is not
  // created in this test, as neither run gets as far as reading it.
  EXPECT_EQ(static_cast<int>(probeMedia(dir / "none", dir / "video.mp4").verdict),
            static_cast<int>(MediaVerdict::unknown));
}

}  // namespace
}  // namespace vornelle
