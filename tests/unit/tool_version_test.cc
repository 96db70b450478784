// The order of versions, as the updater and the doctor compare them, and the
// lines of yt-dlp's -v header.
#include "updates/tool_version.h"

#include <gtest/gtest.h>

#include <optional>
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

TEST(Versions, VerboseHeaderLines) {
  const std::string header =
      "[debug] Command-line config: ['-v']\r\n"
      "[debug] yt-dlp version stable@2026.10.26 from yt-dlp/yt-dlp [abc] (zip)\r\n"
      "[debug] JS runtimes: deno-2.9.6  \n"
      "[debug] JS runtimes: none\n";
  struct {
    const char* prefix;
    std::optional<std::string> found;
  } cases[] = {
      {"[debug] yt-dlp version ", "stable@2026.10.26 from yt-dlp/yt-dlp [abc] (zip)"},
      {"[debug] JS runtimes: ", "deno-2.9.6"},  // the first such line, blanks gone
      {"[debug] Command-line config: ", "['-v']"},
      {"[debug] Plugin directories: ", std::nullopt},
      {"yt-dlp version ", std::nullopt},  // only at the start of a line
  };
  for (const auto& c : cases) {
    const auto found = verboseLine(header, c.prefix);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.found) << c.prefix;
  }
  EXPECT_EQ(verboseLine("[debug] JS runtimes: ", "[debug] JS runtimes: "), "");
  EXPECT_FALSE(verboseLine("", "[debug] ").has_value());
}

}  // namespace
}  // namespace vornelle
