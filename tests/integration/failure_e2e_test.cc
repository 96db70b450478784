// Failures with the real yt-dlp (Debian's, or the one VORNELLE_TEST_YTDLP
// names) and ffmpeg against tests/e2e/serve.py on 127.0.0.1: each ends with
// its own sentence in the status file, a failed download keeps yt-dlp's
// last lines for `vornelle-client log`, and no cookie value of the browser's
// appears in anything kept or shown.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "client_harness.h"
#include "download/failure_reasons.h"
#include "host_harness.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kCookieValue = "s3cr3t-cookie-value-4711";

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class FailureEndToEnd : public ::testing::Test {
 protected:
  static inline SuiteMedia site;

  static void SetUpTestSuite() {
    site.start({"/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/bin/python3"},
               [](const std::string& folder) {
                 writeText(folder + "/page.html",
                           "<html><body><p>Nothing to watch here.</p></body></html>\n");
                 // A valid MP4 header, then bytes no player can read.
                 const std::string header(
                     "\0\0\0\x18"
                     "ftypisom\0\0\x02\0isomiso2",
                     24);
                 std::string noise;
                 for (int i = 0; i < 200000; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
                 writeText(folder + "/broken.mp4", header + noise);
                 writeText(folder + "/broken.webm", "\x1a\x45\xdf\xa3" + noise);
                 return std::string();
               });
  }
  static void TearDownTestSuite() { site.stop(); }

  void SetUp() override {
    if (!site.folder) GTEST_SKIP() << testYtDlp() << ", or ffmpeg, ffprobe or python3, is missing";
    ASSERT_EQ(site.problem, "");
    makeDirs(save);
    placeTestTools(home.path());
  }

  json ask(const json& body) {
    return request(home.path(), body.dump(), {{"PATH", kBrowserPath}}).reply();
  }

  // Starts a download and waits for its final status; its ID as "id".
  json download(const std::string& url, json extra = json::object()) {
    json body = {{"Action", "download"}, {"URL", url}, {"Directory", save}, {"Title", "Clip"}};
    for (auto& [key, value] : extra.items()) body[key] = value;
    return downloadToTheEnd(home.path(), body);
  }

  std::string state() const { return home / "Library/Application Support/Vornelle"; }

  TempDir home;
  const std::string save = home / "Videos";
};

// Each case its own sentence: the user learns what happened and what to do.
TEST_F(FailureEndToEnd, EachFailureEndsWithItsOwnSentence) {
  const struct {
    const char* name;
    std::string url;
    FailureCause cause;
  } cases[] = {
      {"403", site.base + "/status/403/clip.mp4", FailureCause::pageForbidden},
      {"404", site.base + "/status/404/clip.mp4", FailureCause::notFound},
      {"410", site.base + "/status/410/clip.mp4", FailureCause::gone},
      {"429", site.base + "/status/429/clip.mp4", FailureCause::tooManyRequests},
      {"closed port", "http://127.0.0.1:" + std::to_string(closedPort()) + "/clip.mp4",
       FailureCause::connectionRefused},
      {"a page with no video", site.base + "/page.html", FailureCause::unsupported},
      {"noise after an MP4 header", site.base + "/broken.mp4", FailureCause::notAVideo},
      // Refused by the check before anything is converted, as the MP4 is.
      {"noise in a WebM", site.base + "/broken.webm", FailureCause::notAVideo},
  };
  std::set<std::string> sentences;
  std::set<FailureCause> causes;
  for (const auto& c : cases) {
    causes.insert(c.cause);
    json status = download(c.url);
    EXPECT_EQ(status.value("state", ""), "error") << c.name << ": " << status.dump();
    EXPECT_EQ(status.value("message", ""), causeSentence(c.cause)) << c.name;
    sentences.insert(status.value("message", ""));
    EXPECT_EQ(listDir(save), std::vector<std::string>{}) << c.name << ": nothing is placed";
    // What yt-dlp said is kept beside the record, for the user's eyes only.
    const std::string log = state() + "/" + std::string(status["id"]) + ".log";
    EXPECT_EQ(modeOf(log), 0600u) << c.name;
    EXPECT_THAT(readText(log), HasSubstr("reason: " + status.value("message", ""))) << c.name;
  }
  EXPECT_EQ(sentences.size(), causes.size()) << "one sentence a cause";
}

TEST_F(FailureEndToEnd, ResolveSaysWhyToo) {
  EXPECT_EQ(ask({{"Action", "resolve"}, {"URL", site.base + "/status/404/clip.mp4"}}),
            json({{"error", causeSentence(FailureCause::notFound)}}));
  EXPECT_EQ(ask({{"Action", "resolve"}, {"URL", site.base + "/page.html"}}),
            json({{"error", causeSentence(FailureCause::unsupported)}}));
}

// A site that echoes the browser's cookie into its answer: an unknown
// status, whose text the message shows. The cookie is in neither the
// message, the log, the list nor `log`'s output.
TEST_F(FailureEndToEnd, NoCookieValueIsKeptOrShown) {
  const json cookies = json::array({{{"Domain", "127.0.0.1"},
                                     {"Path", "/"},
                                     {"Name", "vn"},
                                     {"Value", kCookieValue},
                                     {"ExpirationDate", 4102444800.0}}});
  json status = download(site.base + "/status/418/clip.mp4?reason=cookie&token=abc",
                         {{"EdgeSiteCookies", cookies}});
  ASSERT_EQ(status.value("state", ""), "error") << status.dump();
  const std::string message = status.value("message", "");
  EXPECT_THAT(message, HasSubstr("Download failed: "));
  EXPECT_THAT(message, HasSubstr("HTTP Error 418"));
  EXPECT_THAT(message, HasSubstr("[cookie]")) << "the site did echo it";
  EXPECT_THAT(message, Not(HasSubstr("token=abc")));
  const std::string id = status["id"];
  const std::string log = readText(state() + "/" + id + ".log");
  EXPECT_THAT(log, HasSubstr("HTTP Error 418"));
  EXPECT_THAT(log, HasSubstr("number: " + std::string(status["number"])));
  HostRun logRun = runClient(home.path(), {"log", std::string(status["number"])}, kBrowserPath);
  EXPECT_EQ(logRun.exitCode, 0) << logRun.err;
  EXPECT_EQ(logRun.out, log);
  HostRun list = runClient(home.path(), {"list"}, kBrowserPath);
  EXPECT_THAT(list.out, HasSubstr(message));
  for (const std::string& text : {message, log, logRun.out, list.out,
                                  runClient(home.path(), {"list", "--json"}, kBrowserPath).out}) {
    EXPECT_THAT(text, Not(HasSubstr(kCookieValue)));
  }
}

}  // namespace
}  // namespace vornelle::testing
