// The download's figure from yt-dlp's progress records and ffmpeg's
// re-encode position: numbers as yt-dlp prints them, streams one after
// another, estimates that grow, post-processing, and never going back.
#include "download/download_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "state/download_status.h"
#include "test_files.h"

namespace vornelle {
namespace {

// Checks how yt-dlp's progress lines and ffmpeg's progress file become one percentage for a
// download. The parsing helpers are tested first, then DownloadProgress, which takes lines through
// apply() and positions through encodedUntil() or readEncodeFile(), and is read through fill() or
// progress(). A model remembers what it was given, so each step's result depends on the steps
// before it. The streams fill the share up to 80, and a re-encode moves the figure from there to
// the running ceiling.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The marker must open the line, in capitals and with its space. What follows is not looked at
// here, so the marker and space alone already count.
TEST(ProgressRecord, RecognisesOnlyTheMarkerWithItsSpace) {
  struct Case {
    std::string_view line;
    bool progress;
  } cases[] = {
      {"VN_PROGRESS dl 1 2 3\n", true},
      {"VN_PROGRESS ", true},
      {"VN_PROGRESS\n", false},
      {"VN_PROGRESS", false},
      {"vn_progress dl 1 2 3\n", false},
      {" VN_PROGRESS dl 1 2 3\n", false},
      {"[download] Destination: video.mp4\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isProgressLine(c.line), c.progress) << c.line;
}

// Digits must come before the point: "12." gives 12 but ".5" gives 0. The entire text has to be
// well formed, so twenty nines stop at the 64-bit limit, yet the same digits with an "x" after
// them give 0. Malformed text and "NA" both read as 0.
TEST(ProgressRecord, ReadsNumbersAsYtDlpPrintsThem) {
  struct Case {
    std::string_view text;
    int64_t value;
  } cases[] = {
      {"524091", 524091},
      {"9365526.5", 9365526},
      {"4075.0", 4075},
      {"14756605.875", 14756605},
      {"12.", 12},
      {"+10", 10},
      {"-10", -10},
      {"NA", 0},
      {"", 0},
      {".5", 0},
      {"1e5", 0},
      {"12.5x", 0},
      {"1.2.3", 0},
      {"-", 0},
      {"99999999999999999999x", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"99999999999999999999", kMax},
      {"-99999999999999999999.5", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(progressNumber(c.text), c.value) << c.text;
}

// The byte counts add up the streams begun so far, while the progress weighs the streams. With two
// equal streams, the first done and the second at 100 of 400, the counts are 1100 of 1400 and the
// figure is 80 * (0.5 + 0.5 * 0.25) = 50.
struct Figures {
  int64_t downloaded, total;
  double progress;
};

// Each case feeds its lines in order and checks the figures after each.
TEST(ProgressModel, OneFigureForTheWholeDownload) {
  // A "dl" line holds the bytes so far, the total, an estimate used when the total is NA, the
  // duration in seconds and the stream's id. A new id starts the next stream and counts the one
  // before as complete.
  struct Step {
    std::string line;
    Figures after;
  };
  // Bit rates 300 and 100 give weights 0.75 and 0.25, so half of the first stream is 80 * 0.75 *
  // 0.5 = 30. When an estimate grows, 600 of 2000 would be 24, but the figure holds at 40 until
  // 1800 of 2000 brings 72.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a plain file with its size",
       {{"VN_PROGRESS formats mp4 NA\n", {0, 0, 0}},
        {"VN_PROGRESS dl 500 1000 NA NA mp4\n", {500, 1000, 40}},
        {"VN_PROGRESS dl 1000 1000 NA NA mp4\n", {1000, 1000, 80}}}},
      {"a fragmented stream: no total, an estimate with a fraction",
       {{"VN_PROGRESS dl 524091 NA 9365526.5 20.0 0\n",
         {524091, 9365526, 80.0 * 524091 / 9365526}}}},
      {"an estimate that grows holds the figure, the counts follow it",
       {{"VN_PROGRESS dl 500 NA 1000 NA 0\n", {500, 1000, 40}},
        {"VN_PROGRESS dl 600 NA 2000.5 NA 0\n", {600, 2000, 40}},
        {"VN_PROGRESS dl 1800 NA 2000 NA 0\n", {1800, 2000, 72}}}},
      {"video then audio share the download equally without bit rates",
       {{"VN_PROGRESS formats 0+1 []\n", {0, 0, 0}},
        {"VN_PROGRESS dl 1000 1000 NA NA 0\n", {1000, 1000, 40}},
        {"VN_PROGRESS dl 100 400 NA NA 1\n", {1100, 1400, 50}},
        {"VN_PROGRESS dl 400 400 NA NA 1\n", {1400, 1400, 80}}}},
      {"bit rates weigh the streams",
       {{"VN_PROGRESS formats 137+140 [300.0, 100.0]\n", {0, 0, 0}},
        {"VN_PROGRESS dl 500 1000 NA NA 137\n", {500, 1000, 80 * 0.75 * 0.5}},
        {"VN_PROGRESS dl 0 10 NA NA 140\n", {1000, 1010, 80 * 0.75}}}},
      {"bit rates missing for one stream are not used",
       {{"VN_PROGRESS formats 0+1 [300.0]\n", {0, 0, 0}},
        {"VN_PROGRESS dl 1 1 NA NA 0\n", {1, 1, 40}}}},
      {"a stream whose last lines were lost counts whole once the next begins",
       {{"VN_PROGRESS formats v+a NA\n", {0, 0, 0}},
        {"VN_PROGRESS dl 500 1000 NA NA v\n", {500, 1000, 20}},
        {"VN_PROGRESS dl 10 100 NA NA a\n", {1010, 1100, 44}}}},
      {"a stream change yt-dlp did not announce never takes the figure back",
       {{"VN_PROGRESS dl 100 100 NA NA 0\n", {100, 100, 80}},
        {"VN_PROGRESS dl 10 100 NA NA 1\n", {110, 200, 80}}}},
      {"post-processing completes the download's share",
       {{"VN_PROGRESS dl 10 100 NA NA 0\n", {10, 100, 8}},
        {"VN_PROGRESS post started Merger .\n", {100, 100, 80}}}},
      {"post-processing records glued on one line, as yt-dlp 2023.03.04 prints them",
       {{"VN_PROGRESS dl 10 100 NA NA 0\n", {10, 100, 8}},
        {"VN_PROGRESS post started Merger .VN_PROGRESS post finished Merger .[Merger] x\n",
         {100, 100, 80}}}},
      {"a byte count above the total stops at the stream's end",
       {{"VN_PROGRESS dl 3000 1000 NA NA 0\n", {3000, 3000, 80}}}},
      {"negative and out-of-range counts",
       {{"VN_PROGRESS dl -5 10 NA NA 0\n", {0, 10, 0}},
        {"VN_PROGRESS dl 99999999999999999999 NA -99999999999999999999 NA 0\n", {kMax, kMax, 0}}}},
      {"records without their fields, and other lines, change nothing",
       {{"VN_PROGRESS dl 50 100 NA NA 0\n", {50, 100, 40}},
        {"VN_PROGRESS dl 1 2\n", {50, 100, 40}},
        {"VN_PROGRESS\n", {50, 100, 40}},
        {"VN_PROGRESS what 1 2 3\n", {50, 100, 40}},
        {"[download] 100%\n", {50, 100, 40}},
        {"VN_PROGRESS 1 2 3\n", {50, 100, 40}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One model serves all steps of a case, as the figure must not fall from one line to the next;
    // a new case starts from nothing.
    DownloadProgress progress;
    for (const auto& step : c.steps) {
      progress.apply(step.line);
      // A new status for each step means that the figures compared cannot be left over from the
      // step before.
      DownloadStatus running = runningStatus();
      progress.fill(&running);
      EXPECT_EQ(running.DownloadedBytes, step.after.downloaded) << step.line;
      EXPECT_EQ(running.TotalBytes, step.after.total) << step.line;
      EXPECT_NEAR(running.Progress, step.after.progress, 1e-9) << step.line;
    }
  }
}

TEST(ProgressModel, TheReencodeAdvancesWithItsPositionAndStaysBelow100) {
  DownloadProgress progress;
  progress.apply("VN_PROGRESS dl 100 100 NA 20.5 webm\n");
  // Positions are in microseconds: 10.25 s is half of the 20.5 s in the record above, so the
  // figure stands halfway between the download's share and the ceiling.
  progress.encodedUntil(10250000);
  EXPECT_NEAR(progress.progress(), kDownloadShare + (kRunningCeiling - kDownloadShare) / 2, 1e-9);
  progress.encodedUntil(5000000);
  EXPECT_NEAR(progress.progress(), kDownloadShare + (kRunningCeiling - kDownloadShare) / 2, 1e-9)
      << "an earlier position never takes the figure back";
  // 30 s lies beyond the duration, so the figure stops at the ceiling.
  progress.encodedUntil(30000000);
  EXPECT_EQ(progress.progress(), kRunningCeiling);

  DownloadProgress unknownDuration;
  // The download alone stands at 40 here. A re-encode position lifts it to the full download share
  // even when no duration can measure the rest.
  unknownDuration.apply("VN_PROGRESS dl 50 100 NA NA webm\n");
  unknownDuration.encodedUntil(10000000);
  EXPECT_EQ(unknownDuration.progress(), kDownloadShare) << "without a duration it holds";
}

// The conversion's figure: a fresh model given ffprobe's duration goes from
// 80 with ffmpeg's position; nonsense durations are ignored, and the first
// one stays.
TEST(ProgressModel, ADurationFromElsewhereMeasuresTheConversion) {
  testing::TempDir dir;
  const std::string file = dir / kEncodeProgressFile;
  testing::writeText(file, "out_time_us=4000000\nprogress=continue\n");
  DownloadProgress progress;
  // The position, 4 s, arrives before any duration and must be remembered, since setDuration()
  // below has to measure it without another read.
  progress.readEncodeFile(file);
  EXPECT_EQ(progress.progress(), kDownloadShare) << "without a duration it holds";
  // The first accepted duration stays, so if one of these were taken, the 16 below would come too
  // late.
  for (double nonsense : {0.0, -3.0, 1e12}) progress.setDuration(nonsense);
  EXPECT_EQ(progress.progress(), kDownloadShare);
  progress.setDuration(16);
  EXPECT_NEAR(progress.progress(), kDownloadShare + (kRunningCeiling - kDownloadShare) * 0.25,
              1e-9);
  // Taking 8 would move the figure from a quarter to half of the re-encode's share, so a
  // replacement would show.
  progress.setDuration(8);
  EXPECT_NEAR(progress.progress(), kDownloadShare + (kRunningCeiling - kDownloadShare) * 0.25, 1e-9)
      << "the first duration stays";

  DownloadProgress known;
  // The record brings a duration of 8 s, so the file's 4 s are half of the re-encode.
  known.apply("VN_PROGRESS dl 100 100 NA 8 0\n");
  known.readEncodeFile(file);
  known.setDuration(16);
  EXPECT_NEAR(known.progress(), kDownloadShare + (kRunningCeiling - kDownloadShare) * 0.5, 1e-9)
      << "yt-dlp's own duration is never replaced";
}

TEST(ProgressModel, ReadsTheLatestPositionFromFfmpegsProgressFile) {
  testing::TempDir dir;
  const std::string file = dir / kEncodeProgressFile;
  // A block whose position is still N/A: it shows that a re-encode runs, which completes the
  // download's share, but gives nothing to measure.
  const std::string block =
      "frame=1\nbitrate=N/A\ntotal_size=1\nout_time_us=N/A\nprogress=continue\n";
  // With the 4 s duration used below, 3000000 gives 0.75; the closing "out_time_us=9" has no line
  // end and may be half written, so it is passed over. In the long file, 10000 line ends separate
  // the first position from the tail; if it counted, its 9.999999 s would put the figure at the
  // ceiling instead of at 2 of 4 s.
  struct Case {
    const char* name;
    std::string content;
    double progress;
  } cases[] = {
      {"no position yet", block, kDownloadShare},
      {"the last whole position counts",
       block + "out_time_us=1000000\nprogress=continue\nout_time_us=3000000\nout_time_us=9",
       kDownloadShare + (kRunningCeiling - kDownloadShare) * 0.75},
      {"only the file's tail is read, however long",
       "out_time_us=9999999\n" + std::string(10000, '\n') + "out_time_us=2000000\n",
       kDownloadShare + (kRunningCeiling - kDownloadShare) * 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(file, c.content);
    DownloadProgress progress;
    // 10 of 100 bytes alone would give 8, so each higher result comes from the file.
    progress.apply("VN_PROGRESS dl 10 100 NA 4 webm\n");
    progress.readEncodeFile(file);
    EXPECT_NEAR(progress.progress(), c.progress, 1e-9);
  }

  DownloadProgress progress;
  progress.apply("VN_PROGRESS dl 10 100 NA 4 webm\n");
  // A path that gives no progress file must leave the figure at the download's own 8, not lift it
  // to the full share as a readable block without a position does.
  progress.readEncodeFile(dir / "missing");
  progress.readEncodeFile(dir.path());
  EXPECT_EQ(progress.progress(), 8) << "no file, or a folder, means no re-encode";
}

}  // namespace
}  // namespace vornelle
