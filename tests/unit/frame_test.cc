// The frame's form, as the host writes its replies and the client, the
// doctor and the benchmarks read and write frames.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vornelle {
namespace {

// The 4-byte length as the browsers write it: native byte order.
std::string nativeLength(uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

TEST(Frame, EncodesTheNativeLengthThenTheBody) {
  EXPECT_EQ(encodeFrame("{}"), nativeLength(2) + "{}");
  EXPECT_EQ(encodeFrame(""), nativeLength(0));
  const std::string large(70000, 'x');
  EXPECT_EQ(encodeFrame(large), nativeLength(70000) + large);
}

TEST(Frame, SplitsWholeFramesAndLeavesOutOneCutShort) {
  const std::string two = encodeFrame("{\"a\":1}") + encodeFrame("[]");
  struct {
    const char* name;
    std::string stream;
    std::vector<std::string> bodies;
  } cases[] = {
      {"two frames", two, {"{\"a\":1}", "[]"}},
      {"an empty body", encodeFrame("") + encodeFrame("x"), {"", "x"}},
      {"a body cut short", two + nativeLength(5) + "abc", {"{\"a\":1}", "[]"}},
      {"a length cut short", two + "\x01\x00", {"{\"a\":1}", "[]"}},
      {"a length past everything", nativeLength(0xffffffffu) + "x", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitFrames(c.stream), c.bodies) << c.name;
}

}  // namespace
}  // namespace vornelle
