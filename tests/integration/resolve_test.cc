// "resolve" through the built host, with a fake yt-dlp that logs its
// arguments and prints whatever URL list a case needs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host_harness.h"
#include "test_platform.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

// Requests go to this page unless a case overrides URL. Cookies with the Domain page.example match
// its host, which the cookie cases rely on.
const std::string kPage = "https://page.example/watch/1";
const std::string kCouldNot = "Could not resolve a playable URL.";

// A case writes a fake yt-dlp into bin, sends one request through the host and then reads the
// files the fake left in home. What yt-dlp was given is thus checked from the child's side, and
// what the host cleaned up from the names left in the state folder.
class Resolve : public ::testing::Test, protected TestHome {
 protected:
  void SetUp() override { makeDirs(bin); }

  // Whatever a failing case left running: every stand-in that noted itself
  // in "ytdlp.all" leads its own group.
  void TearDown() override {
    for (const auto& pid : lines(readText(home / "ytdlp.all"))) {
      if (!pid.empty()) ::kill(-std::stoi(pid), SIGKILL);
    }
  }

  // The fake records its arguments, streams and group, then runs `behaviour`.
  void fakeDownloader(const std::string& behaviour) {
    // The records are written before `behaviour` runs, so they exist even when it kills its own
    // shell. PATH is set inside the script so that sleep, head and tr are found whatever PATH the
    // host passes on. ": >" empties the argument list first, so it holds the latest run alone, one
    // argument to a line. The cookie path is written without a newline so that it compares
    // directly with an argument.
    writeScript(bin + "/yt-dlp", std::string(kShellStartProbes) + R"(PATH=/usr/bin:/bin
: > "$HOME/ytdlp.args"
prev=
for a in "$@"; do
  printf '%s\n' "$a" >> "$HOME/ytdlp.args"
  if [ "$prev" = --cookies ]; then printf '%s' "$a" > "$HOME/ytdlp.cookiepath"; fi
  prev=$a
done
fd_target 0 > "$HOME/ytdlp.stdin"
fd_target 2 > "$HOME/ytdlp.stderr"
process_group > "$HOME/ytdlp.pgid"
echo $$ > "$HOME/ytdlp.pid"
)" + behaviour);
  }

  // `fields` are laid over a minimal request: a key that is already there, such as URL, is
  // replaced, and a new one is added. A refusal is an ordinary reply too, hence exit code 0 is
  // expected for errors as well as for results.
  json resolve(json fields = json::object(), const std::map<std::string, std::string>& env = {}) {
    json body = {{"Action", "resolve"}, {"URL", kPage}};
    for (auto& [key, value] : fields.items()) body[key] = value;
    HostRun run = request(home.path(), body.dump(), env);
    EXPECT_EQ(run.exitCode, 0);
    return run.reply();
  }

  // Gives bare file names, not paths, of the cookie files now in the state folder.
  std::vector<std::string> cookieFiles() const {
    std::vector<std::string> out;
    for (const auto& name : listDir(state)) {
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      if (name.rfind("cookies-", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

// The exit status counts before the output: a URL printed by a run that failed is dropped. From a
// good run the first field between white space becomes "url", and "silent" is true when further
// fields follow. The tab case has three fields, so it gives ".../1" and true; a single field gives
// false.
TEST_F(Resolve, ReplyFollowsWhatYtDlpPrints) {
  struct Case {
    const char* name;
    std::string behaviour;
    json reply;
  } cases[] = {
      {"one URL",
       "echo https://cdn.example/a.mp4\n",
       {{"url", "https://cdn.example/a.mp4"}, {"silent", false}}},
      {"two URLs on two lines",
       "printf 'https://cdn.example/v\\nhttps://cdn.example/a\\n'\n",
       {{"url", "https://cdn.example/v"}, {"silent", true}}},
      {"three URLs on one line with tabs",
       "printf '  https://cdn.example/1\\thttps://cdn.example/2 https://cdn.example/3'\n",
       {{"url", "https://cdn.example/1"}, {"silent", true}}},
      {"URL printed but failed",
       "echo https://cdn.example/a.mp4\nexit 1\n",
       {{"error", kCouldNot}}},
      {"killed by a signal",
       "echo https://cdn.example/a.mp4\nkill -9 $$\n",
       {{"error", kCouldNot}}},
      {"only white space", "printf ' \\n\\t\\n'\n", {{"error", kCouldNot}}},
      {"an ERROR line the table knows",
       "echo 'ERROR: [generic] a: Unable to download webpage: HTTP Error 410: Gone' >&2\nexit 1\n",
       {{"error",
         "The site says this video is gone for good (HTTP 410 Gone), so it cannot be "
         "saved any more."}}},
      {"an ERROR line it does not know, a URL's query taken out",
       "echo 'ERROR: odd trouble at https://cdn.example/v?sig=abc' >&2\nexit 1\n",
       {{"error", "Could not resolve a playable URL: odd trouble at https://cdn.example/v."}}},
      {"an ERROR line from a run that succeeded counts for nothing",
       "echo 'ERROR: odd' >&2\necho https://cdn.example/a.mp4\n",
       {{"url", "https://cdn.example/a.mp4"}, {"silent", false}}},
      {"first field not a web URL",
       "echo ftp://cdn.example/a.mp4 https://cdn.example/b\n",
       {{"error", "Only HTTP and HTTPS video URLs are supported."}}},
      // A reply that would not fit a frame still answers, briefly.
      {"a URL longer than a frame",
       "printf https://cdn.example/; head -c 1200000 /dev/zero | tr '\\0' a; echo\n",
       {{"error", "The answer was too large to send."}}},
      {"first field on a refused service",
       "echo https://r1.googlevideo.com/videoplayback\n",
       {{"error", "YouTube downloads are unavailable."}}},
  };
  for (const auto& c : cases) {
    // The script is overwritten for each case, while the home and its state folder are shared by
    // the whole table.
    fakeDownloader(c.behaviour);
    // The whole object is compared, so an unexpected extra field in the reply fails the case too.
    EXPECT_EQ(resolve(), c.reply) << c.name;
  }
}

TEST_F(Resolve, ArgumentsStreamsAndCookieFile) {
  fakeDownloader("echo https://cdn.example/a.mp4\n");
  json cookie = {
      {"Domain", "page.example"}, {"Path", "/"}, {"Name", "k"}, {"Value", "v"}, {"HostOnly", true}};
  // The cookie's Domain equals the host of kPage, so the request passes the cookie check and
  // yt-dlp is started with a cookie file.
  json reply = resolve({{"UserAgent", "UA/2"}, {"EdgeSiteCookies", json::array({cookie})}});
  EXPECT_EQ(reply["url"], "https://cdn.example/a.mp4");
  // The rest of the file name is not known beforehand, so the path is taken from what the fake
  // received and then used in the expected argument list.
  const std::string cookiePath = readText(home / "ytdlp.cookiepath");
  EXPECT_EQ(cookiePath.rfind(state + "/cookies-", 0), 0u) << cookiePath;
  // The order is part of the check. "--" ends the options, so the URL after it can't be read as
  // one. In the format, yt-dlp takes the first alternative it can satisfy: the best MP4, then the
  // best of any type, then a video-only stream.
  EXPECT_EQ(lines(readText(home / "ytdlp.args")),
            (std::vector<std::string>{"--ignore-config", "--no-playlist", "--socket-timeout", "20",
                                      "--referer", kPage, "--user-agent", "UA/2", "--cookies",
                                      cookiePath, "--get-url", "--format",
                                      "best[ext=mp4]/best/bestvideo", "--", kPage}));
  EXPECT_TRUE(cookieFiles().empty()) << "the cookie file must go when the call ends";
  // The host's own standard input is the browser's message channel; a child that inherited it
  // could swallow bytes of it.
  EXPECT_EQ(readText(home / "ytdlp.stdin"), "/dev/null\n");
  // Standard error is a pipe of the host's, which reads the reason of a failure there.
  const std::string err = readText(home / "ytdlp.stderr");
  // Two spellings are accepted, as the probe's answer for a pipe differs between systems; the text
  // after "pipe:" is not fixed, so only the start is compared.
  EXPECT_TRUE(err.rfind("pipe:", 0) == 0 || err == "descriptor 2\n") << err;
  // yt-dlp leads a process group of its own, which the time-out kills.
  EXPECT_EQ(readText(home / "ytdlp.pgid"), readText(home / "ytdlp.pid"));
}

TEST_F(Resolve, DouyinPagesAreRewrittenToTheirCanonicalAddress) {
  fakeDownloader("echo https://cdn.example/a.mp4\n");
  const std::string id19 = "7412345678901234567";
  const std::string original = "https://v.example/media";
  struct Case {
    const char* name;
    // An empty `url` marks a case that must be refused. The 24-digit ID is larger than a 64-bit
    // integer can hold, so IDs have to be handled as text to pass.
    std::string referer, videoID, url;
  } cases[] = {
      {"note page", "https://www.douyin.com/note/1?x=1", id19,
       "https://www.douyin.com/note/" + id19},
      {"video page", "https://www.douyin.com/user/abc", id19,
       "https://www.douyin.com/video/" + id19},
      {"path only starting with /note", "https://www.douyin.com/notes/1", id19,
       "https://www.douyin.com/video/" + id19},
      {"note in capitals", "https://www.douyin.com/NOTE/1", id19,
       "https://www.douyin.com/video/" + id19},
      {"escaped note path", "https://www.douyin.com/%6Eote/1", id19,
       "https://www.douyin.com/note/" + id19},
      {"explicit port dropped", "https://www.douyin.com:8443/note/1", id19,
       "https://www.douyin.com/note/" + id19},
      {"24 digits", "https://www.douyin.com/note/1", std::string(24, '9'),
       "https://www.douyin.com/note/" + std::string(24, '9')},
      {"25 digits", "https://www.douyin.com/note/1", std::string(25, '9'), original},
      {"a letter in the ID", "https://www.douyin.com/note/1", "123a", original},
      {"host in capitals", "https://WWW.DOUYIN.COM/note/1", id19, original},
      {"another host", "https://douyin.com/note/1", id19, original},
      {"no referrer", "", id19, original},
      {"referrer refused by the policy", "ftp://www.douyin.com/note/1", id19, ""},
  };
  // The argument file is deleted before each request; otherwise a case in which yt-dlp never
  // started could pass on the arguments of the case before.
  for (const auto& c : cases) {
    ::unlink((home / "ytdlp.args").c_str());
    json reply = resolve({{"URL", original}, {"Referer", c.referer}, {"VideoID", c.videoID}});
    if (c.url.empty()) {
      EXPECT_EQ(reply, json({{"error", "Only HTTP and HTTPS video URLs are supported."}}))
          << c.name;
      continue;
    }
    auto args = lines(readText(home / "ytdlp.args"));
    // Six are needed to read args[5]: "--ignore-config", "--no-playlist", "--socket-timeout",
    // "20", "--referer" and its value. The assertion stops the test before an index runs past the
    // end.
    ASSERT_GE(args.size(), 6u) << c.name;
    EXPECT_EQ(args.back(), c.url) << c.name;
    // The referrer is passed on unchanged even where the address was rewritten. With none in the
    // request, the page's own URL takes its place.
    EXPECT_EQ(args[5], c.referer.empty() ? original : c.referer) << c.name << ": --referer";
  }
}

// The fake writes "ytdlp.pid" on every start, so the absence of that file proves that the refusal
// came first.
TEST_F(Resolve, RefusalsBeforeYtDlpRuns) {
  fakeDownloader("echo https://cdn.example/a.mp4\n");
  json foreign = {{"Domain", "other.example"}, {"Path", "/"}, {"Name", "k"}, {"Value", "v"}};
  struct Case {
    const char* name;
    json fields;
    std::map<std::string, std::string> env;
    bool withTool;
    std::string error;
  } cases[] = {
      {"cookies of another site",
       {{"EdgeSiteCookies", json::array({foreign})}},
       {},
       true,
       "The browser cookies do not match this video source."},
      {"cookies tested against the rewritten host",
       {{"Referer", "https://www.douyin.com/note/1"},
        {"VideoID", "12"},
        {"EdgeSiteCookies",
         json::array(
             {{{"Domain", "page.example"}, {"Path", "/"}, {"Name", "k"}, {"Value", "v"}}})}},
       {},
       true,
       "The browser cookies do not match this video source."},
      {"page URL refused",
       {{"URL", "https://youtu.be/abc"}},
       {},
       true,
       "YouTube downloads are unavailable."},
      {"yt-dlp nowhere",
       json::object(),
       {{"PATH", "/nonexistent"}},
       false,
       "Vornelle could not find yt-dlp. Run install.command from the complete Mac package."},
  };
  // A yt-dlp in a system folder is found even with PATH set to /nonexistent, so on such a machine
  // the last case can't be brought about.
  const std::string systemYtDlp = systemFolderHolding("yt-dlp");
  for (const auto& c : cases) {
    if (!c.withTool && !systemYtDlp.empty()) continue;
    if (!c.withTool) ::unlink((bin + "/yt-dlp").c_str());
    ::unlink((home / "ytdlp.pid").c_str());
    EXPECT_EQ(resolve(c.fields, c.env), json({{"error", c.error}})) << c.name;
    EXPECT_FALSE(exists(home / "ytdlp.pid")) << c.name;
    EXPECT_TRUE(cookieFiles().empty()) << c.name;
  }
  // The skip comes after the loop so that the other cases have run; a failure among them still
  // fails the test.
  if (!systemYtDlp.empty()) {
    GTEST_SKIP() << "\"yt-dlp nowhere\" left out: " << systemYtDlp << "/yt-dlp is always found";
  }
}

// The one case that has to wait for the built-in 25-second limit. Like the
// one-file release of yt-dlp, the stand-in does its work in a child process
// (which holds the output pipe), and the time-out must end both.
TEST_F(Resolve, SlowYtDlpIsKilledWithItsChildrenAndItsCookieFileRemoved) {
  // The URL is printed at once and "wait" then keeps the shell alive, so the reply must be an
  // error although usable output had already arrived. "$!" is the process ID of the sleep, the
  // child whose end is tested as well.
  fakeDownloader(
      "echo https://cdn.example/a.mp4\n"
      "sleep 600 &\n"
      "echo $! > \"$HOME/worker.pid\"\n"
      "wait\n");
  json cookie = {{"Domain", "page.example"}, {"Path", "/"}, {"Name", "k"}, {"Value", "v"}};
  EXPECT_EQ(resolve({{"EdgeSiteCookies", json::array({cookie})}}), json({{"error", kCouldNot}}));
  EXPECT_TRUE(cookieFiles().empty());
  for (const char* name : {"ytdlp.pid", "worker.pid"}) {
    const pid_t pid = std::stoi(readText(home / name));
    // A killed process may stay visible for a moment after the reply, hence the polling instead of
    // a single look.
    EXPECT_TRUE(eventually([pid] { return processGone(pid); }, 5))
        << name << ": yt-dlp's process " << pid << " outlived the time-out";
  }
}

// A host that is told to end while yt-dlp works (the browser closing the
// port, logging out) takes yt-dlp, its children and the cookie file with it.
TEST_F(Resolve, SignalsEndYtDlpAndRemoveTheCookieFile) {
  // "ytdlp.all" lets TearDown end the group if an assertion stops the test halfway. "worker.pid"
  // is written after "ytdlp.pid", so once it has content both IDs can be read.
  fakeDownloader(
      "echo $$ >> \"$HOME/ytdlp.all\"\n"
      "sleep 600 &\n"
      "echo $! > \"$HOME/worker.pid\"\n"
      "wait\n");
  json cookie = {{"Domain", "page.example"}, {"Path", "/"}, {"Name", "k"}, {"Value", "v"}};
  // {cookie} becomes an array of one: nlohmann makes an object from a brace list only when every
  // element is a pair that starts with a string.
  const json body = {{"Action", "resolve"}, {"URL", kPage}, {"EdgeSiteCookies", {cookie}}};
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    ::unlink((home / "worker.pid").c_str());
    LiveHost host(home.path());
    ASSERT_TRUE(host.started());
    host.send(frame(body.dump()));
    // "worker.pid" was deleted before this host started, so content in it means that this host's
    // yt-dlp is at work and not the one of the signal before.
    ASSERT_TRUE(eventually([&] { return !readText(home / "worker.pid").empty(); }, 30)) << sig;
    // Shows that there is a file to remove; without it the empty list expected below would prove
    // nothing.
    ASSERT_EQ(cookieFiles().size(), 1u) << sig;
    host.signal(sig);
    std::optional<int> ended = host.waitForExit(30);
    ASSERT_TRUE(ended) << sig;
    // The host must be ended by the signal itself. A clean-up that finished with a normal exit
    // would leave WIFSIGNALED false, and whoever started the host could not tell that it was
    // stopped.
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == sig) << sig << ": " << *ended;
    EXPECT_EQ(cookieFiles(), std::vector<std::string>{}) << sig;
    for (const char* name : {"ytdlp.pid", "worker.pid"}) {
      const pid_t pid = std::stoi(readText(home / name));
      EXPECT_TRUE(eventually([pid] { return processGone(pid); }, 5))
          << sig << ": " << name << " " << pid << " outlived the host";
    }
  }
}

// A host killed outright leaves its cookie file; the next host that writes
// one removes it, but never the file of a host that still runs.
TEST_F(Resolve, CookieFilesOfKilledHostsGoWithTheNextCookies) {
  // Each run notes its process (the leader of its group); while "slow"
  // exists it works on and on, like yt-dlp on a server that never answers.
  fakeDownloader(
      "echo $$ >> \"$HOME/ytdlp.all\"\n"
      "if [ -e \"$HOME/slow\" ]; then sleep 600 & wait; fi\n"
      "echo https://cdn.example/a.mp4\n");
  json cookie = {{"Domain", "page.example"}, {"Path", "/"}, {"Name", "k"}, {"Value", "v"}};
  const json body = {{"Action", "resolve"}, {"URL", kPage}, {"EdgeSiteCookies", {cookie}}};
  // Returns once one more fake has noted itself. The count is compared with the one before because
  // the list grows over the whole test. The cookie file's path is an argument of yt-dlp, so the
  // file has been written by then. "slow" must exist before the call, or the fake finishes at
  // once.
  auto startSlow = [&](LiveHost& host) {
    const size_t before = lines(readText(home / "ytdlp.all")).size();
    host.send(frame(body.dump()));
    return eventually([&] { return lines(readText(home / "ytdlp.all")).size() > before; }, 30);
  };
  writeText(home / "slow", "");

  LiveHost running(home.path());
  ASSERT_TRUE(startSlow(running));
  // Remembered by name, so that the later checks show that this very file survived and not just
  // some file.
  const std::vector<std::string> held = cookieFiles();
  ASSERT_EQ(held.size(), 1u);

  LiveHost killed(home.path());
  ASSERT_TRUE(startSlow(killed));
  // The host dies at once, but its yt-dlp sleeps on in a group of its own; TearDown ends it
  // through "ytdlp.all".
  killed.killNow();
  ASSERT_EQ(cookieFiles().size(), 2u) << "SIGKILL runs no clean-up";

  ::unlink((home / "slow").c_str());
  // With "slow" gone new fakes finish at once. The two already sleeping have passed their test of
  // it and are not affected.
  EXPECT_EQ(resolve(), json({{"url", "https://cdn.example/a.mp4"}, {"silent", false}}));
  EXPECT_EQ(cookieFiles().size(), 2u) << "a request without cookies sweeps nothing";
  // This request writes a third file. It sweeps the killed host's file and removes its own at the
  // end, which leaves the one in `held`.
  EXPECT_EQ(resolve({{"EdgeSiteCookies", {cookie}}}),
            json({{"url", "https://cdn.example/a.mp4"}, {"silent", false}}));
  EXPECT_EQ(cookieFiles(), held) << "only the running host's file stays";

  // The running host still owns its file and removes it on SIGTERM, so the folder ends up without
  // cookie files.
  running.signal(SIGTERM);
  ASSERT_TRUE(running.waitForExit(30));
  EXPECT_EQ(cookieFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vornelle::testing
