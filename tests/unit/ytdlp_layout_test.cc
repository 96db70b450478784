// yt-dlp's place in bin/: the link to the current directory build, the one
// before it for rollbacks, the single file of older installs, and the rule
// PyInstaller's bootloader follows to find _internal.
#include "updates/ytdlp_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/subprocess.h"
#include "download/tools.h"
#include "test_files.h"
#include "updates/build_use.h"

namespace vornelle {
namespace {

using testing::linkTarget;
using testing::listDir;
using testing::makeDirs;
using testing::namesStartingWith;
using testing::readText;
using testing::TempDir;
using testing::writeText;

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A directory build whose program, like PyInstaller's bootloader, looks for
// _internal beside its own path with every link resolved, and prints the
// version it finds there.
std::string unpackedBuild(const std::string& under, const std::string& version) {
  const std::string folder = under + "/unpacked-" + version;
  makeDirs(folder + "/_internal");
  writeText(folder + "/_internal/version", version + "\n");
  writeText(folder + "/" + std::string(directoryBuildProgram()),
            "#!/bin/sh\nself=$(readlink -f -- \"$0\") || exit 255\n"
            "exec cat \"${self%/*}/_internal/version\"\n",
            0755);
  return folder;
}

// What running `program` prints, "" when it fails.
std::string run(const std::string& program) {
  ProcessOptions options;
  options.program = program;
  options.pipeStdout = true;
  auto ran = runProcess(options);
  return ran && ran->status.success() ? ran->out : "";
}

// The build folders in bin/.
std::vector<std::string> builds(const std::string& bin) {
  return namesStartingWith(bin, "yt-dlp-");
}

class YtDlpLayout : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string state = dir / "state";
  const std::string bin = state + "/bin";
};

TEST_F(YtDlpLayout, TheBuildRunsThroughTheLinkAndNotThroughACopy) {
  makeDirs(bin);
  ASSERT_TRUE(installDirectoryBuild(state, unpackedBuild(state, "2026.10.26"), "2026.10.26").ok());
  EXPECT_EQ(run(bin + "/yt-dlp"), "2026.10.26\n");
  EXPECT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::directory);
  // What every caller runs is the link, which the bootloader resolves.
  auto found = findTool(state, "yt-dlp");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, bin + "/yt-dlp");
  // A hard link or a copy of the program beside bin/ finds no _internal.
  const std::string real = bin + "/" + linkTarget(bin + "/yt-dlp");
  ASSERT_EQ(::link(real.c_str(), (bin + "/hard-link").c_str()), 0);
  EXPECT_EQ(run(bin + "/hard-link"), "");
}

TEST_F(YtDlpLayout, ASingleFileMovesOverAndComesBackByRollback) {
  makeDirs(bin);
  writeText(bin + "/yt-dlp", "#!/bin/sh\necho 2026.06.01\n", 0700);
  const ino_t single = inodeOf(bin + "/yt-dlp");
  EXPECT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::singleFile);
  const std::string unpacked = unpackedBuild(state, "2026.10.26");
  const ino_t unpackedProgram = inodeOf(unpacked + "/" + std::string(directoryBuildProgram()));
  ASSERT_TRUE(installDirectoryBuild(state, unpacked, "2026.10.26").ok());

  ASSERT_EQ(builds(bin).size(), 1u);
  EXPECT_EQ(linkTarget(bin + "/yt-dlp"),
            builds(bin)[0] + "/" + std::string(directoryBuildProgram()));
  // The checked files keep their identity: one rename moved them.
  EXPECT_EQ(inodeOf(bin + "/yt-dlp"), unpackedProgram);
  EXPECT_EQ(inodeOf(bin + "/yt-dlp.previous"), single);
  EXPECT_EQ(run(bin + "/yt-dlp.previous"), "2026.06.01\n");

  ASSERT_TRUE(swapWithPrevious(state).ok());
  EXPECT_EQ(run(bin + "/yt-dlp"), "2026.06.01\n");
  EXPECT_EQ(run(bin + "/yt-dlp.previous"), "2026.10.26\n");
  ASSERT_TRUE(swapWithPrevious(state).ok());
  EXPECT_EQ(run(bin + "/yt-dlp"), "2026.10.26\n");
  EXPECT_EQ(run(bin + "/yt-dlp.previous"), "2026.06.01\n");
  for (const auto& name : listDir(bin)) EXPECT_NE(name.rfind(".vornelle-", 0), 0u) << name;
}

TEST_F(YtDlpLayout, KeepsTheCurrentAndThePreviousBuildOnly) {
  makeDirs(bin);
  for (const char* version : {"2026.10.26", "2026.11.30", "2026.12.12"}) {
    ASSERT_TRUE(installDirectoryBuild(state, unpackedBuild(state, version), version).ok());
  }
  EXPECT_EQ(run(bin + "/yt-dlp"), "2026.12.12\n");
  EXPECT_EQ(run(bin + "/yt-dlp.previous"), "2026.11.30\n");
  const auto left = builds(bin);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].rfind("yt-dlp-2026.11.30-", 0), 0u);
  EXPECT_EQ(left[1].rfind("yt-dlp-2026.12.12-", 0), 0u);
  // A build an install killed before its switch left behind goes at the
  // next one, as do the second names of a killed switch; what is not a
  // build's name stays, and so does another temporary file.
  makeDirs(bin + "/yt-dlp-2027.01.01-0123abcd/_internal");
  makeDirs(bin + "/yt-dlp-notes");
  ASSERT_EQ(::symlink("yt-dlp-2027.01.01-0123abcd/x", (bin + "/.vornelle-0123abcd-link").c_str()),
            0);
  ASSERT_EQ(::link((bin + "/yt-dlp.previous").c_str(),
                   (bin + "/.vornelle-0123abcd0123abcd-previous").c_str()),
            0);
  writeText(bin + "/.vornelle-0123abcd", "a file being written");
  removeUnusedBuilds(state);
  EXPECT_EQ(builds(bin), (std::vector<std::string>{left[0], left[1], "yt-dlp-notes"}));
  EXPECT_EQ(listDir(bin).front(), ".vornelle-0123abcd");
  EXPECT_FALSE(testing::exists(bin + "/.vornelle-0123abcd-link"));
  EXPECT_FALSE(testing::exists(bin + "/.vornelle-0123abcd0123abcd-previous"));
}

// A run holds its build: clean-up leaves a held build, takes it once it is
// free, and a run never gets a build on its way out.
TEST_F(YtDlpLayout, ABuildInUseStaysUntilItsRunEnds) {
  makeDirs(bin);
  ASSERT_TRUE(installDirectoryBuild(state, unpackedBuild(state, "2026.10.26"), "2026.10.26").ok());
  const std::string folder = bin + "/" + builds(bin)[0];
  const std::string program = folder + "/" + std::string(directoryBuildProgram());
  {
    BuildInUse used = useBuild(bin + "/yt-dlp");
    EXPECT_EQ(used.program, program);
    EXPECT_TRUE(used.lock.valid());
    EXPECT_FALSE(removeBuildUnlessInUse(folder));
    EXPECT_EQ(run(used.program), "2026.10.26\n");
    BuildInUse second = useBuild(bin + "/yt-dlp");  // runs share it
    EXPECT_TRUE(second.lock.valid());
  }
  EXPECT_TRUE(removeBuildUnlessInUse(folder));
  EXPECT_FALSE(testing::exists(folder));
  // A link into no build, and a single file, run as they are.
  BuildInUse dangling = useBuild(bin + "/yt-dlp");
  EXPECT_EQ(dangling.program, bin + "/yt-dlp");
  EXPECT_FALSE(dangling.lock.valid());
  ::unlink((bin + "/yt-dlp").c_str());
  writeText(bin + "/yt-dlp", "#!/bin/sh\n", 0700);
  BuildInUse single = useBuild(bin + "/yt-dlp");
  EXPECT_EQ(single.program, bin + "/yt-dlp");
  EXPECT_FALSE(single.lock.valid());
}

TEST_F(YtDlpLayout, RollbackNeedsAnotherBuildThatIsThere) {
  makeDirs(bin);
  writeText(bin + "/yt-dlp", "#!/bin/sh\necho 2026.06.01\n", 0700);
  ASSERT_TRUE(installDirectoryBuild(state, unpackedBuild(state, "2026.10.26"), "2026.10.26").ok());
  ASSERT_EQ(::unlink((bin + "/yt-dlp.previous").c_str()), 0);
  ASSERT_EQ(::symlink(linkTarget(bin + "/yt-dlp").c_str(), (bin + "/yt-dlp.previous").c_str()), 0);
  auto same = swapWithPrevious(state);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text(),
            "bin/yt-dlp.previous is the yt-dlp already in place; there is no earlier yt-dlp to go "
            "back to.");
  ASSERT_EQ(::unlink((bin + "/yt-dlp.previous").c_str()), 0);
  ASSERT_EQ(::symlink("yt-dlp-2026.01.01-0123abcd/x", (bin + "/yt-dlp.previous").c_str()), 0);
  auto gone = swapWithPrevious(state);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(),
            "bin/yt-dlp.previous names no yt-dlp that is still there; there is no earlier yt-dlp "
            "to go back to.");
  EXPECT_EQ(run(bin + "/yt-dlp"), "2026.10.26\n");
}

TEST_F(YtDlpLayout, ADirectoryBuildNeedsItsProgramAndItsContents) {
  const std::string good = unpackedBuild(dir.path(), "2026.10.26");
  EXPECT_TRUE(checkDirectoryBuild(good).ok());
  const std::string program = good + "/" + std::string(directoryBuildProgram());
  ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
  EXPECT_FALSE(checkDirectoryBuild(good).ok());
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const std::string moved = dir / "elsewhere";
  ASSERT_EQ(::rename((good + "/_internal").c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), (good + "/_internal").c_str()), 0);
  auto linked = checkDirectoryBuild(good);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text(), "The directory build holds no _internal folder.");
}

TEST_F(YtDlpLayout, RollbackNeedsAnEarlierOne) {
  makeDirs(bin);
  writeText(bin + "/yt-dlp", "#!/bin/sh\n", 0700);
  auto swapped = swapWithPrevious(state);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().text(), "There is no earlier yt-dlp to go back to.");
  EXPECT_EQ(readText(bin + "/yt-dlp"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace vornelle
