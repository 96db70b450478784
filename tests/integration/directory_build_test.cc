// yt-dlp's directory build as a user gets it: the newest yt-dlp behind a
// launcher that finds its _internal folder as PyInstaller's bootloader does
// (make_directory_build.sh), served signed by the local release server,
// installed over Debian's single file by an update, run by a resolve through
// bin/yt-dlp, named by the doctor, then rolled back. Linux only, with GnuPG
// and the newest yt-dlp (scripts/fetch-test-tools.sh); else skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/subprocess.h"
#include "host_harness.h"
#include "release_server.h"
#include "updates/ytdlp_layout.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

const std::string kDirectoryBuild = VORNELLE_TEST_DIRECTORY_BUILD;
const std::string kSingleFileVersion = "2023.03.04";  // Debian 12's yt-dlp

class DirectoryBuild : public ::testing::Test, public TestHome {
 protected:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "the release server's cases are Linux's";
#endif
    if (kKeyHome.empty()) GTEST_SKIP() << "no GnuPG when this build was configured";
    if (kDirectoryBuild.empty()) {
      GTEST_SKIP() << "no newest yt-dlp when this build was configured "
                      "(VORNELLE_TEST_NEWEST_YTDLP; scripts/test.sh sets it)";
    }
    if (::access("/usr/bin/yt-dlp", X_OK) != 0 || ::access("/usr/bin/ffmpeg", X_OK) != 0) {
      GTEST_SKIP() << "Debian's yt-dlp or ffmpeg is not installed";
    }
    server = sharedReleaseServer();
    folder = "directory-build-" + baseName(home.path());
    release = server->root + "/" + folder;
    makeDirs(release);
    mustRun("/bin/cp", {kDirectoryBuild, release + "/" + kAsset});
    writeText(release + "/SHA2-256SUMS", sha256Of(release + "/" + kAsset) + "  " + kAsset + "\n");
    signRelease(release, server->keyHome);
    // An install from before: Debian's yt-dlp as its single file.
    makeDirs(bin);
    mustRun("/bin/cp", {"/usr/bin/yt-dlp", bin + "/yt-dlp"});
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()},
            {"PATH", kBrowserPath},
            {"CURL_CA_BUNDLE", server->certificate},
            {"VORNELLE_TEST_RELEASE_URL", server->url(folder)}};
  }

  HostRun run(const std::string& program, const std::vector<std::string>& args,
              const std::string& input = "") {
    HostOptions options;
    options.program = program;
    options.args = args;
    options.input = input;
    options.env = env();
    options.timeoutSeconds = 240;
    return runHost(options);
  }

  // The doctor's yt-dlp row.
  json doctorRow() {
    HostRun doctor = run(VORNELLE_CLIENT_PATH, {"doctor", "--json"});
    for (const auto& row : json::parse(doctor.out, nullptr, false)) {
      if (row.value("check", "") == "yt-dlp") return row;
    }
    return json::object();
  }

  ReleaseServer* server = nullptr;
  std::string folder;
  std::string release;
  const std::string releaseHost = VORNELLE_RELEASE_HOST_REAL_PATH;
};

TEST_F(DirectoryBuild, AnUpdateInstallsItAResolveRunsItDoctorNamesItARollbackUndoesIt) {
  HostRun update = run(releaseHost, {"update-tools"});
  ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
  const json record = json::parse(readText(state + "/tools-update.json"));
  ASSERT_EQ(record.value("outcome", ""), "updated") << record.dump();
  const std::string installed = record.value("installedVersion", "");
  EXPECT_EQ(update.out,
            "yt-dlp was updated from " + kSingleFileVersion + " to " + installed + ".\n");
  EXPECT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::directory);
  EXPECT_EQ(buildAt(bin + "/yt-dlp.previous"), YtdlpBuild::singleFile);
  EXPECT_EQ(versionOutput(bin + "/yt-dlp"), installed + "\n");

  // A resolve runs it, as bin/yt-dlp, from its _internal folder.
  TempDir media;
  ASSERT_TRUE(
      mustRun("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                  "testsrc=duration=1:size=64x48:rate=10", media / "clip.mp4"})
          .empty());
  auto served = startMediaServer(media.path());
  ASSERT_TRUE(served.ok()) << served.error().text();
  Cleanup stopServer([&] {
    served->process.kill();
    (void)served->process.wait();
  });
  HostRun resolve =
      run(releaseHost, {testOrigin()},
          frame(json{{"Action", "resolve"}, {"URL", served->base + "/clip.mp4"}}.dump()));
  EXPECT_EQ(resolve.reply().value("url", ""), served->base + "/clip.mp4") << resolve.out;

  EXPECT_NE(
      doctorRow().value("detail", "").find(installed + " (directory build) at " + bin + "/yt-dlp"),
      std::string::npos)
      << doctorRow().dump();

  // Back to the single file, which the doctor names; the build stays for
  // the way forward again.
  HostRun back = run(releaseHost, {"update-tools", "--rollback"});
  EXPECT_EQ(back.exitCode, 0) << back.err;
  EXPECT_EQ(back.out, "yt-dlp " + kSingleFileVersion + " is back in place.\n");
  EXPECT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::singleFile);
  EXPECT_EQ(buildAt(bin + "/yt-dlp.previous"), YtdlpBuild::directory);
  EXPECT_EQ(versionOutput(bin + "/yt-dlp.previous"), installed + "\n");
  EXPECT_NE(doctorRow().value("detail", "").find(kSingleFileVersion + " (single file) at "),
            std::string::npos)
      << doctorRow().dump();
}

}  // namespace
}  // namespace vornelle::testing
