// "validateDirectory" and "chooseDirectory" through the built host, the folder
// picker played by the fake osascript of the test build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host_harness.h"
#include "policy/names.h"

namespace vornelle::testing {
namespace {

const std::string kPickerFailed = R"({"error":"Could not open the macOS folder picker."})";
const std::string kMissing =
    R"({"error":"The download folder does not exist or is inaccessible."})";
const std::string kNotAbsolute = R"({"error":"Enter an absolute macOS folder path."})";

std::string directoryReply(const std::string& folder) {
  return nlohmann::json{{"directory", folder}}.dump();
}

class FolderActions : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(home_ / "Downloads");
    makeDirs(home_ / "Save Here/Inner");
  }

  // The one reply frame of a request that the host must answer normally.
  std::string reply(const std::string& body) {
    HostRun run = request(home_.path(), body);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> frames = run.frames();
    EXPECT_EQ(frames.size(), 1u) << run.out;
    return frames.empty() ? std::string() : frames[0];
  }
  std::string validate(const std::string& directory) {
    return reply(nlohmann::json{{"Action", "validateDirectory"}, {"Directory", directory}}.dump());
  }
  std::string choose(const std::string& out, const std::string& err, int exitCode) {
    writeText(home_ / "fake-osascript.out", out);
    writeText(home_ / "fake-osascript.err", err);
    writeText(home_ / "fake-osascript.exit", std::to_string(exitCode));
    return reply(R"({"Action":"chooseDirectory"})");
  }

  TempDir home_;
};

TEST_F(FolderActions, ValidateAnswersTheCleanedFolder) {
  const std::string save = home_ / "Save Here";
  EXPECT_EQ(validate(save), directoryReply(save));
  EXPECT_EQ(validate(save + "/"), directoryReply(save));
  EXPECT_EQ(validate(home_.path() + "//Save Here/./Inner/../"), directoryReply(save));
  EXPECT_EQ(validate(""), directoryReply(home_ / "Downloads"));
  // A request without the key is the same as an empty folder.
  EXPECT_EQ(reply(R"({"Action":"validateDirectory"})"), directoryReply(home_ / "Downloads"));
}

TEST_F(FolderActions, ValidateRefusesWithTheErrorAlone) {
  writeText(home_ / "file", "x");
  EXPECT_EQ(validate("Save Here"), kNotAbsolute);
  EXPECT_EQ(validate("~/Downloads"), kNotAbsolute);
  EXPECT_EQ(reply(R"({"Action":"validateDirectory","Directory":"/tmp\u0000"})"), kNotAbsolute);
  EXPECT_EQ(validate(home_ / "none"), kMissing);
  EXPECT_EQ(validate(home_ / "file"), kMissing);
  ASSERT_EQ(::rmdir((home_ / "Downloads").c_str()), 0);
  EXPECT_EQ(validate(""), kMissing);
}

// A protected folder macOS keeps us out of is refused with where to allow
// it; the probe leaves nothing behind in a folder it may use.
TEST_F(FolderActions, ValidateSaysWhereToAllowAFolderMacOSRefuses) {
  EXPECT_EQ(validate(home_ / "Downloads"), directoryReply(home_ / "Downloads"));
  EXPECT_EQ(listDir(home_ / "Downloads"), std::vector<std::string>{}) << "the probe is removed";
  RefusedFolder refused(home_ / "Downloads");
  if (!refused.made) GTEST_SKIP() << "chattr +i is not possible here";
  EXPECT_EQ(nlohmann::json::parse(validate(home_ / "Downloads")).value("error", ""),
            kPrivacyRefused);
  // Outside the protected places a refusal is left to the download, as before.
  RefusedFolder elsewhere(home_ / "Save Here");
  EXPECT_EQ(validate(home_ / "Save Here"), directoryReply(home_ / "Save Here"));
}

TEST_F(FolderActions, ChooseRunsThePickerScriptAndAnswersTheFolder) {
  const std::string save = home_ / "Save Here";
  EXPECT_EQ(choose(save + "/\n", "", 0), directoryReply(save));
  EXPECT_EQ(readText(home_ / "fake-osascript.log"),
            "-e\nPOSIX path of (choose folder with prompt \"Choose a Vornelle save folder\")\n");
  // Only one line feed is the picker's; the root stays "/".
  EXPECT_EQ(choose("/\n", "", 0), directoryReply("/"));
  EXPECT_EQ(choose(save, "", 0), directoryReply(save));
}

TEST_F(FolderActions, ChooseDismissedIsCancelled) {
  EXPECT_EQ(choose("", "0:36: execution error: User canceled. (-128)\n", 1),
            R"({"cancelled":true})");
  EXPECT_EQ(choose("", "(-128)", 255), R"({"cancelled":true})");
}

TEST_F(FolderActions, ChooseFailuresAreReported) {
  // Any other error output, or "(-128)" anywhere but in the error output.
  EXPECT_EQ(choose("", "execution error: Not authorized (-1743)\n", 1), kPickerFailed);
  EXPECT_EQ(choose("(-128)\n", "", 1), kPickerFailed);
  EXPECT_EQ(choose("", "", 1), kPickerFailed);
  // A successful picker that names nothing is no choice of the Downloads folder.
  EXPECT_EQ(choose("", "", 0), kPickerFailed);
  EXPECT_EQ(choose("\n", "", 0), kPickerFailed);
  // The chosen path itself is checked like any other.
  EXPECT_EQ(choose(home_ / "gone" + "/\n", "", 0), kMissing);
  EXPECT_EQ(choose((home_ / "Save Here") + "/\n\n", "", 0), kMissing);
  EXPECT_EQ(choose("relative/\n", "", 0), kNotAbsolute);
}

}  // namespace
}  // namespace vornelle::testing
