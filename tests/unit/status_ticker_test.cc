// The heartbeat of a live download: what one tick writes and sees, and when
// the next one is due.
#include "state/status_ticker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "state/download_status.h"
#include "test_files.h"

namespace vornelle {
namespace {

// Both files live in a temporary folder, and the tests call tick by hand instead of running a
// download. The cancel marker is a plain file whose presence is the signal. The timing test uses
// the real clock and sleeps.
struct TickerFixture {
  testing::TempDir dir;
  std::string status = dir / "id.status";
  std::string cancel = dir / "id.cancel";
};

TEST(StatusTicker, RewritesTheRecordAndStopsOnlyForTheCancelMarker) {
  TickerFixture f;
  StatusTicker ticker(f.status, f.cancel);
  DownloadStatus running = runningStatus();
  running.Progress = 12.5;
  EXPECT_FALSE(ticker.tick(running));
  EXPECT_EQ(testing::readText(f.status), encodeJson(statusJson(running)));
  EXPECT_FALSE(ticker.tickSawCancel());
  EXPECT_FALSE(ticker.cancelAsked());

  testing::writeText(f.cancel, "");
  // cancelAsked looks at the disk now, while tickSawCancel keeps the answer of the last tick, so
  // the two differ until the next tick.
  EXPECT_TRUE(ticker.cancelAsked()) << "a marker made since the last tick counts";
  EXPECT_FALSE(ticker.tickSawCancel());
  running.Progress = 13;
  EXPECT_TRUE(ticker.tick(running));
  EXPECT_EQ(testing::readText(f.status), encodeJson(statusJson(running)))
      << "the record is rewritten also when the work stops";
  EXPECT_TRUE(ticker.tickSawCancel());
}

TEST(StatusTicker, DropsTicksMissedWhileBusy) {
  TickerFixture f;
  const auto made = StatusTicker::Clock::now();
  StatusTicker ticker(f.status, f.cancel);
  EXPECT_GE(ticker.next() - made, kStatusTick);
  EXPECT_FALSE(ticker.due(made));
  EXPECT_TRUE(ticker.due(ticker.next()));
  // After three periods the old due time is about two periods past; adding one period to it would
  // still leave it behind the clock.
  std::this_thread::sleep_for(3 * kStatusTick);
  const auto before = StatusTicker::Clock::now();
  (void)ticker.tick(runningStatus());
  const auto after = StatusTicker::Clock::now();
  EXPECT_GT(ticker.next(), before) << "no burst of ticks to make up";
  EXPECT_LE(ticker.next() - after, kStatusTick);
}

}  // namespace
}  // namespace vornelle
