// The watch on another holder's lock. flock locks belong to an open file, so
// a second open of the file in this process stands for the other process.
#include "download/lock_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <optional>
#include <string>

#include "download/doorbell.h"
#include "test_files.h"

namespace vornelle {
namespace {

using Clock = std::chrono::steady_clock;

class LockWatchTest : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  const std::string path = scratch / "ticket";

  void SetUp() override { testing::writeText(path, "", 0600); }
  UniqueFd openTicket() const { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
  static std::optional<WakeUp::Cause> wokeBy(int fd, Clock::time_point until) {
    auto woke = sleepUntil({fd}, until, nullptr);
    if (!woke.ok()) return std::nullopt;
    return woke->cause;
  }
};

TEST_F(LockWatchTest, ItFiresWhenTheHolderLetsGoAndNotBefore) {
  for (const bool holderCloses : {false, true}) {
    UniqueFd holder = openTicket();
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    auto watch = LockWatch::start(openTicket());
    ASSERT_TRUE(watch.ok()) << watch.error().text();
    EXPECT_EQ(wokeBy(watch->fd(), Clock::now()), WakeUp::Cause::timeout) << holderCloses;
    // Closing is how a holder that dies lets go.
    if (holderCloses) {
      holder.reset();
    } else {
      ::flock(holder.get(), LOCK_UN);
    }
    EXPECT_EQ(wokeBy(watch->fd(), Clock::now() + std::chrono::hours(1)), WakeUp::Cause::ready);
    // The watch let go of the file at once: the holder could lock it again.
    UniqueFd again = openTicket();
    EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
  }
}

TEST_F(LockWatchTest, AFreeLockFiresAtOnceAndAWatchGivenUpLeavesTheHolderBe) {
  {
    auto watch = LockWatch::start(openTicket());
    ASSERT_TRUE(watch.ok());
    EXPECT_EQ(wokeBy(watch->fd(), Clock::now() + std::chrono::hours(1)), WakeUp::Cause::ready);
  }
  UniqueFd holder = openTicket();
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  { auto abandoned = LockWatch::start(openTicket()); }
  // Its thread waits on and lets go as soon as it gets the lock: the
  // holder unlocks and locks again.
  EXPECT_EQ(::flock(holder.get(), LOCK_UN), 0);
  EXPECT_EQ(::flock(holder.get(), LOCK_EX), 0);
}

}  // namespace
}  // namespace vornelle
