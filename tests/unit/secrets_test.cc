// What a hostile site can make of our words: a cookie echoed back, split by
// terminal codes or percent-encoded, a token in a query, codes that would
// drive the user's terminal. None of it survives into a message or a log.
#include "download/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "download/download_log.h"
#include "download/failure_reasons.h"
#include "test_files.h"

namespace vornelle {
namespace {

const std::string kCookie = "s3cr3t-c00kie-value-0123456789abcdefXYZ";  // 39 bytes

TEST(Secrets, TerminalCodesAreTakenOutWhole) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"a colour", "a\x1b[31mred\x1b[0m b", "ared b"},
      {"a window title (OSC, BEL)", "x\x1b]0;pwned\x07y", "xy"},
      {"a clipboard write (OSC, ST)", "x\x1b]52;c;ZXZpbA==\x1b\\y", "xy"},
      {"clear the screen", "\x1b[2Jtext", "text"},
      {"an 8-bit CSI (C1, U+009B)",
       "a\xc2\x9b"
       "31mb",
       "a31mb"},
      {"C0 and DEL",
       "a\tb\rc\x7f"
       "d",
       "abcd"},
      {"letters beyond ASCII stay", "caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutControls(c.in), c.out) << c.name;
}

TEST(Secrets, ACookieEchoedAfterLongTextIsRedactedBeforeTheCut) {
  // The site's reason phrase: 150 bytes of text, then the Cookie header.
  const std::string echoed =
      "ERROR: [generic] v: HTTP Error 400: " + std::string(150, 'x') + " sid=" + kCookie + "\n";
  const auto reason = explainFailure(echoed, {true, {kCookie}});
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->message.find(kCookie.substr(0, 15)), std::string::npos) << reason->message;
  // Split by a colour code, and percent-encoded.
  const std::string split = kCookie.substr(0, 10) + "\x1b[m" + kCookie.substr(10);
  for (const std::string& form :
       {split, std::string("s3cr3t-c00kie-value-0123456789abcdefXYZ%21")}) {
    const auto r = explainFailure("ERROR: [generic] v: " + form + "\n", {true, {kCookie}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->message.find(kCookie.substr(0, 15)), std::string::npos) << r->message;
  }
  EXPECT_EQ(redactSecrets("a=p%40ss%2Fw0rd%21 b=p@ss/w0rd!", {"p@ss/w0rd!"}),
            "a=[cookie] b=[cookie]");
}

TEST(Secrets, CredentialsInAndAroundUrlsAreTakenOut) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"a query and a fragment", "GET https://cdn.example/v.mp4?sig=S1G#t=T0K done",
       "GET https://cdn.example/v.mp4 done"},
      {"any letter case of the scheme", "HTTPS://a.example/?x=1 WsS://b.example/#y",
       "HTTPS://a.example/ WsS://b.example/"},
      {"user information", "from https://me:pa55w0rd@cdn.example/v.mp4 and ftp://u@f.example/",
       "from https://cdn.example/v.mp4 and ftp://f.example/"},
      // A value may hold "/" (base64): the rest of the path goes with it.
      {"a signature in the path", "https://cdn.example/v;sig=S1G;token=T0/K/x.mp4 ok",
       "https://cdn.example/v;sig=[redacted];token=[redacted] ok"},
      {"parameters in a site's own words",
       "refused access_token=T0K, api_key=K3Y&X-Amz-Signature=S1G password=hunter22",
       "refused access_token=[redacted], api_key=[redacted]&X-Amz-Signature=[redacted] "
       "password=[redacted]"},
      {"words that only look alike stay", "monkey business; keys are fine; e-mail me@here",
       "monkey business; keys are fine; e-mail me@here"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUrlSecrets(c.in), c.out) << c.name;
}

TEST(Secrets, TheLogHoldsNoCookieNoQueryAndNoTerminalCode) {
  testing::TempDir dir;
  const std::string id(32, 'a');
  const std::string lines =
      "[debug] GET https://cdn.example/v.mp4?access_token=T0KEN&sig=S1G\n"
      "ERROR: \x1b]0;title\x07" +
      kCookie.substr(0, 12) + "\x1b[m" + kCookie.substr(12) + " WSS://Live.Example/s?key=K3Y\n";
  ASSERT_TRUE(keepDownloadLog(dir.path(), {id, "20250301-0000000001", "https://p.example/w", "x"},
                              lines, {kCookie})
                  .ok());
  auto log = readDownloadLog(dir.path(), id);
  ASSERT_TRUE(log.ok());
  for (const char* gone : {"T0KEN", "S1G", "K3Y", "\x1b", "s3cr3t-c00kie"}) {
    EXPECT_EQ(log->find(gone), std::string::npos) << gone << " in\n" << *log;
  }
  EXPECT_NE(log->find("https://cdn.example/v.mp4"), std::string::npos) << *log;
  EXPECT_NE(log->find("[cookie]"), std::string::npos) << *log;
}

}  // namespace
}  // namespace vornelle
