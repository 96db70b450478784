// Byte strings as base64 text.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace vornelle {
namespace {

// Padding is required and may only end the text, while a line end between the characters is
// skipped: "YW\nJj" gives "abc" just as "YWJj" does.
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
    // The result is dereferenced only when it holds a value; a wrong outcome was already reported
    // above.
    if (c.ok && decoded.ok()) {
      EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 256 down to 252 leave remainders 1, 0, 2, 1, 0 by three, so each padding form occurs.
  for (size_t n = 0; n < 5; ++n) {
    auto back = base64Decode(base64Encode(all.substr(0, all.size() - n)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all.substr(0, all.size() - n));
  }
}

// Bit by bit, for comparison: padded text of the alphabet, or nothing.
bool referenceDecode(const std::string& text, std::string* out) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->clear();
  if (text.size() % 4 != 0) return false;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      const size_t left = text.size() - i;
      if (left > 2 || (left == 2 && text[i + 1] != '=') || i % 4 < 2) return false;
      return true;
    }
    const size_t v = alphabet.find(text[i]);
    if (v == std::string::npos) return false;
    bits = bits << 6 | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      *out += static_cast<char>((bits >> held) & 255);
    }
  }
  return true;
}

// Long texts take the decoder's block path (sixteen characters at a time
// where the processor has it): every length, every place of a byte outside
// the alphabet, and padding, against the bit-by-bit reading.
TEST(Base64, LongTextsDecodeAsBitByBit) {
  std::mt19937 random(42);
  std::string bytes;
  for (int i = 0; i < 400; ++i) bytes += static_cast<char>(random() & 255);
  for (size_t n = 0; n <= bytes.size(); n += 1 + n / 16) {
    const std::string text = base64Encode(bytes.substr(0, n));
    auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded.ok()) << n;
    EXPECT_EQ(*decoded, bytes.substr(0, n));
    // One byte changed anywhere: a stranger, "=", or another letter.
    for (int trial = 0; trial < 8 && !text.empty(); ++trial) {
      std::string changed = text;
      const size_t at = random() % text.size();
      const char strangers[] = {'=', '!', '\0', '\x80', '\xff', '-', '_', ':', '@',
                                '[', '`', '{',  'A',    'z',    '0', '+', '/'};
      changed[at] = strangers[random() % sizeof strangers];
      std::string expected;
      const bool ok = referenceDecode(changed, &expected);
      auto got = base64Decode(changed);
      ASSERT_EQ(got.ok(), ok) << changed;
      if (ok) {
        EXPECT_EQ(*got, expected) << changed;
      }
      std::string plain;
      EXPECT_EQ(base64DecodePlain(changed, &plain), ok) << changed;
      if (ok) {
        EXPECT_EQ(plain, expected) << changed;
      }
    }
  }
}

}  // namespace
}  // namespace vornelle
