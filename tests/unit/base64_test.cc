// Byte strings as base64 text.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vornelle {
namespace {

TEST(Base64, DecodesStrictPaddedText) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YW\nJj", true, "abc"},
      {"YQ", false, ""},
      {"YQ=", false, ""},
      {"YQ==YQ==", false, ""},
      {"Y===", false, ""},
      {"YW!j", false, ""},
      {"YWJ", false, ""},
      // The bits the padding leaves over are not checked, on either path.
      {"YR==", true, "a"},
      {"YWJ=", true, "ab"},
      {"Y\nR==", true, "a"},
  };
  for (const auto& c : cases) {
    auto decoded = base64Decode(c.text);
    EXPECT_EQ(decoded.ok(), c.ok) << c.text;
    if (c.ok && decoded.ok()) {
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n < 5; ++n) {
    auto back = base64Decode(base64Encode(all.substr(0, all.size() - n)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all.substr(0, all.size() - n));
  }
}

}  // namespace
}  // namespace vornelle
