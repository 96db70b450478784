// Names as macOS compares them: the forms of one name fold to one key.
#include "base/unicode_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace vornelle {
namespace {

TEST(CanonicalFold, TheFormsOfOneNameShareAKey) {
  struct {
    const char* name;
    std::string a, b;
  } same[] = {
      {"precomposed and combining acute", "caf\xc3\xa9", "cafe\xcc\x81"},
      {"angstrom sign, A with ring, A and ring", "\xe2\x84\xab", "A\xcc\x8a"},
      {"A with ring and A and ring", "\xc3\x85", "A\xcc\x8a"},
      // Marks of different classes in either order (dot below 220, acute 230).
      {"marks in either order", "a\xcc\xa3\xcc\x81", "a\xcc\x81\xcc\xa3"},
      {"a precomposed letter with a further mark", "\xe1\xba\xa5\xcc\xa3",
       "a\xcc\xa3\xcc\x82\xcc\x81"},
      {"a Hangul syllable and its jamo", "\xed\x95\x9c", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(canonicalFold(c.a).has_value());
    EXPECT_EQ(canonicalFold(c.a), canonicalFold(c.b));
  }
  // Different names stay different; case is not folded; ASCII is unchanged.
  EXPECT_NE(canonicalFold("caf\xc3\xa9"), canonicalFold("cafe"));
  EXPECT_NE(canonicalFold("a\xcc\x81\xcc\x81"), canonicalFold("a\xcc\x81"));
  EXPECT_NE(canonicalFold("Readme"), canonicalFold("README"));
  EXPECT_EQ(canonicalFold("_internal/base_library.zip"), "_internal/base_library.zip");
}

TEST(CanonicalFold, OnlyWellFormedUtf8HasAKey) {
  for (const std::string bad :
       {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "caf\xc3", "\xe9t\xe9", "\x80"}) {
    EXPECT_FALSE(isUtf8(bad)) << bad;
    EXPECT_FALSE(canonicalFold(bad).has_value());
  }
  EXPECT_TRUE(isUtf8("\xf0\x9f\x8e\xac clip"));
  EXPECT_TRUE(isUtf8(""));
}

}  // namespace
}  // namespace vornelle
