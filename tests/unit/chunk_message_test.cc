// Data messages of the streamed Telegram save: the one-pass road for the
// plain form must give exactly what the general JSON road gives.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "protocol/message.h"

namespace vornelle {
namespace {

TEST(ChunkMessage, PlainAndGeneralFormsDecodeAlike) {
  struct Case {
    const char* body;
    bool ok;
    std::string chunk;
    bool finish;
    const char* errorPart;  // a part of the failure's text
  } cases[] = {
      {R"({"Chunk":"YWJj"})", true, "abc", false, ""},
      {R"({"Chunk":"YQ=="})", true, "a", false, ""},
      {R"({"Chunk":"YWI="})", true, "ab", false, ""},
      {R"({"Chunk":""})", true, "", false, ""},
      {R"({"Chunk":"YW\/j"})", true, "ao\xe3", false, ""},  // an escaped "/" is still base64
      {R"({"Chunk":"AAAA","Chunk":"YWJj"})", true, "abc", false, ""},  // the later one wins
      {R"({"Chunk":"YWJj","Finish":true})", true, "abc", true, ""},
      {R"({"chunk":"YWJj"})", true, "abc", false, ""},
      {"{\"Chunk\":\"YWJj\"} ", true, "abc", false, ""},
      {R"({"Chunk":"YW!j"})", false, "", false, "illegal base64 data at input byte 2"},
      {R"({"Chunk":"YQ==YQ=="})", false, "", false, "illegal base64 data"},
      {R"({"Chunk":"YWJ"})", false, "", false, "illegal base64 data"},
      {"{\"Chunk\":\"YW\nJj\"}", false, "", false, ""},  // a raw line end is no JSON
      {R"({"Chunk":"YWJj"}})", false, "", false, ""},
  };
  // Each case decodes into a fresh record and into one that still holds an
  // earlier message with every field set: nothing may carry over.
  const std::string earlier =
      R"({"Chunk":")" + base64Encode(std::string(3000, 'x')) + R"(","Abort":true,"Finish":true})";
  for (const auto& c : cases) {
    ChunkMessage fresh, reused;
    ASSERT_TRUE(decodeChunkMessage(earlier, &reused).ok());
    for (ChunkMessage* m : {&fresh, &reused}) {
      Status decoded = decodeChunkMessage(c.body, m);
      EXPECT_EQ(decoded.ok(), c.ok) << c.body;
      if (decoded.ok()) {
        EXPECT_EQ(m->Chunk, c.chunk) << c.body;
        EXPECT_EQ(m->Finish, c.finish) << c.body;
        EXPECT_FALSE(m->Abort) << c.body;
      } else {
        EXPECT_NE(decoded.error().text().find(c.errorPart), std::string::npos)
            << c.body << ": " << decoded.error().text();
      }
    }
  }
}

TEST(ChunkMessage, AWholePieceRoundTrips) {
  std::string bytes(524288 + 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  for (size_t cut : {0, 1, 2}) {
    const std::string piece = bytes.substr(cut);
    ChunkMessage m;
    ASSERT_TRUE(decodeChunkMessage("{\"Chunk\":\"" + base64Encode(piece) + "\"}", &m).ok());
    EXPECT_EQ(m.Chunk, piece);
  }
}

}  // namespace
}  // namespace vornelle
