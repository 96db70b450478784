// The order of versions, as the updater and the doctor compare them.
#include "tool_version.h"

#include <gtest/gtest.h>

#include <string>

namespace vornelle {
namespace {

TEST(Versions, CompareGroupByGroup) {
  struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"2026.11.30", "2026.11.30", 0},          {"2026.11.30", "2026.12.01", -1},
      {"2026.11.30.1", "2026.11.30", 1},        {"2026.11.30", "2026.11.30.1", -1},
      {"2026.11.09", "2026.11.10", -1},         {"2027.01.01", "2026.12.31", 1},
      {"2024.08.06.232710", "2024.08.06.1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = compareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.order);
  }
}

}  // namespace
}  // namespace vornelle
