// The line of downloads and the settings file (its limit, the picture
// quality). Locks made by flock belong to an open file, so places held by one
// test process contend exactly as places of separate workers do.
#include "download/download_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "state/user_settings.h"
#include "test_files.h"

namespace vornelle {
namespace {

std::string idOf(int n) { return std::string(31, 'a') + static_cast<char>('0' + n); }

// A wait that ticks and looks often, and one where only a bell or the one
// ahead leaving can wake it before a test has long failed by its time-out.
const QueueWaitTimes kQuick{std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
const QueueWaitTimes kOnlyWoken{std::chrono::hours(1), std::chrono::hours(1)};

class DownloadQueue : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  const std::string state = scratch.path();

  QueuePlace place(int n) {
    auto opened = QueuePlace::open(state, idOf(n));
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  }
  static bool take(QueuePlace& p, int limit) {
    auto taken = p.tryTakeSlot(limit);
    EXPECT_TRUE(taken.ok()) << (taken.ok() ? "" : taken.error().text());
    return taken.ok() && *taken;
  }
  std::vector<std::string> named(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& name : testing::listDir(queueFolder(state))) {
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }
  std::vector<std::string> tickets() const { return named("wait-"); }
  std::vector<std::string> bells() const { return named("bell-"); }

  // Download n waits in a thread of its own, as its worker would; only its
  // bell or the one ahead leaving wakes it. `ticks` counts its ticks.
  using WaitResult = Result<std::optional<QueuePlace>>;
  std::future<WaitResult> waitInThread(
      int n, std::atomic<int>* ticks, std::function<bool()> goOn = [] { return true; }) {
    return std::async(std::launch::async, [this, n, ticks, goOn] {
      return waitForSlot(
          state, idOf(n), [&] { return ++*ticks > 0 && goOn() && !givenUp; }, kOnlyWoken);
    });
  }
  bool inLine(int n) const {
    for (int tries = 0; tries < 6000; ++tries) {
      if (waitingDownloads(state).count(idOf(n))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The wait's outcome; one that never ends is a failure, woken to end.
  WaitResult outcome(std::future<WaitResult>& waiting, int n) {
    if (waiting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << idOf(n) << " still waits";
      givenUp = true;
      ringWaiting(state, idOf(n));
    }
    return waiting.get();
  }
  // The place the wait ended with: one holding its slot, or nothing.
  std::optional<QueuePlace> placeAfter(std::future<WaitResult>& waiting, int n) {
    auto got = outcome(waiting, n);
    EXPECT_TRUE(got.ok()) << got.error().text();
    if (!got.ok()) return std::nullopt;
    return std::move(*got);
  }
  // With a limit of 1, download 0 runs.
  std::optional<QueuePlace> aloneRunning() {
    EXPECT_TRUE(setMaxDownloads(state, 1).ok());
    std::optional<QueuePlace> running = place(0);
    EXPECT_TRUE(take(*running, 1));
    return running;
  }
  std::atomic<bool> givenUp{false};
};

TEST_F(DownloadQueue, AtMostTheLimitRunAndTheOthersGoInTheOrderTheyCame) {
  std::vector<std::optional<QueuePlace>> places;
  for (int n = 0; n < 6; ++n) places.emplace_back(place(n));
  for (int n = 0; n < 6; ++n) EXPECT_EQ(take(*places[n], 3), n < 3) << n;
  EXPECT_EQ(runningDownloads(state), 3);
  EXPECT_EQ(waitingDownloads(state), (std::set<std::string>{idOf(3), idOf(4), idOf(5)}));

  // A later download asks first when a slot frees: the first in line gets it.
  places[1].reset();
  EXPECT_FALSE(take(*places[5], 3));
  EXPECT_FALSE(take(*places[4], 3));
  EXPECT_TRUE(take(*places[3], 3));
  EXPECT_FALSE(take(*places[5], 3));
  // A newcomer lines up behind everyone who waits, even with a slot free.
  places[0].reset();
  auto late = place(7);
  EXPECT_FALSE(take(late, 3));
  EXPECT_FALSE(take(*places[5], 3));
  EXPECT_TRUE(take(*places[4], 3));
  places[2].reset();
  EXPECT_FALSE(take(late, 3));
  EXPECT_TRUE(take(*places[5], 3));
  places[3].reset();
  EXPECT_TRUE(take(late, 3));
  EXPECT_TRUE(tickets().empty());
  EXPECT_EQ(runningDownloads(state), 3);
}

TEST_F(DownloadQueue, TwoFreeSlotsServeTheFirstTwoInLine) {
  std::vector<std::optional<QueuePlace>> places;
  for (int n = 0; n < 4; ++n) places.emplace_back(place(n));
  for (int n = 0; n < 4; ++n) EXPECT_EQ(take(*places[n], 2), n < 2);
  places[0].reset();
  places[1].reset();
  EXPECT_TRUE(take(*places[3], 2));  // the second free slot is for the second in line
  EXPECT_TRUE(take(*places[2], 2));
}

TEST_F(DownloadQueue, ALimitLoweredWhileManyRunHoldsNewcomersBackUntilBelowIt) {
  std::vector<std::optional<QueuePlace>> places;
  for (int n = 0; n < 4; ++n) {
    places.emplace_back(place(n));
    EXPECT_TRUE(take(*places[n], 4));
  }
  auto next = place(5);
  places[0].reset();
  places[1].reset();
  EXPECT_FALSE(take(next, 2));  // slots 2 and 3 still run
  places[3].reset();
  EXPECT_TRUE(take(next, 2));
  EXPECT_EQ(runningDownloads(state), 2);
}

TEST_F(DownloadQueue, ATicketNobodyHoldsIsAWorkerThatDiedWaitingAndGoes) {
  std::optional<QueuePlace> first = place(0);
  ASSERT_TRUE(take(*first, 1));
  auto second = place(1);
  EXPECT_FALSE(take(second, 1));
  // A worker killed while waiting leaves its ticket, ahead of the second one.
  const std::string dead = queueFolder(state) + "/wait-0000000000000000000-" + idOf(9);
  testing::writeText(dead, "", 0600);
  EXPECT_EQ(waitingDownloads(state), std::set<std::string>{idOf(1)});
  first.reset();
  EXPECT_TRUE(take(second, 1));
  EXPECT_FALSE(testing::exists(dead));
}

TEST_F(DownloadQueue, WaitingTicksUntilTheTickGivesUpAndLeavesNoTicket) {
  auto first = place(0);
  ASSERT_TRUE(take(first, kDefaultMaxDownloads));
  auto second = place(1);
  ASSERT_TRUE(take(second, kDefaultMaxDownloads));
  auto third = place(2);
  ASSERT_TRUE(take(third, kDefaultMaxDownloads));
  int ticks = 0;
  auto waited = waitForSlot(
      state, idOf(3), [&] { return ++ticks < 3; }, kQuick);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->has_value());
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(tickets().empty());
  EXPECT_TRUE(waitingDownloads(state).empty());
}

// The queue folder removed under a waiting line (a user removing the state
// folder by hand): the first in line and one behind it both give up at
// their next tick, and nothing makes the folder anew.
TEST_F(DownloadQueue, AWaitingLineWhoseFolderIsRemovedGivesUp) {
  std::optional<QueuePlace> running = aloneRunning();
  std::atomic<int> firstTicks{0}, behindTicks{0};
  auto quickWait = [&](int n, std::atomic<int>* ticks) {
    return std::async(std::launch::async, [this, n, ticks] {
      return waitForSlot(
          state, idOf(n), [ticks] { return ++*ticks > 0; }, kQuick);
    });
  };
  auto first = quickWait(1, &firstTicks);
  ASSERT_TRUE(inLine(1));
  auto behind = quickWait(2, &behindTicks);
  ASSERT_TRUE(inLine(2));
  ASSERT_TRUE(removeTree(queueFolder(state)));
  for (auto* waiting : {&first, &behind}) {
    auto got = outcome(*waiting, waiting == &first ? 1 : 2);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_FALSE(got->has_value());
  }
  running.reset();
  EXPECT_FALSE(testing::exists(queueFolder(state)));
}

TEST_F(DownloadQueue, WaitingTakesTheSlotOnceTheLimitFromTheSettingsAllowsIt) {
  ASSERT_TRUE(setMaxDownloads(state, 1).ok());
  auto first = place(0);
  ASSERT_TRUE(take(first, 1));
  int ticks = 0;
  auto waited = waitForSlot(
      state, idOf(1),
      [&] {
        // Raised while it waits: the next look takes the second slot.
        if (++ticks == 2) {
          EXPECT_TRUE(setMaxDownloads(state, 2).ok());
        }
        return ticks < 10;
      },
      kQuick);
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(waited->has_value());
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(runningDownloads(state), 2);
}

// Waiting costs nothing while nothing changes: a download behind another
// sleeps until that one leaves the line, the first in line until a slot is
// given back (its bell rings) or it is cancelled; nothing else wakes them.
TEST_F(DownloadQueue, TheFirstInLineIsRungWhenASlotIsGivenBack) {
  std::optional<QueuePlace> running = aloneRunning();
  std::atomic<int> ticks{0};
  auto waiting = waitInThread(1, &ticks);
  ASSERT_TRUE(inLine(1));
  running.reset();
  const auto got = placeAfter(waiting, 1);
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(runningDownloads(state), 1);
  EXPECT_LE(ticks.load(), 2) << "in line, then rung";
  EXPECT_EQ(tickets(), std::vector<std::string>{});
  EXPECT_EQ(bells(), std::vector<std::string>{});
}

TEST_F(DownloadQueue, ADownloadSleepsUntilTheOneAheadOfItLeavesTheLine) {
  std::optional<QueuePlace> running = aloneRunning();
  std::optional<QueuePlace> ahead = place(1);
  ASSERT_FALSE(take(*ahead, 1));
  std::atomic<int> ticks{0};
  auto behind = waitInThread(2, &ticks);
  ASSERT_TRUE(inLine(2));
  // The slot given back is the first in line's; leaving the line with it
  // makes the one behind first, which takes the slot once it comes free.
  running.reset();
  EXPECT_TRUE(take(*ahead, 1));
  ahead.reset();
  EXPECT_TRUE(placeAfter(behind, 2).has_value());
  EXPECT_LE(ticks.load(), 2) << "in line, then rung";
  EXPECT_EQ(tickets(), std::vector<std::string>{});
}

TEST_F(DownloadQueue, ADownloadWhoseOneAheadDiedWaitingMovesUp) {
  ASSERT_TRUE(setMaxDownloads(state, 1).ok());
  testing::makeDirs(queueFolder(state));
  // A worker killed while waiting leaves its ticket; its lock goes with it.
  const std::string dead = queueFolder(state) + "/wait-0000000000000000001-" + idOf(9);
  testing::writeText(dead, "", 0600);
  UniqueFd holder(::open(dead.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  std::atomic<int> ticks{0};
  auto behind = waitInThread(2, &ticks);
  ASSERT_TRUE(inLine(2));
  holder.reset();
  EXPECT_TRUE(placeAfter(behind, 2).has_value());
  EXPECT_FALSE(testing::exists(dead));
}

TEST_F(DownloadQueue, ACancelRingsAWaitingDownloadAwake) {
  std::optional<QueuePlace> running = aloneRunning();
  std::atomic<int> ticks{0};
  std::atomic<bool> cancelled{false};
  auto waiting = waitInThread(1, &ticks, [&] { return !cancelled.load(); });
  ASSERT_TRUE(inLine(1));
  // Past its first tick, in line: only the ring can show it the cancel.
  for (int tries = 0; tries < 6000 && ticks.load() == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancelled = true;
  ringWaiting(state, idOf(1));
  auto got = outcome(waiting, 1);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(tickets(), std::vector<std::string>{});
  EXPECT_EQ(bells(), std::vector<std::string>{});
  EXPECT_EQ(runningDownloads(state), 1);
}

TEST(UserSettings, TheFileAndItsDamage) {
  struct Case {
    const char* text;  // nullptr: no file
    int limit;
    const char* damage;  // a piece of the failure's text, nullptr when read
  };
  const Case cases[] = {
      {nullptr, 3, nullptr},
      {R"({"maxDownloads":1})", 1, nullptr},
      {R"({"maxDownloads":16})", 16, nullptr},
      {R"({"MAXDOWNLOADS":7,"other":true})", 7, nullptr},
      {"{}", 3, nullptr},
      {R"({"maxDownloads":0})", 3, "\"maxDownloads\" is 0, not from 1 to 16."},
      {R"({"maxDownloads":17})", 3, "\"maxDownloads\" is 17, not from 1 to 16."},
      {R"({"maxDownloads":"4"})", 3, "\"maxDownloads\" is not a whole number."},
      {R"({"maxDownloads":2.5})", 3, "\"maxDownloads\" is not a whole number."},
      {"[4]", 3, "it is not a JSON object."},
      {"{\"maxDownloads\":4", 3, "it is not a JSON object."},
      {"", 3, "it is not a JSON object."},
  };
  for (const Case& c : cases) {
    testing::TempDir state;
    if (c.text) testing::writeText(settingsPath(state.path()), c.text, 0600);
    auto read = readSettings(state.path());
    EXPECT_EQ(maxDownloads(state.path()), c.limit) << (c.text ? c.text : "(none)");
    if (c.damage == nullptr) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
      EXPECT_EQ(read->maxDownloads, c.limit);
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error().text(),
                "The settings file " + settingsPath(state.path()) + " is damaged: " + c.damage);
    }
  }
}

TEST(UserSettings, SetWritesTheBoundsOnlyAndReplacesADamagedFile) {
  testing::TempDir home;
  const std::string state = home / "state";
  for (int wrong : {0, -1, 17, 1000}) {
    auto set = setMaxDownloads(state, wrong);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().text(), "The number of downloads at once must be from 1 to 16.");
    EXPECT_FALSE(testing::exists(state)) << wrong;
  }
  ASSERT_TRUE(setMaxDownloads(state, 16).ok());
  EXPECT_EQ(testing::modeOf(state), 0700u);
  EXPECT_EQ(testing::readText(settingsPath(state)),
            R"({"maxDownloads":16,"quality":"compatible"})");
  EXPECT_EQ(testing::modeOf(settingsPath(state)), 0600u);
  testing::writeText(settingsPath(state), "{oops", 0600);
  ASSERT_TRUE(setMaxDownloads(state, 1).ok());
  EXPECT_EQ(maxDownloads(state), 1);
  EXPECT_EQ(testing::listDir(state), std::vector<std::string>{"settings.json"});
}

TEST(UserSettings, QualityNames) {
  EXPECT_EQ(qualityName(PictureQuality::compatible), "compatible");
  EXPECT_EQ(qualityName(PictureQuality::best), "best");
  EXPECT_EQ(qualityName(static_cast<PictureQuality>(7)), "");
  EXPECT_EQ(parsePictureQuality("compatible"), PictureQuality::compatible);
  EXPECT_EQ(parsePictureQuality("best"), PictureQuality::best);
  for (const char* wrong : {"", "Best", "BEST", " best", "best ", "compat", "compatible\n"}) {
    EXPECT_EQ(parsePictureQuality(wrong), std::nullopt) << '"' << wrong << '"';
  }
}

TEST(UserSettings, TheQualityAndItsDamage) {
  struct Case {
    std::string text;  // empty: no file
    PictureQuality quality;
    int limit;
    const char* damage;  // the failure's reason, nullptr when read
  };
  const std::string longValue(33, 'b');
  const Case cases[] = {
      {"", PictureQuality::compatible, 3, nullptr},
      {"{}", PictureQuality::compatible, 3, nullptr},
      {R"({"quality":"compatible"})", PictureQuality::compatible, 3, nullptr},
      {R"({"quality":"best"})", PictureQuality::best, 3, nullptr},
      {R"({"maxDownloads":5,"quality":"best"})", PictureQuality::best, 5, nullptr},
      {R"({"quality":"best","maxDownloads":16})", PictureQuality::best, 16, nullptr},
      {R"({"QUALITY":"best"})", PictureQuality::best, 3, nullptr},
      {R"({"quality":null,"maxDownloads":2})", PictureQuality::compatible, 2, nullptr},
      {R"({"quality":"compatible","quality":"best"})", PictureQuality::best, 3, nullptr},
      {R"({"quality":"ultra","maxDownloads":5})", PictureQuality::compatible, 3,
       R"("quality" is "ultra", not "compatible" or "best".)"},
      {R"({"quality":"Best"})", PictureQuality::compatible, 3,
       R"("quality" is "Best", not "compatible" or "best".)"},
      {R"({"quality":""})", PictureQuality::compatible, 3,
       R"("quality" is "", not "compatible" or "best".)"},
      {R"({"quality":"a\"b"})", PictureQuality::compatible, 3,
       R"("quality" is "a\"b", not "compatible" or "best".)"},
      {R"({"quality":")" + longValue + R"("})", PictureQuality::compatible, 3,
       R"("quality" is not "compatible" or "best".)"},
      {R"({"quality":1})", PictureQuality::compatible, 3, R"("quality" is not a string.)"},
      {R"({"quality":true,"maxDownloads":5})", PictureQuality::compatible, 3,
       R"("quality" is not a string.)"},
      {R"({"quality":["best"]})", PictureQuality::compatible, 3, R"("quality" is not a string.)"},
      {R"({"quality":{"best":true}})", PictureQuality::compatible, 3,
       R"("quality" is not a string.)"},
      // The other key damaged: the whole file counts as the defaults.
      {R"({"quality":"best","maxDownloads":0})", PictureQuality::compatible, 3,
       R"("maxDownloads" is 0, not from 1 to 16.)"},
  };
  for (const Case& c : cases) {
    testing::TempDir state;
    if (!c.text.empty()) testing::writeText(settingsPath(state.path()), c.text, 0600);
    const std::string label = c.text.empty() ? "(none)" : c.text;
    EXPECT_EQ(pictureQuality(state.path()), c.quality) << label;
    EXPECT_EQ(maxDownloads(state.path()), c.limit) << label;
    auto read = readSettings(state.path());
    if (c.damage == nullptr) {
      ASSERT_TRUE(read.ok()) << label << ": " << read.error().text();
      EXPECT_EQ(read->quality, c.quality) << label;
      EXPECT_EQ(read->maxDownloads, c.limit) << label;
    } else {
      ASSERT_FALSE(read.ok()) << label;
      EXPECT_EQ(read.error().text(),
                "The settings file " + settingsPath(state.path()) + " is damaged: " + c.damage);
    }
  }
}

TEST(UserSettings, EachSetterKeepsTheOtherSetting) {
  struct Case {
    const char* before;  // nullptr: no file
    std::function<Status(const std::string&)> set;
    const char* after;  // the file afterwards; nullptr: the setter fails, the file unchanged
  };
  auto quality = [](PictureQuality q) {
    return [q](const std::string& state) { return setPictureQuality(state, q); };
  };
  auto limit = [](int count) {
    return [count](const std::string& state) { return setMaxDownloads(state, count); };
  };
  const Case cases[] = {
      {nullptr, quality(PictureQuality::best), R"({"maxDownloads":3,"quality":"best"})"},
      {nullptr, quality(PictureQuality::compatible),
       R"({"maxDownloads":3,"quality":"compatible"})"},
      {nullptr, limit(5), R"({"maxDownloads":5,"quality":"compatible"})"},
      {R"({"maxDownloads":7})", quality(PictureQuality::best),
       R"({"maxDownloads":7,"quality":"best"})"},
      {R"({"maxDownloads":7,"quality":"best"})", quality(PictureQuality::compatible),
       R"({"maxDownloads":7,"quality":"compatible"})"},
      {R"({"quality":"best"})", limit(5), R"({"maxDownloads":5,"quality":"best"})"},
      {R"({"maxDownloads":7,"quality":"best"})", limit(1),
       R"({"maxDownloads":1,"quality":"best"})"},
      {R"({"MaxDownloads":9,"Quality":"best","other":1})", limit(2),
       R"({"maxDownloads":2,"quality":"best"})"},
      // A damaged file is replaced whole: the other setting at its default.
      {R"({"maxDownloads":40,"quality":"best"})", quality(PictureQuality::best),
       R"({"maxDownloads":3,"quality":"best"})"},
      {R"({"maxDownloads":7,"quality":"ultra"})", limit(7),
       R"({"maxDownloads":7,"quality":"compatible"})"},
      {"{oops", quality(PictureQuality::best), R"({"maxDownloads":3,"quality":"best"})"},
      // Refused values change nothing.
      {R"({"maxDownloads":7,"quality":"best"})", limit(0), nullptr},
      {R"({"maxDownloads":7,"quality":"best"})", limit(17), nullptr},
      {R"({"maxDownloads":7,"quality":"best"})", quality(static_cast<PictureQuality>(7)), nullptr},
  };
  for (const Case& c : cases) {
    testing::TempDir home;
    const std::string state = home / "state";
    if (c.before) {
      testing::makeDirs(state);
      testing::writeText(settingsPath(state), c.before, 0600);
    }
    const std::string label = c.before ? c.before : "(none)";
    Status set = c.set(state);
    if (c.after == nullptr) {
      EXPECT_FALSE(set.ok()) << label;
      EXPECT_EQ(testing::readText(settingsPath(state)), c.before) << label;
      continue;
    }
    ASSERT_TRUE(set.ok()) << label << ": " << set.error().text();
    EXPECT_EQ(testing::readText(settingsPath(state)), c.after) << label;
    EXPECT_EQ(testing::modeOf(settingsPath(state)), 0600u) << label;
    EXPECT_EQ(testing::listDir(state), std::vector<std::string>{"settings.json"}) << label;
  }

  testing::TempDir home;
  const std::string state = home / "state";
  ASSERT_FALSE(setPictureQuality(state, static_cast<PictureQuality>(7)).ok());
  EXPECT_FALSE(testing::exists(state)) << "a refused value makes no state folder";
  ASSERT_TRUE(setPictureQuality(state, PictureQuality::best).ok());
  EXPECT_EQ(testing::modeOf(state), 0700u);
  EXPECT_EQ(pictureQuality(state), PictureQuality::best);
  ASSERT_TRUE(setMaxDownloads(state, 9).ok());
  EXPECT_EQ(pictureQuality(state), PictureQuality::best);
  EXPECT_EQ(maxDownloads(state), 9);
  ASSERT_TRUE(setPictureQuality(state, PictureQuality::compatible).ok());
  EXPECT_EQ(pictureQuality(state), PictureQuality::compatible);
  EXPECT_EQ(maxDownloads(state), 9);
}

}  // namespace
}  // namespace vornelle
