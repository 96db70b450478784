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
    StallWatch watch(folder.path(), kLimit, seconds(0));
    for (const Look& l : c.looks) {
      if (l.write) {
        const std::string entry = l.write;
        const size_t equals = entry.find('=');
        testing::writeText(folder / entry.substr(0, equals),
                           std::string(std::stoul(entry.substr(equals + 1)), 'v'));
      }
      EXPECT_EQ(watch.stalled(l.downloaded, l.encoded, seconds(l.at)), l.stalled)
          << c.name << ", at " << l.at << " s";
    }
  }
}

// A folder that cannot be read moves nothing: the download still stalls.
TEST(StallWatch, AFolderThatCannotBeReadMovesNothing) {
  testing::TempDir scratch;
  StallWatch watch(scratch / "gone", kLimit, seconds(0));
  EXPECT_FALSE(watch.stalled(0, -1, seconds(1)));
  EXPECT_TRUE(watch.stalled(0, -1, seconds(600)));
}

}  // namespace
}  // namespace vornelle
