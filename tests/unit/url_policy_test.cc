// Which URLs reach yt-dlp: the refusal texts and the parts handed back.
#include "url_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace vornelle {
namespace {

constexpr const char* kAccepted = "";
constexpr const char* kNotWeb = "Only HTTP and HTTPS video URLs are supported.";
constexpr const char* kYouTube = "YouTube downloads are unavailable.";
constexpr const char* kTelegram = "Use the Telegram download button for this video.";

struct verdictCase {
  std::string url;
  const char* refusal;  // kAccepted when the URL passes
};

void PrintTo(const verdictCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.url); }

class VideoURLVerdict : public ::testing::TestWithParam<verdictCase> {};

TEST_P(VideoURLVerdict, AcceptsOrRefusesWithTheRightText) {
  const verdictCase& c = GetParam();
  Result<parsedURL> result = videoURL(c.url);
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(result.ok()) << c.url << ": " << result.error().text();
  } else {
    ASSERT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error().text(), c.refusal) << c.url;
  }
}

INSTANTIATE_TEST_SUITE_P(
    NotPlainWebAddresses, VideoURLVerdict,
    ::testing::Values(
        verdictCase{"", kNotWeb}, verdictCase{"/watch/123", kNotWeb},
        verdictCase{"//example.com/v", kNotWeb}, verdictCase{"mailto:someone@example.com", kNotWeb},
        verdictCase{"ftp://example.com/v.mp4", kNotWeb}, verdictCase{"file:///tmp/v.mp4", kNotWeb},
        verdictCase{"javascript:alert(1)", kNotWeb}, verdictCase{"http:", kNotWeb},
        verdictCase{"http:/example.com/v", kNotWeb},  // no authority at all
        verdictCase{"https:///v", kNotWeb},           // authority with an empty host
        verdictCase{"https://:443/v", kNotWeb},
        // User information, named or empty, even on an allowed host.
        verdictCase{"https://user@example.com/v", kNotWeb},
        verdictCase{"https://user:pw@example.com/v", kNotWeb},
        verdictCase{"https://@example.com/v", kNotWeb},
        verdictCase{"https://:@example.com/v", kNotWeb},
        // Malformed hosts and ports.
        verdictCase{"https://exa mple.com/v", kNotWeb}, verdictCase{"https://exa|mple.com/", kNotWeb},
        verdictCase{"https://ex\xc3\xa4mple.com/", kNotWeb},  // raw non-ASCII host
        verdictCase{"https://[::1/v", kNotWeb}, verdictCase{"https://[example.com]/", kNotWeb},
        verdictCase{"https://example.com:8o/v", kNotWeb},
        verdictCase{"https://example.com:-1/", kNotWeb},
        // Control characters anywhere, in the host or only in the path.
        verdictCase{"https://example.com/v\n", kNotWeb}, verdictCase{"https://exa\tmple.com/", kNotWeb},
        verdictCase{"https://example.com/a\x7f" "b", kNotWeb},
        verdictCase{std::string("https://example.com/a\0b", 23), kNotWeb},
        verdictCase{"https://example.com/\x1b", kNotWeb}));

INSTANTIATE_TEST_SUITE_P(
    WebAddresses, VideoURLVerdict,
    ::testing::Values(
        verdictCase{"https://example.com/v", kAccepted}, verdictCase{"http://example.com", kAccepted},
        verdictCase{"HTTPS://EXAMPLE.COM/V", kAccepted}, verdictCase{"HtTp://example.com/", kAccepted},
        verdictCase{"https://example.com:8443/v?x=1#t", kAccepted},
        verdictCase{"https://example.com:/v", kAccepted},              // empty port
        verdictCase{"https://example.com:99999999/v", kAccepted},      // digits only is well formed
        verdictCase{"https://[::1]/v", kAccepted}, verdictCase{"https://[2001:db8::7]:8080/", kAccepted},
        verdictCase{"https://127.0.0.1/v", kAccepted},
        // Characters browsers leave in addresses though RFC 3986 does not allow them.
        verdictCase{"https://example.com/a b|c^d{e}f`g\"h<i>j\\k", kAccepted},
        verdictCase{"https://example.com/caf\xc3\xa9?q=\xe4\xbd\xa0\xe5\xa5\xbd#\xff", kAccepted},
        verdictCase{"https://example.com/100%?q=%zz&r=[1]#a#b", kAccepted},
        // Look-alikes of blocked hosts.
        verdictCase{"https://notyoutube.com/watch", kAccepted},
        verdictCase{"https://myyoutu.be/x", kAccepted},
        verdictCase{"https://youtube.com.example.net/watch", kAccepted},
        verdictCase{"https://example.com/youtube.com/watch", kAccepted}));

INSTANTIATE_TEST_SUITE_P(
    YouTube, VideoURLVerdict,
    ::testing::Values(
        verdictCase{"https://youtube.com/watch?v=x", kYouTube},
        verdictCase{"https://www.youtube.com/watch?v=x", kYouTube},
        verdictCase{"https://a.b.c.m.youtube.com/", kYouTube},
        verdictCase{"https://YOUTUBE.COM/", kYouTube}, verdictCase{"https://www.YouTube.com./", kYouTube},
        verdictCase{"https://youtube.com:443/watch", kYouTube},
        verdictCase{"https://youtu.be/abc", kYouTube},
        verdictCase{"https://www.youtube-nocookie.com/embed/x", kYouTube},
        verdictCase{"https://rr3---sn-abc.googlevideo.com/videoplayback", kYouTube},
        // An escaped registered name resolves to the same host.
        verdictCase{"https://%79outube.com/watch", kYouTube},
        verdictCase{"https://www.youtube%2Ecom/", kYouTube},
        // Blocking comes before the Telegram rule and whatever the scheme case.
        verdictCase{"HTTP://youtu.be./k/stream/1", kYouTube}));

INSTANTIATE_TEST_SUITE_P(
    TelegramWeb, VideoURLVerdict,
    ::testing::Values(
        verdictCase{"https://web.telegram.org/k/stream/", kTelegram},
        verdictCase{"https://web.telegram.org/k/stream/%7B%22dcId%22%3A4%7D", kTelegram},
        verdictCase{"https://WEB.Telegram.org./k/stream/x", kTelegram},
        verdictCase{"https://web.telegram.org:443/k/stream/x?y#z", kTelegram},
        verdictCase{"https://web.telegram.org/k/%73tream/x", kTelegram},  // escaped path
        verdictCase{"https://web.telegram.org/k/stream/{\"a\":1}", kTelegram},
        verdictCase{"https://web.telegram.org/k/stream", kAccepted},
        verdictCase{"https://web.telegram.org/k/", kAccepted},
        verdictCase{"https://web.telegram.org/K/stream/x", kAccepted},
        verdictCase{"https://web.telegram.org/a/?k/stream/", kAccepted},   // query is not path
        verdictCase{"https://web.telegram.org/#/k/stream/", kAccepted},    // nor is the fragment
        verdictCase{"https://x.web.telegram.org/k/stream/x", kAccepted},
        verdictCase{"https://telegram.org/k/stream/x", kAccepted}));

struct partsCase {
  std::string url;
  parsedURL want;
};

void PrintTo(const partsCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.url); }

class VideoURLParts : public ::testing::TestWithParam<partsCase> {};

TEST_P(VideoURLParts, GivesSchemeHostPortAndDecodedPath) {
  const partsCase& c = GetParam();
  Result<parsedURL> result = videoURL(c.url);
  ASSERT_TRUE(result.ok()) << c.url << ": " << result.error().text();
  EXPECT_EQ(result->scheme, c.want.scheme);
  EXPECT_EQ(result->host, c.want.host);
  EXPECT_EQ(result->port, c.want.port);
  EXPECT_EQ(result->path, c.want.path);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, VideoURLParts,
    ::testing::Values(
        partsCase{"HTTPS://Www.Douyin.com/video/123?x=1", {"HTTPS", "Www.Douyin.com", "", "/video/123"}},
        partsCase{"http://example.com", {"http", "example.com", "", ""}},
        partsCase{"http://example.com/", {"http", "example.com", "", "/"}},
        partsCase{"http://example.com//a//", {"http", "example.com", "", "//a//"}},
        partsCase{"http://[2001:db8::1]:8080/v", {"http", "2001:db8::1", "8080", "/v"}},
        partsCase{"http://example.com./", {"http", "example.com.", "", "/"}},
        partsCase{"https://example.com/a%2Fb%20c/%E4%BD%A0", {"https", "example.com", "", "/a/b c/\xe4\xbd\xa0"}},
        partsCase{"https://example.com/caf\xc3\xa9 x|y", {"https", "example.com", "", "/caf\xc3\xa9 x|y"}},
        partsCase{"https://example.com/100%/%zz", {"https", "example.com", "", "/100%/%zz"}},
        partsCase{"https://example.com/a%00b", {"https", "example.com", "", std::string("/a\0b", 4)}}));

}  // namespace
}  // namespace vornelle
