// What a release must pass before it is installed: the built-in key, its
// armour, and the checksum line that names the platform's file.
#include "updates/release_check.h"

#include <gtest/gtest.h>

#include <string>

#include "updates/openpgp.h"
#include "updates/tools_settings.h"

namespace vornelle {
namespace {

// Tests the two things a release check rests on: reading the signing key and finding the right
// checksum. The key goes from armoured text through dearmor to bytes, and from there through
// readPublicKey to a fingerprint and modulus that are compared with fixed values; damaged armour
// must stop at the first step. The checksum cases hand checksumFor a whole listing and expect
// either the lower-case sum for one exact file name or an error sentence.
TEST(ReleaseKey, TheBuiltInKeyIsYtDlpsReleaseKey) {
  auto bytes = openpgp::dearmor(toolsSettings::signingKey());
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  auto key = openpgp::readPublicKey(*bytes);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(openpgp::hexUpper(key->fingerprint), "AC0CBBE6848D6A873464AF4E57CF65933B5A7581");
  // 512 bytes make a modulus of 4096 bits.
  EXPECT_EQ(key->modulus.size(), 512u);
}

TEST(ReleaseKey, DamagedArmourIsRefused) {
  const std::string armour(toolsSettings::signingKey());
  // The blank line closes the armour's headers, so stepping over its two newlines gives the index
  // of the first letter of the encoded data.
  const size_t data = armour.find("\n\n") + 2;
  // The changed letter is still valid base64, since 'A' turns into 'B' and everything else into
  // 'A'. The refusal therefore has to come from checking the content, not from an illegal
  // character.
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

TEST(ReleaseCheck, ChecksumLineNamingTheAsset) {
  const std::string sum(64, 'a');
  const std::string other = std::string(63, 'b') + "c";
  // Both strings are 16 + 48 = 64 digits and spell the same value, so a result equal to the
  // lower-case one shows that the case was folded.
  const std::string upper = "0123456789ABCDEF" + std::string(48, 'F');
  const std::string lower = "0123456789abcdef" + std::string(48, 'f');
  struct {
    const char* name;
    std::string sums;
    std::string found;  // "" when the line is refused
    std::string error;  // part of the sentence when refused
  } cases[] = {
      {"text mode: two spaces", sum + "  yt-dlp\n", sum, ""},
      {"binary mode: a star before the name", sum + " *yt-dlp\n", sum, ""},
      {"CRLF line ends", other + "  yt-dlp.exe\r\n" + sum + "  yt-dlp\r\n", sum, ""},
      {"upper-case hex is read as lower case", upper + "  yt-dlp\n", lower, ""},
      {"the last line without its line end", other + "  x\n" + sum + "  yt-dlp", sum, ""},
      {"a name listed twice with one sum", sum + "  yt-dlp\n" + sum + " *yt-dlp\n", sum, ""},
      {"the same sum in either case, twice", upper + "  yt-dlp\n" + lower + "  yt-dlp\n", lower,
       ""},
      {"a name listed twice with two sums", sum + "  yt-dlp\n" + other + "  yt-dlp\n", "",
       "SHA2-256SUMS names yt-dlp twice."},
      {"only other files", sum + "  yt-dlp_macos\n" + sum + "  yt-dlp.exe\n", "",
       "SHA2-256SUMS has no line for yt-dlp."},
      {"one space only", sum + " yt-dlp\n", "", "has no line"},
      {"a sum one digit short", std::string(63, 'a') + "  yt-dlp\n", "", "has no line"},
      {"a sum that is no hex", std::string(63, 'a') + "g  yt-dlp\n", "", "has no line"},
      {"a name with trailing blanks", sum + "  yt-dlp \n", "", "has no line"},
      {"empty", "", "", "has no line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name asked for is the same in all cases. Entries for yt-dlp.exe and yt-dlp_macos begin
    // with it and must still not match.
    auto found = checksumFor(c.sums, "yt-dlp");
    if (c.found.empty()) {
      ASSERT_FALSE(found.ok());
      // A search within the text lets a case give the full sentence or just a fragment such as
      // "has no line".
      EXPECT_NE(found.error().text().find(c.error), std::string::npos) << found.error().text();
    } else {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_EQ(*found, c.found);
    }
  }
}

}  // namespace
}  // namespace vornelle
