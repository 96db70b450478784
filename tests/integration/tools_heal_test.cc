// A download that fails for a cause a newer yt-dlp fixes heals itself: the
// worker asks for an update at once (at most once an hour, never with
// updates off), and a newer signed release from the local release server
// makes the second run succeed. The installed yt-dlp and the releases are
// shell scripts (the releases packed as directory builds); the hosts are
// the ones built with the test release key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "download/download_queue.h"
#include "download/failure_reasons.h"
#include "host_harness.h"
#include "release_server.h"
#include "state/user_settings.h"
#include "updates/tools_update.h"
#include "updates/ytdlp_layout.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

const std::string kOld = "2026.06.01";
const std::string kNew = "2026.12.01";
const std::string kNewer = "2026.12.02";
const std::string kForbidden = "ERROR: unable to download video data: HTTP Error 403: Forbidden";

// A yt-dlp that answers --version and -v as `version` does, and does `work`
// for a download, noting each download in `marker` (beside fakeRelease's
// note of every run).
std::string fakeYtDlp(const std::string& marker, const std::string& version,
                      const std::string& work) {
  return fakeRelease(
      marker, version,
      "case \" $* \" in *\" -- \"*) echo download >> '" + marker + "'\n" + work + " ;; esac\n");
}
// One that fails every download with a 403 on the media.
std::string failingYtDlp(const std::string& marker, const std::string& version) {
  return fakeYtDlp(marker, version, "echo '" + kForbidden + "' >&2; exit 1");
}
std::string workingYtDlp(const std::string& marker, const std::string& version) {
  return fakeYtDlp(marker, version, "printf video > video.mp4; exit 0");
}
// How many downloads the program noting into `marker` ran.
size_t downloadsRun(const std::string& marker) {
  size_t count = 0;
  for (const auto& line : lines(readText(marker))) count += line == "download";
  return count;
}

class Heal : public ::testing::Test, public TestHome {
 protected:
  static inline std::unique_ptr<ReleaseServer> server;

  static void SetUpTestSuite() {
#ifdef __linux__
    if (!kKeyHome.empty()) server = std::make_unique<ReleaseServer>();
#endif
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    if (!server) GTEST_SKIP() << "the release cases need Linux and GnuPG";
    folder = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    release = server->root + "/" + folder;
    makeDirs(release);
    makeDirs(bin);
    makeDirs(save);
    mustRun("/bin/cp", {VORNELLE_RELEASE_HOST_PATH, host});
    writeScript(bin + "/ffmpeg", "exit 0\n");
    writeScript(bin + "/ffprobe", "exit 0\n");
    writeText(bin + "/yt-dlp", failingYtDlp(home / "ran-old", kOld), 0700);
    // The daily check ran two hours ago: only a failure may ask for one now.
    recordCheck(2 * 60 * 60, kOld);
  }

  void recordCheck(time_t secondsAgo, const std::string& installed) {
    json record = {{"checked", isoTimeUTC(std::time(nullptr) - secondsAgo)},
                   {"outcome", "current"},
                   {"installedVersion", installed},
                   {"offeredVersion", installed},
                   {"floorVersion", installed}};
    writeText(state + "/tools-update.json", record.dump(), 0600);
  }

  json download() { return finalStatus(start()); }

  // A download through the test host: its ID.
  std::string start(const std::string& url = "https://media.example/clip.mp4") {
    HostOptions options;
    options.program = host;
    options.args = {testOrigin()};
    options.input =
        frame(json({{"Action", "download"}, {"URL", url}, {"Directory", save}, {"Title", "Clip"}})
                  .dump());
    options.env = {{"HOME", home.path()},
                   {"CURL_CA_BUNDLE", server->certificate},
                   {"VORNELLE_TEST_RELEASE_URL", server->url(folder)}};
    json reply = runHost(options).reply();
    EXPECT_TRUE(reply.contains("id")) << reply.dump();
    return reply.value("id", "");
  }

  json statusOf(const std::string& id) const {
    return json::parse(readText(state + "/" + id + ".status"), nullptr, false);
  }

  // `updateEnds`: whatever the worker started ends with it.
  json finalStatus(const std::string& id, bool updateEnds = true) {
    json status;
    eventually(
        [&] {
          status = statusOf(id);
          return status.is_object() && status.value("state", "running") != "running";
        },
        120);
    if (updateEnds) {
      EXPECT_TRUE(eventually([&] { return !toolsUpdateRunning(state); }));
    }
    return status;
  }

  std::string folder;
  std::string release;
  const std::string host = home / "vornelle-host";
};

TEST_F(Heal, A403ThatANewerReleaseFixesEndsDoneWithOneUpdate) {
  publishRelease(release, workingYtDlp(home / "ran-new", kNew), server->keyHome);
  json status = download();
  EXPECT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_EQ(status.value("message", ""),
            "Vornelle updated yt-dlp to " + kNew + ", which fixed this download.");
  EXPECT_EQ(downloadsRun(home / "ran-old"), 1u) << "the old one failed once";
  EXPECT_EQ(downloadsRun(home / "ran-new"), 1u) << "the new one ran it once more";
  EXPECT_EQ(server->requests(folder),
            (std::vector<std::string>{"SHA2-256SUMS", "SHA2-256SUMS.sig", kAsset}));
  auto record = readUpdateRecord(state);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, "updated");
  EXPECT_EQ(record->installedVersion, kNew);
  ASSERT_EQ(status["files"].size(), 1u);
  EXPECT_EQ(readText(status["files"][0].get<std::string>()), "video");

  // Another failure within the hour asks for no update: the same cause
  // with the newest yt-dlp already installed says so and waits.
  writeText(bin + "/yt-dlp", failingYtDlp(home / "ran-failing", kNew), 0700);
  publishRelease(release, workingYtDlp(home / "ran-newer", kNewer), server->keyHome);
  json again = download();
  EXPECT_EQ(again.value("state", ""), "error");
  EXPECT_EQ(again.value("message", ""), causeSentence(FailureCause::mediaForbidden));
  EXPECT_EQ(server->requests(folder).size(), 3u) << "no second check within the hour";
  EXPECT_FALSE(exists(home / "ran-newer"));
}

// A download waiting for its heal gives its slot back: with one download at
// a time and the release held at the server, a healthy download runs and
// ends "done" meanwhile; the healed one then takes its turn again, and a
// cancel ends it while it waits for its heal.
TEST_F(Heal, ADownloadWaitingForItsHealGivesItsSlotBack) {
  ASSERT_TRUE(setMaxDownloads(state, 1).ok());
  // The old yt-dlp saves "healthy" and fails anything else with a 403.
  writeText(bin + "/yt-dlp",
            fakeYtDlp(home / "ran-old", kOld,
                      "case \" $* \" in *healthy*) printf video > video.mp4; exit 0 ;; esac\n"
                      "echo '" +
                          kForbidden + "' >&2; exit 1"),
            0700);
  publishRelease(release, workingYtDlp(home / "ran-new", kNew), server->keyHome);
  const std::string gate = release + "/SHA2-256SUMS.wait";  // held while it exists
  writeText(gate, "");
  Cleanup openGate([&] { ::unlink(gate.c_str()); });
  auto healing = [&] {
    const auto asked = server->requests(folder);
    return std::count(asked.begin(), asked.end(), "SHA2-256SUMS");
  };

  const std::string failing = start();
  ASSERT_TRUE(eventually([&] { return healing() == 1; }, 60));
  EXPECT_EQ(runningDownloads(state), 0) << "the slot is given back while the update runs";
  const json healthy = finalStatus(start("https://media.example/healthy.mp4"), false);
  EXPECT_EQ(healthy.value("state", ""), "done") << healthy.dump();
  EXPECT_EQ(statusOf(failing).value("state", ""), "running") << "still waiting for its heal";
  ::unlink(gate.c_str());
  const json healed = finalStatus(failing);
  EXPECT_EQ(healed.value("state", ""), "done") << healed.dump();
  EXPECT_EQ(healed.value("message", ""),
            "Vornelle updated yt-dlp to " + kNew + ", which fixed this download.");
  EXPECT_EQ(downloadsRun(home / "ran-new"), 1u) << "its second run, in a turn of its own";
  EXPECT_EQ(runningDownloads(state), 0);

  // Cancelled while it waits for its heal: "cancelled" at once.
  writeText(bin + "/yt-dlp", failingYtDlp(home / "ran-failing", kNew), 0700);
  publishRelease(release, workingYtDlp(home / "ran-newer", kNewer), server->keyHome);
  recordCheck(2 * 60 * 60, kNew);
  writeText(gate, "");
  const std::string cancelled = start();
  ASSERT_TRUE(eventually([&] { return healing() == 2; }, 60));
  EXPECT_EQ(request(home.path(), json({{"Action", "cancel"}, {"ID", cancelled}}).dump()).reply(),
            json({{"ok", true}}));
  const json ended = finalStatus(cancelled);
  EXPECT_EQ(ended.value("state", ""), "cancelled") << ended.dump();
  EXPECT_TRUE(exists(gate)) << "ended before the release came";
  EXPECT_FALSE(exists(home / "ran-newer"));
}

TEST_F(Heal, AFailingDirectoryBuildGivesWayToTheNewerOne) {
  // The yt-dlp that fails runs as its directory build, bin/yt-dlp a link
  // into it: the worker must see the newer build behind the same name.
  const std::string unpacked = state + "/failing-build";
  makeDirs(unpacked + "/_internal");
  writeText(unpacked + "/" + std::string(directoryBuildProgram()),
            failingYtDlp(home / "ran-old", kOld), 0700);
  ASSERT_TRUE(installDirectoryBuild(state, unpacked, kOld).ok());
  ASSERT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::directory);
  publishRelease(release, workingYtDlp(home / "ran-new", kNew), server->keyHome);
  json status = download();
  EXPECT_EQ(status.value("state", ""), "done") << status.dump();
  EXPECT_EQ(status.value("message", ""),
            "Vornelle updated yt-dlp to " + kNew + ", which fixed this download.");
  EXPECT_EQ(downloadsRun(home / "ran-old"), 1u);
  EXPECT_EQ(downloadsRun(home / "ran-new"), 1u);
  EXPECT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::directory);
  EXPECT_EQ(buildAt(bin + "/yt-dlp.previous"), YtdlpBuild::directory);
  EXPECT_EQ(readText(bin + "/yt-dlp.previous"), failingYtDlp(home / "ran-old", kOld));
}

TEST_F(Heal, NoNewerReleaseSaysSoAndOneFailingAgainSaysWhatWasTried) {
  // The release offered is the one installed: the check finds nothing newer.
  publishRelease(release, failingYtDlp(home / "ran-offered", kOld), server->keyHome);
  json status = download();
  EXPECT_EQ(status.value("state", ""), "error");
  EXPECT_EQ(status.value("message", ""), std::string(causeSentence(FailureCause::mediaForbidden)) +
                                             " No newer yt-dlp is out yet.");
  EXPECT_EQ(readUpdateRecord(state)->outcome, "current");

  // A newer release that fails the same way: tried once more, then told.
  recordCheck(2 * 60 * 60, kOld);
  publishRelease(release, failingYtDlp(home / "ran-new", kNew), server->keyHome);
  json again = download();
  EXPECT_EQ(again.value("state", ""), "error");
  EXPECT_EQ(again.value("message", ""), std::string(causeSentence(FailureCause::mediaForbidden)) +
                                            " Vornelle updated yt-dlp to " + kNew +
                                            " and tried once more.");
  EXPECT_EQ(downloadsRun(home / "ran-new"), 1u) << "once more, not again and again";
}

TEST_F(Heal, UpdatesOffOrACauseNoReleaseFixesAskForNothing) {
  publishRelease(release, workingYtDlp(home / "ran-new", kNew), server->keyHome);
  writeText(state + "/tools-update-off", "");
  EXPECT_EQ(download().value("message", ""), causeSentence(FailureCause::mediaForbidden));
  ::unlink((state + "/tools-update-off").c_str());
  writeText(bin + "/yt-dlp",
            fakeRelease(home / "ran-old", kOld,
                        "case \" $* \" in *\" -- \"*) echo 'ERROR: [generic] clip: Unable to "
                        "download webpage: HTTP Error 404: Not Found' >&2; exit 1 ;; esac\n"),
            0700);
  EXPECT_EQ(download().value("message", ""), causeSentence(FailureCause::notFound));
  EXPECT_EQ(server->requests(folder), std::vector<std::string>{});
  EXPECT_FALSE(exists(home / "ran-new"));
}

}  // namespace
}  // namespace vornelle::testing
