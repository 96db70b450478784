// Which URLs reach yt-dlp: the refusal texts and the parts handed back.
#include "policy/url_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace vornelle {
namespace {

// Two table-driven suites call videoURL: one checks whether a URL passes or which text refuses it,
// the other checks the parts of URLs that pass. These constants are the possible outcomes, and the
// tables use them so that each row states its verdict in one word. The rows are grouped by rule,
// and most groups put addresses just inside a rule next to ones just outside it. A new rule needs
// rows of both kinds.
constexpr const char* kAccepted = "";
constexpr const char* kNotWeb = "Only HTTP and HTTPS video URLs are supported.";
constexpr const char* kYouTube = "YouTube downloads are unavailable.";
constexpr const char* kTelegram = "Use the Telegram download button for this video.";

struct VerdictCase {
  std::string url;
  const char* refusal;  // kAccepted when the URL passes
};

// gtest finds this overload through the namespace of the argument, so it has to stay beside the
// type. Without it, the parameter would be printed as raw bytes. PrintToString also escapes
// control characters, which several of the URLs contain.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.url); }

class VideoURLVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VideoURLVerdict, AcceptsOrRefusesWithTheRightText) {
  const VerdictCase& c = GetParam();
  Result<ParsedURL> result = videoURL(c.url);
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(result.ok()) << c.url << ": " << result.error().text();
  } else {
    // A fatal assertion, because the next line reads the error, which is there only after a
    // refusal.
    ASSERT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error().text(), c.refusal) << c.url;
  }
}

// Two rows need care in how they are written. "\x7f" and "b" are separate literals because b is a
// hex digit and would be taken into the escape. The URL with a NUL byte is given its length, 21
// characters up to the "a" plus the NUL and the "b" making 23, since a plain C string would end at
// the NUL.
INSTANTIATE_TEST_SUITE_P(
    NotPlainWebAddresses, VideoURLVerdict,
    ::testing::Values(
        VerdictCase{"", kNotWeb}, VerdictCase{"/watch/123", kNotWeb},
        VerdictCase{"//example.com/v", kNotWeb}, VerdictCase{"mailto:someone@example.com", kNotWeb},
        VerdictCase{"ftp://example.com/v.mp4", kNotWeb}, VerdictCase{"file:///tmp/v.mp4", kNotWeb},
        VerdictCase{"javascript:alert(1)", kNotWeb}, VerdictCase{"http:", kNotWeb},
        VerdictCase{"http:/example.com/v", kNotWeb},  // no authority at all
        VerdictCase{"https:///v", kNotWeb},           // authority with an empty host
        VerdictCase{"https://:443/v", kNotWeb},
        // User information, named or empty, even on an allowed host.
        VerdictCase{"https://user@example.com/v", kNotWeb},
        VerdictCase{"https://user:pw@example.com/v", kNotWeb},
        VerdictCase{"https://@example.com/v", kNotWeb},
        VerdictCase{"https://:@example.com/v", kNotWeb},
        // Malformed hosts and ports.
        VerdictCase{"https://exa mple.com/v", kNotWeb},
        VerdictCase{"https://exa|mple.com/", kNotWeb},
        VerdictCase{"https://ex\xc3\xa4mple.com/", kNotWeb},  // raw non-ASCII host
        VerdictCase{"https://[::1/v", kNotWeb}, VerdictCase{"https://[example.com]/", kNotWeb},
        VerdictCase{"https://example.com:8o/v", kNotWeb},
        VerdictCase{"https://example.com:-1/", kNotWeb},
        // Control characters anywhere, in the host or only in the path.
        VerdictCase{"https://example.com/v\n", kNotWeb},
        VerdictCase{"https://exa\tmple.com/", kNotWeb},
        VerdictCase{"https://example.com/a\x7f"
                    "b",
                    kNotWeb},
        VerdictCase{std::string("https://example.com/a\0b", 23), kNotWeb},
        VerdictCase{"https://example.com/\x1b", kNotWeb}));

// The look-alikes fix how hosts are matched. "notyoutube.com" ends with a blocked name but has no
// dot before it, "youtube.com.example.net" merely begins with one, and in the last row the name
// stands in the path. A plain search for the text would wrongly refuse all three.
INSTANTIATE_TEST_SUITE_P(
    WebAddresses, VideoURLVerdict,
    ::testing::Values(
        VerdictCase{"https://example.com/v", kAccepted},
        VerdictCase{"http://example.com", kAccepted},
        VerdictCase{"HTTPS://EXAMPLE.COM/V", kAccepted},
        VerdictCase{"HtTp://example.com/", kAccepted},
        VerdictCase{"https://example.com:8443/v?x=1#t", kAccepted},
        VerdictCase{"https://example.com:/v", kAccepted},          // empty port
        VerdictCase{"https://example.com:99999999/v", kAccepted},  // digits only is well formed
        VerdictCase{"https://[::1]/v", kAccepted},
        VerdictCase{"https://[2001:db8::7]:8080/", kAccepted},
        VerdictCase{"https://127.0.0.1/v", kAccepted},
        // Characters browsers leave in addresses though RFC 3986 does not allow them.
        VerdictCase{"https://example.com/a b|c^d{e}f`g\"h<i>j\\k", kAccepted},
        VerdictCase{"https://example.com/caf\xc3\xa9?q=\xe4\xbd\xa0\xe5\xa5\xbd#\xff", kAccepted},
        VerdictCase{"https://example.com/100%?q=%zz&r=[1]#a#b", kAccepted},
        // Look-alikes of blocked hosts.
        VerdictCase{"https://notyoutube.com/watch", kAccepted},
        VerdictCase{"https://myyoutu.be/x", kAccepted},
        VerdictCase{"https://youtube.com.example.net/watch", kAccepted},
        VerdictCase{"https://example.com/youtube.com/watch", kAccepted}));

// Hosts are compared without regard to case, port, one trailing dot or percent escapes: %79 is "y"
// and %2E is a dot, so both escaped rows name a blocked host. Subdomains at any depth are covered
// too, as "a.b.c.m.youtube.com" shows.
INSTANTIATE_TEST_SUITE_P(
    YouTube, VideoURLVerdict,
    ::testing::Values(VerdictCase{"https://youtube.com/watch?v=x", kYouTube},
                      VerdictCase{"https://www.youtube.com/watch?v=x", kYouTube},
                      VerdictCase{"https://a.b.c.m.youtube.com/", kYouTube},
                      VerdictCase{"https://YOUTUBE.COM/", kYouTube},
                      VerdictCase{"https://www.YouTube.com./", kYouTube},
                      VerdictCase{"https://youtube.com:443/watch", kYouTube},
                      VerdictCase{"https://youtu.be/abc", kYouTube},
                      VerdictCase{"https://www.youtube-nocookie.com/embed/x", kYouTube},
                      VerdictCase{"https://rr3---sn-abc.googlevideo.com/videoplayback", kYouTube},
                      // An escaped registered name resolves to the same host.
                      VerdictCase{"https://%79outube.com/watch", kYouTube},
                      VerdictCase{"https://www.youtube%2Ecom/", kYouTube},
                      // Blocking comes before the Telegram rule and whatever the scheme case.
                      VerdictCase{"HTTP://youtu.be./k/stream/1", kYouTube}));

// The path is compared after decoding, so "/k/%73tream/x" becomes "/k/stream/x" and is refused. It
// must begin with "/k/stream/", final slash included and in lower case. The host has to be
// web.telegram.org itself: unlike the YouTube rule, a subdomain such as x.web.telegram.org passes.
INSTANTIATE_TEST_SUITE_P(
    TelegramWeb, VideoURLVerdict,
    ::testing::Values(
        VerdictCase{"https://web.telegram.org/k/stream/", kTelegram},
        VerdictCase{"https://web.telegram.org/k/stream/%7B%22dcId%22%3A4%7D", kTelegram},
        VerdictCase{"https://WEB.Telegram.org./k/stream/x", kTelegram},
        VerdictCase{"https://web.telegram.org:443/k/stream/x?y#z", kTelegram},
        VerdictCase{"https://web.telegram.org/k/%73tream/x", kTelegram},  // escaped path
        VerdictCase{"https://web.telegram.org/k/stream/{\"a\":1}", kTelegram},
        VerdictCase{"https://web.telegram.org/k/stream", kAccepted},
        VerdictCase{"https://web.telegram.org/k/", kAccepted},
        VerdictCase{"https://web.telegram.org/K/stream/x", kAccepted},
        VerdictCase{"https://web.telegram.org/a/?k/stream/", kAccepted},  // query is not path
        VerdictCase{"https://web.telegram.org/#/k/stream/", kAccepted},   // nor is the fragment
        VerdictCase{"https://x.web.telegram.org/k/stream/x", kAccepted},
        VerdictCase{"https://telegram.org/k/stream/x", kAccepted}));

// The rows fill ParsedURL by position, as scheme, host, port and path. The compared parts are all
// text, so reordering those members would still compile and put values in the wrong place.
struct PartsCase {
  std::string url;
  ParsedURL want;
};

void PrintTo(const PartsCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.url); }

class VideoURLParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(VideoURLParts, GivesSchemeHostPortAndDecodedPath) {
  const PartsCase& c = GetParam();
  Result<ParsedURL> result = videoURL(c.url);
  // Stops here on a refusal, since the lines below read the parsed value.
  ASSERT_TRUE(result.ok()) << c.url << ": " << result.error().text();
  EXPECT_EQ(result->scheme, c.want.scheme);
  EXPECT_EQ(result->host, c.want.host);
  EXPECT_EQ(result->port, c.want.port);
  EXPECT_EQ(result->path, c.want.path);
}

// Scheme and host come back as written, capitals and trailing dot included, so a caller that
// compares them has to fold them itself. IPv6 brackets are removed, and an absent port is empty
// text. The path is decoded: "/a%2Fb%20c" gives "/a/b c", after which an escaped slash looks like
// a separator. Malformed escapes such as "%zz" stay as they are. "%00" becomes a real NUL, so the
// expected path is built with its length of 4.
INSTANTIATE_TEST_SUITE_P(
    Accepted, VideoURLParts,
    ::testing::Values(
        PartsCase{"HTTPS://Www.Douyin.com/video/123?x=1",
                  {"HTTPS", "Www.Douyin.com", "", "/video/123"}},
        PartsCase{"http://example.com", {"http", "example.com", "", ""}},
        PartsCase{"http://example.com/", {"http", "example.com", "", "/"}},
        PartsCase{"http://example.com//a//", {"http", "example.com", "", "//a//"}},
        PartsCase{"http://[2001:db8::1]:8080/v", {"http", "2001:db8::1", "8080", "/v"}},
        PartsCase{"http://example.com./", {"http", "example.com.", "", "/"}},
        PartsCase{"https://example.com/a%2Fb%20c/%E4%BD%A0",
                  {"https", "example.com", "", "/a/b c/\xe4\xbd\xa0"}},
        PartsCase{"https://example.com/caf\xc3\xa9 x|y",
                  {"https", "example.com", "", "/caf\xc3\xa9 x|y"}},
        PartsCase{"https://example.com/100%/%zz", {"https", "example.com", "", "/100%/%zz"}},
        PartsCase{"https://example.com/a%00b",
                  {"https", "example.com", "", std::string("/a\0b", 4)}}));

}  // namespace
}  // namespace vornelle
