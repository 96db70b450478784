// The doorbell between processes and the sleep beside it. A FIFO's ends
// behave alike within one process and across two, so one process tests both.
#include "download/doorbell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "test_files.h"

namespace vornelle {
namespace {

using Clock = std::chrono::steady_clock;

class DoorbellTest : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  const std::string path = scratch / "bell-x";

  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // as every role of ours does

  // Whether the descriptor is readable now, without waiting.
  static bool readable(int fd) {
    auto woke = sleepUntil({fd}, Clock::now(), nullptr);
    EXPECT_TRUE(woke.ok());
    return woke.ok() && woke->cause == WakeUp::Cause::ready;
  }
};

TEST_F(DoorbellTest, ARingWakesTheSleeperOnceAndIsNeverLost) {
  auto bell = Doorbell::hang(path);
  ASSERT_TRUE(bell.ok()) << bell.error().text();
  EXPECT_EQ(testing::modeOf(path), 0600u);
  EXPECT_FALSE(readable(bell->fd()));
  // Rung twice before the sleeper looks: one wake, then quiet again.
  EXPECT_TRUE(ringDoorbell(path));
  EXPECT_TRUE(ringDoorbell(path));
  auto woke = sleepUntil({bell->fd()}, Clock::now() + std::chrono::hours(1), nullptr);
  ASSERT_TRUE(woke.ok());
  EXPECT_EQ(woke->cause, WakeUp::Cause::ready);
  bell->drain();
  EXPECT_FALSE(readable(bell->fd()));
  EXPECT_TRUE(ringDoorbell(path));
  EXPECT_TRUE(readable(bell->fd()));
}

TEST_F(DoorbellTest, ABellNobodySleepsOnRefusesTheRingAtOnce) {
  EXPECT_FALSE(ringDoorbell(path)) << "no bell";
  {
    auto bell = Doorbell::hang(path);
    ASSERT_TRUE(bell.ok());
  }
  EXPECT_FALSE(testing::exists(path)) << "the sleeper takes its bell along";
  // A sleeper killed leaves its FIFO with nobody reading it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ringDoorbell(path));
  auto again = Doorbell::hang(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(ringDoorbell(path));
  EXPECT_TRUE(readable(again->fd()));
}

TEST_F(DoorbellTest, AFileThatIsNoFifoIsNeverWrittenTo) {
  testing::writeText(path, "keep", 0600);
  EXPECT_FALSE(ringDoorbell(path));
  EXPECT_EQ(testing::readText(path), "keep");
}

TEST_F(DoorbellTest, TheSleepEndsByTimeDescriptorOrTheSignalsItLetsThrough) {
  auto bell = Doorbell::hang(path);
  ASSERT_TRUE(bell.ok());
  auto quiet = sleepUntil({bell->fd()}, Clock::now() + std::chrono::milliseconds(5), nullptr);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->cause, WakeUp::Cause::timeout);

  auto second = Doorbell::hang(scratch / "bell-y");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(ringDoorbell(scratch / "bell-y"));
  auto woke = sleepUntil({bell->fd(), second->fd()}, Clock::now() + std::chrono::hours(1), nullptr);
  ASSERT_TRUE(woke.ok());
  EXPECT_EQ(woke->cause, WakeUp::Cause::ready);
  EXPECT_EQ(woke->index, 1u);

  // A signal held back and come before the sleep ends it as soon as it
  // sleeps with the signal let through.
  struct sigaction noted = {};
  struct sigaction previousAction = {};
  noted.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &noted, &previousAction), 0);
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &before), 0);
  ::raise(SIGUSR1);
  auto signalled = sleepUntil({bell->fd()}, Clock::now() + std::chrono::hours(1), &before);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGUSR1, &previousAction, nullptr);
  ASSERT_TRUE(signalled.ok());
  EXPECT_EQ(signalled->cause, WakeUp::Cause::signal);
}

}  // namespace
}  // namespace vornelle
