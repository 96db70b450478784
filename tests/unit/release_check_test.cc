// What a release must pass before it is installed: the built-in key, its
// armour, and the checksum line that names the platform's file.
#include "release_check.h"

#include <gtest/gtest.h>

#include <string>

#include "openpgp.h"
#include "tools_settings.h"

namespace vornelle {
namespace {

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

}  // namespace
}  // namespace vornelle
