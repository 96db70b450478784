/*
 * Checks the words after "set", stores the one setting they name and prints a sentence about its
 * effect. runSetCommand picks the handler by the first word; a handler returns 0 once its write
 * has succeeded, and refusals go through fail, which prints the reason and yields 1.
 */
#include "settings_command.h"

#include <cstdio>

#include "state/user_settings.h"

namespace vornelle {
namespace {

constexpr char kSetUsage[] =
    "usage: vornelle-client set max-downloads N | set quality compatible|best";

int fail(const std::string& text) {
  std::fprintf(stderr, "vornelle-client: %s\n", text.c_str());
  return 1;
}

int setMaxDownloadsCommand(const std::string& stateDir, const std::string& text) {
  // At most three digits keep std::stoi from throwing on a number too large. Other text, such as
  // "-2" or "abc", becomes 0 and goes on to setMaxDownloads; the range is not checked here, and
  // its error is what the user sees.
  const bool digits = !text.empty() && text.size() <= 3 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  const int count = digits ? std::stoi(text) : 0;
  if (auto written = setMaxDownloads(stateDir, count); !written)
    return fail(written.error().text());
  std::printf("At most %d download%s will run at once; the others wait their turn.\n", count,
              count == 1 ? "" : "s");
  return 0;
}

int setQualityCommand(const std::string& stateDir, const std::string& text) {
  const auto quality = parsePictureQuality(text);
  if (!quality) return fail("usage: vornelle-client set quality compatible|best");
  if (auto written = setPictureQuality(stateDir, *quality); !written) {
    return fail(written.error().text());
  }
  if (*quality == PictureQuality::best) {
    std::printf(
        "Downloads will choose the picture by resolution first and convert it where a Mac "
        "cannot play it as it comes.\n");
  } else {
    std::printf(
        "Downloads will ask first for streams a Mac plays without conversion (H.264 or HEVC "
        "with AAC).\n");
  }
  return 0;
}

}  // namespace

int runSetCommand(const std::string& stateDir, const std::vector<std::string>& words) {
  if (words.size() == 2 && words[0] == "max-downloads") {
    return setMaxDownloadsCommand(stateDir, words[1]);
  }
  if (words.size() == 2 && words[0] == "quality") return setQualityCommand(stateDir, words[1]);
  return fail(kSetUsage);
}

}  // namespace vornelle
