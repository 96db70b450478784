// When a running download counts as stalled: each case is a run of looks at
// given moments with the figures yt-dlp reported and what the folder holds.
#include "download/stall_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"
#include "test_files.h"

namespace vornelle {
namespace {

using std::chrono::seconds;

constexpr seconds kLimit{600};

struct Look {
  int at;  // seconds since yt-dlp started
  int64_t downloaded = 0;
  int64_t encoded = -1;
  const char* write = nullptr;  // "<name>=<size>": a file in the folder before the look
  bool stalled = false;
};

TEST(StallWatch, ADownloadStallsOnlyWhenNothingMovesForTheLimit) {
  const struct {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"nothing ever comes", {{1}, {599}, {600, 0, -1, nullptr, true}}},
      {"bytes came at 300 s", {{1}, {300, 1024}, {899, 1024}, {900, 1024, -1, nullptr, true}}},
      {"the re-encode goes on",
       {{1, 500},
        {400, 500, 0},
        {800, 500, 2000000},
        {1300, 500, 4000000},
        {1900, 500, 4000000, nullptr, true}}},
      {"a merge grows its file",
       {{1, 500},
        {2, 500, -1, "video.temp.mp4=10"},
        {500, 500, -1, "video.temp.mp4=20"},
        {1000, 500, -1, "video.temp.mp4=30"},
        {1599, 500},
        {1600, 500, -1, nullptr, true}}},
      {"an empty file is no news, one with bytes is",
       {{1}, {2, 0, -1, "a=0"}, {550, 0, -1, "b=1"}, {1149}, {1150, 0, -1, nullptr, true}}},
      {"bytes going back are news too",
       {{1, 100}, {500, 50}, {1099, 50}, {1100, 50, -1, nullptr, true}}},
  };
  for (const auto& c : cases) {
    testing::TempDir folder;
    std::chrono::nanoseconds now{0};
    StallWatch watch(folder.path(), kLimit, [&] { return now; });
    for (const Look& l : c.looks) {
      if (l.write) {
        const std::string entry = l.write;
        const size_t equals = entry.find('=');
        testing::writeText(folder / entry.substr(0, equals),
                           std::string(std::stoul(entry.substr(equals + 1)), 'v'));
      }
      now = seconds(l.at);
      EXPECT_EQ(watch.stalled({l.downloaded, l.encoded}), l.stalled)
          << c.name << ", at " << l.at << " s";
    }
  }
}

// A folder that cannot be read moves nothing: the download still stalls.
TEST(StallWatch, AFolderThatCannotBeReadMovesNothing) {
  testing::TempDir scratch;
  std::chrono::nanoseconds now{0};
  StallWatch watch(scratch / "gone", kLimit, [&] { return now; });
  now = seconds(1);
  EXPECT_FALSE(watch.stalled({}));
  now = seconds(600);
  EXPECT_TRUE(watch.stalled({}));
}

// ffmpeg's reads and writes are movement (its last pass over an MP4
// rewrites the file in place, and nothing else shows); where the system
// counts nothing, the time ffmpeg runs has its own bound instead.
struct IoLook {
  int at;      // seconds since yt-dlp started
  int helper;  // -1: no ffmpeg runs; -2: one runs, uncounted; else its count
  bool stalled = false;
};

TEST(StallWatch, FfmpegReadingOrWritingIsMovement) {
  const int bound = static_cast<int>(std::chrono::seconds(kPostProcessingBound).count());
  const struct {
    const char* name;
    std::vector<IoLook> looks;
  } cases[] = {
      {"ffmpeg writes through its last pass",
       {{1, 10}, {500, 20}, {1000, 30}, {1599, 30}, {1600, 30, true}}},
      {"ffmpeg alive but idle stalls", {{1, 10}, {300, 10}, {600, 10, true}}},
      {"no ffmpeg runs", {{1, -1}, {600, -1, true}}},
      {"uncounted: ffmpeg's own bound instead of the limit",
       {{1, -1}, {100, -2}, {700, -2}, {bound + 99, -2}, {bound + 100, -2, true}}},
      {"uncounted, once ffmpeg ended the limit again", {{1, -2}, {700, -2}, {800, -1, true}}},
      {"a second ffmpeg's count is news too",
       {{1, 10}, {500, 10}, {1000, 5}, {1599, 5}, {1600, 5, true}}},
  };
  for (const auto& c : cases) {
    testing::TempDir folder;
    std::chrono::nanoseconds now{0};
    HelperIo io;
    StallWatch watch(
        folder.path(), kLimit, [&] { return now; }, [&] { return io; });
    for (const IoLook& l : c.looks) {
      io = HelperIo{l.helper != -1, std::nullopt};
      if (l.helper >= 0) io.bytes = static_cast<uint64_t>(l.helper);
      now = seconds(l.at);
      EXPECT_EQ(watch.stalled({}), l.stalled) << c.name << ", at " << l.at << " s";
    }
  }
}

// Time the worker itself is blocked, in its look at the folder or in its
// other calls, is not the site's silence.
TEST(StallWatch, TimeTheWorkerIsBlockedIsNotSilence) {
  testing::TempDir folder;
  std::chrono::nanoseconds now{0};
  bool blocks = true;
  // The look's own call takes 500 s (as an opendir held by a privacy prompt).
  StallWatch watch(
      folder.path(), kLimit, [&] { return now; },
      [&] {
        if (blocks) now += seconds(500);
        return HelperIo{};
      });
  now = seconds(1);
  EXPECT_FALSE(watch.stalled({}));  // ends at 501
  now = seconds(1000);
  watch.heldUp(seconds(400));       // a status write held as long
  EXPECT_FALSE(watch.stalled({}));  // 1500: 100 s of silence counted
  blocks = false;
  now = seconds(1600);
  EXPECT_FALSE(watch.stalled({}));
  now = seconds(2000);
  EXPECT_TRUE(watch.stalled({}));
}

}  // namespace
}  // namespace vornelle
