// The pure pieces of keeping yt-dlp current: the built-in key, armour,
// version order and the record's time stamps.
#include "tools_update.h"

#include <gtest/gtest.h>

#include <string>

#include "openpgp.h"
#include "tools_settings.h"

namespace vornelle {
namespace {

// Feeds fixed inputs to the armour reader, the key reader, compareVersions and the ISO time pair.
// Both key tests start from toolsSettings::signingKey(): one decodes it, hands the bytes to
// readPublicKey and pins the fingerprint, while the other damages copies and expects dearmor
// itself to fail. The version and time tests walk small tables, and no test depends on another.
TEST(ReleaseKey, TheBuiltInKeyIsYtDlpsReleaseKey) {
  auto bytes = openpgp::dearmor(toolsSettings::signingKey());
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto key = openpgp::readPublicKey(*bytes);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(openpgp::hexUpper(key->fingerprint), "AC0CBBE6848D6A873464AF4E57CF65933B5A7581");
  EXPECT_EQ(key->modulus.size(), 512u);
}

TEST(ReleaseKey, DamagedArmourIsRefused) {
  const std::string armour(toolsSettings::signingKey());
  // The blank line ends the armour headers, so skipping its two newlines lands on the first data
  // character. Swapping that for A, or for B when it already is A, always changes the text yet
  // stays within the base64 alphabet.
  const size_t data = armour.find("\n\n") + 2;
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a changed letter",
       armour.substr(0, data) + (armour[data] == 'A' ? 'B' : 'A') + armour.substr(data + 1)},
      {"no end line", armour.substr(0, armour.find("-----END"))},
      {"no begin line", armour.substr(armour.find('\n') + 1)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(openpgp::dearmor(c.text).ok());
  }
}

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
    // Only the sign counts, so compareVersions may return any magnitude: a result of 7 becomes 1 -
    // 0 = 1.
    EXPECT_EQ((got > 0) - (got < 0), c.order);
  }
}

TEST(Versions, RecordTimesRoundTripAndOthersAreRefused) {
  EXPECT_EQ(parseIsoTimeUTC(isoTimeUTC(1796515200)), 1796515200);
  EXPECT_EQ(isoTimeUTC(0), "1970-01-01T00:00:00Z");
  for (const char* text : {"", "2026-12-14", "2026-12-14T18:00:00", "2026-12-14 18:00:00Z",
                           "2026-13-14T18:00:00Z", "2026-12-14T18:00:00+01:00"}) {
    // -1 means refused, so the second before the epoch cannot be told from a failure.
    EXPECT_EQ(parseIsoTimeUTC(text), -1) << text;
  }
}

}  // namespace
}  // namespace vornelle
