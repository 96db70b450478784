// The host's entry point and channel, driven through its real standard streams.
#include <gtest/gtest.h>

#include "host_harness.h"

namespace vornelle::testing {
namespace {

TEST(Channel, UnknownActionGetsTheExactFrame) {
  TempDir home;
  HostRun run = request(home.path(), R"({"Action":"nothing"})");
  EXPECT_EQ(run.exitCode, 0);
  const std::string body = "{\"error\":\"未知操作。\"}";
  ASSERT_EQ(body.size(), 27u);
  EXPECT_EQ(run.out, std::string("\x1b\x00\x00\x00", 4) + body);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace vornelle::testing
