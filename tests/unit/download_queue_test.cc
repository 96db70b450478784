// The line of downloads and the setting behind its limit. Locks made by
// flock belong to an open file, so places held by one test process contend
// exactly as places of separate workers do.
#include "download_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "test_files.h"
#include "user_settings.h"

namespace vornelle {
namespace {

std::string idOf(int n) { return std::string(31, 'a') + static_cast<char>('0' + n); }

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
  std::vector<std::string> tickets() const {
    std::vector<std::string> out;
    for (const auto& name : testing::listDir(queueFolder(state))) {
      if (name.rfind("wait-", 0) == 0) out.push_back(name);
    }
    return out;
  }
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
  auto waited = waitForSlot(state, idOf(3), [&] { return ++ticks < 3; });
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->has_value());
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(tickets().empty());
  EXPECT_TRUE(waitingDownloads(state).empty());
}

TEST_F(DownloadQueue, WaitingTakesTheSlotOnceTheLimitFromTheSettingsAllowsIt) {
  ASSERT_TRUE(setMaxDownloads(state, 1).ok());
  auto first = place(0);
  ASSERT_TRUE(take(first, 1));
  int ticks = 0;
  auto waited = waitForSlot(state, idOf(1), [&] {
    // Raised while it waits: the next look takes the second slot.
    if (++ticks == 2) {
      EXPECT_TRUE(setMaxDownloads(state, 2).ok());
    }
    return ticks < 10;
  });
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(waited->has_value());
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(runningDownloads(state), 2);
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
  EXPECT_EQ(testing::readText(settingsPath(state)), R"({"maxDownloads":16})");
  EXPECT_EQ(testing::modeOf(settingsPath(state)), 0600u);
  testing::writeText(settingsPath(state), "{oops", 0600);
  ASSERT_TRUE(setMaxDownloads(state, 1).ok());
  EXPECT_EQ(maxDownloads(state), 1);
  EXPECT_EQ(testing::listDir(state), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace vornelle
