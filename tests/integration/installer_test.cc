// `install`, run as the user runs it: a copy of the built host inside an
// unpacked package folder, started with "install" and a temporary HOME.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/files.h"
#include "client_harness.h"
#include "updates/ytdlp_layout.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each pair is a tool's name in the installed bin/ and its path inside the package. The tests
// address rows by number through Package::tool (0 is yt-dlp, 1 ffmpeg, 2 ffprobe), and their loops
// stop at a literal 3, so a reordered or added row has to be carried through them.
const char* const kTools[][2] = {
    {"yt-dlp", "tools/yt-dlp"},
    {"ffmpeg", "tools/amd64/ffmpeg"},
    {"ffprobe", "tools/amd64/ffprobe"},
};
// The browser looks a native messaging host up by name, so this is the manifest's "name" value
// with ".json" added; expectedManifest spells the same name out again.
constexpr const char* kManifestName = "com.quendra.video_downloader.json";
// The whole standard output of a successful installation that ends without a Deno in bin/. Tests
// compare it exactly, so a changed word or an extra line printed by the installer fails them.
constexpr const char* kNoDenoNotice =
    "This package has no Deno, which yt-dlp needs for YouTube; install a complete Vornelle "
    "package to save YouTube videos.\n";

// The exit code stays -1 when the program could not be started or was ended by a signal, so
// neither case can be taken for the 0 or 1 the tests expect.
struct InstallRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A complete package without Deno, together with an empty home to install into. Tests damage or
// extend the package after construction and then call install(), which may be called again on the
// same object to install over the first result.
class Package {
 public:
  Package() {
    makeDirs(root / "tools/amd64");
    writeText(program(), readText(hostPath()), 0755);
    // The contents differ from tool to tool, so a mix-up of two files shows. The mode is 0644 on
    // purpose: the 0700 expected of the installed copies cannot have been carried over from here.
    for (const auto& tool : kTools)
      writeText(root / tool[1], std::string("bytes of ") + tool[0], 0644);
  }
  std::string program() const { return root / "vornelle-host"; }
  std::string tool(size_t index) const { return root / kTools[index][1]; }
  std::string stateDir() const { return home / "Library/Application Support/Vornelle"; }
  // `browser` is a path below Application Support and may have more than one part, as in
  // "Google/Chrome".
  std::string support(const std::string& browser) const {
    return home / ("Library/Application Support/" + browser);
  }
  std::string manifest(const std::string& browser) const {
    return support(browser) + "/NativeMessagingHosts/" + kManifestName;
  }

  // The package's program, started as the user starts it, output captured in
  // files; `wrapper` (a program and its arguments) runs it when given.
  InstallRun install(std::vector<std::string> wrapper = {}) const {
    const std::string outPath = logs / "out", errPath = logs / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is at its end from the start, so an installer that reads it gets nothing
    // instead of waiting on the terminal of whoever runs the tests.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // With a wrapper the command line becomes wrapper, program, "install"; without one it is
    // program, "install". The first word is what gets spawned, and posix_spawn does not search
    // PATH, so a wrapper has to begin with a path to its program.
    std::vector<std::string> words = std::move(wrapper);
    words.insert(words.end(), {program(), "install"});
    // These pointers lead into the strings of `words`, which must therefore not be changed or
    // resized between here and the spawn.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string homeVar = "HOME=" + home.path(), pathVar = "PATH=/usr/bin:/bin";
    // This is the child's entire environment. Nothing is inherited from the test process, so HOME
    // is the temporary folder whatever the developer's own settings are.
    char* envp[] = {homeVar.data(), pathVar.data(), nullptr};
    InstallRun run;
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after waitpid has returned, when the installer has finished writing.
    run.out = readText(outPath);
    run.err = readText(errPath);
    return run;
  }

  TempDir root;
  TempDir home;
  TempDir logs;
};

// The manifest byte for byte: no spaces, and the keys in alphabetical order. `hostCopy` is
// inserted without JSON escaping, so this holds for paths without quotes, backslashes or control
// characters.
std::string expectedManifest(const std::string& hostCopy) {
  std::string origins;
  for (auto origin : config::kAllowedOrigins) {
    // The first origin gets an opening quote alone, later ones a comma before it: origins a and b
    // give "a","b".
    origins += (origins.empty() ? "\"" : ",\"") + std::string(origin) + "\"";
  }
  return "{\"allowed_origins\":[" + origins +
         "],\"description\":\"Vornelle for macOS\",\"name\":\"com.quendra.video_downloader\","
         "\"path\":\"" +
         hostCopy + "\",\"type\":\"stdio\"}";
}

// The state after a plain installation. Tools are compared with what the package holds now, so a
// test that alters the package between two runs checks for the newer contents. The listings are
// exact: a bin/ that also has Deno or a yt-dlp directory build does not pass, and tests of those
// make their own checks.
void expectInstalled(const Package& package) {
  const std::string state = package.stateDir();
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(state + "/bin"), 0700u);
  // The update lock, which the installer holds while it changes bin/yt-dlp.
  EXPECT_THAT(listDir(state), ElementsAre("bin", "tools-update.lock", "vornelle-host"));
  EXPECT_THAT(listDir(state + "/bin"), ElementsAre("ffmpeg", "ffprobe", "yt-dlp"));
  for (size_t i = 0; i < 3; ++i) {
    const std::string copy = state + "/bin/" + kTools[i][0];
    EXPECT_EQ(readText(copy), readText(package.tool(i))) << copy;
    EXPECT_EQ(modeOf(copy), 0700u) << copy;
  }
  EXPECT_EQ(readText(state + "/vornelle-host"), readText(hostPath()));
  EXPECT_EQ(modeOf(state + "/vornelle-host"), 0700u);
  // These two are expected even in a home that had no folder for them; the other browsers are
  // registered when their folder is already there.
  for (const char* browser : {"Google/Chrome", "Microsoft Edge"}) {
    SCOPED_TRACE(browser);
    // The browsers start the copy in the state directory, never the package.
    EXPECT_EQ(readText(package.manifest(browser)), expectedManifest(state + "/vornelle-host"));
    EXPECT_EQ(modeOf(package.manifest(browser)), 0600u);
    EXPECT_EQ(modeOf(package.support(browser) + "/NativeMessagingHosts"), 0755u);
    EXPECT_THAT(listDir(package.support(browser) + "/NativeMessagingHosts"),
                ElementsAre(kManifestName));
  }
}

TEST(Installer, InstallsToolsHostAndManifests) {
  ::umask(022);
  Package package;
  InstallRun run = package.install();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kNoDenoNotice);
  EXPECT_EQ(run.err, "");
  expectInstalled(package);
  // The home began empty, so these folders are the installer's own work, and a folder for any
  // further browser would fail here.
  EXPECT_THAT(listDir(package.home / "Library/Application Support"),
              ElementsAre("Google", "Microsoft Edge", "Vornelle"));
}

// A power cut right after installation must not leave an empty host, tool or
// manifest: each file's data is flushed before the rename that names it.
// strace shows the order of the flushes and renames the installer makes.
TEST(Installer, EveryInstalledFileIsFlushedBeforeItTakesItsName) {
  Package package;
  const std::string trace = package.logs / "trace";
  std::string why;
  std::vector<std::string> wrapper = syncTraceWrapper(trace, &why);
  if (wrapper.empty()) GTEST_SKIP() << why;
  InstallRun run = package.install(wrapper);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectInstalled(package);

  // Keyed by the path a file had when it was flushed. A rename event carries its source in `path`,
  // so flushing X and then renaming X to Y finds X marked, while a source that was not flushed is
  // created by operator[] as false and fails the check.
  std::map<std::string, bool> flushed;
  std::vector<std::string> targets;
  for (const SyncEvent& event : readSyncTrace(trace)) {
    if (event.flush) {
      flushed[event.path] = true;
      continue;
    }
    EXPECT_TRUE(flushed[event.path])
        << event.target << " took its name before its data was flushed";
    targets.push_back(baseName(event.target));
  }
  // The test does not fix the order in which files are installed, so the names are sorted first.
  // The manifest name appears twice, once for Chrome and once for Edge, and the exact list also
  // shows that all six files arrived by a rename.
  std::sort(targets.begin(), targets.end());
  EXPECT_THAT(targets, ElementsAre(kManifestName, kManifestName, "ffmpeg", "ffprobe",
                                   "vornelle-host", "yt-dlp"));
}

TEST(Installer, ModesDoNotFollowThePackageOrTheUmask) {
  Package package;
  // yt-dlp becomes 0755 and the other two 0400, one mode wider and one narrower than the 0700 that
  // has to come out.
  for (size_t i = 0; i < 3; ++i) ::chmod(package.tool(i).c_str(), i == 0 ? 0755 : 0400);
  // The umask belongs to the whole process and passes to the spawned installer. It is put back
  // right after the run so that later tests in this process do not inherit 077.
  const mode_t old = ::umask(077);
  InstallRun run = package.install();
  ::umask(old);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(modeOf(package.stateDir() + "/bin/" + kTools[i][0]), 0700u);
  }
  EXPECT_EQ(modeOf(package.stateDir() + "/vornelle-host"), 0700u);
  EXPECT_EQ(modeOf(package.manifest("Google/Chrome")), 0600u);
}

TEST(Installer, ToolsBehindSymbolicLinksAreCopied) {
  Package package;
  for (size_t i = 0; i < 3; ++i) {
    const std::string real = package.root / (std::string("real-") + kTools[i][0]);
    writeText(real, std::string("linked ") + kTools[i][0], 0644);
    ::unlink(package.tool(i).c_str());
    // symlink fails when the name is taken, which is why the packaged file was unlinked first.
    ASSERT_EQ(::symlink(real.c_str(), package.tool(i).c_str()), 0);
  }
  InstallRun run = package.install();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readText(package.stateDir() + "/bin/ffmpeg"), "linked ffmpeg");
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and report a regular file in both
  // cases.
  ASSERT_EQ(::lstat((package.stateDir() + "/bin/ffmpeg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a copy, not a link";
}

TEST(Installer, AnUnusableToolStopsBeforeAnythingIsWritten) {
  // `arrange` spoils a fresh package and `tool` is the name the error must give. With all three
  // missing that is yt-dlp, so one tool is reported rather than a list.
  struct Case {
    const char* name;
    void (*arrange)(const Package&);
    const char* tool;
  };
  const Case cases[] = {
      {"AllMissing",
       [](const Package& p) {
         for (size_t i = 0; i < 3; ++i) ::unlink(p.tool(i).c_str());
       },
       "yt-dlp"},
      {"EmptyYtDlp", [](const Package& p) { writeText(p.tool(0), ""); }, "yt-dlp"},
      {"FfmpegLinksToAFolder",
       [](const Package& p) {
         ::unlink(p.tool(1).c_str());
         // An ASSERT inside these functions leaves the function alone. The failure is recorded,
         // and the loop below still runs the installer for that case.
         ASSERT_EQ(::symlink(p.root.path().c_str(), p.tool(1).c_str()), 0);
       },
       "ffmpeg"},
      {"FfmpegLinkDangles",
       [](const Package& p) {
         ::unlink(p.tool(1).c_str());
         ASSERT_EQ(::symlink((p.root / "gone").c_str(), p.tool(1).c_str()), 0);
       },
       "ffmpeg"},
      {"FfmpegLinksToAnEmptyFile",
       [](const Package& p) {
         // The link itself resolves, so this case passes only if the installer looks at the size
         // of the file behind it.
         writeText(p.root / "empty", "");
         ::unlink(p.tool(1).c_str());
         ASSERT_EQ(::symlink((p.root / "empty").c_str(), p.tool(1).c_str()), 0);
       },
       "ffmpeg"},
      {"YtDlpFolderWithoutItsProgram",
       [](const Package& p) {
         ::unlink(p.tool(0).c_str());
         // A folder is an accepted form of yt-dlp when it contains the build's program; here it
         // has nothing but _internal.
         makeDirs(p.tool(0) + "/_internal");
       },
       "yt-dlp"},
      {"FfprobeMissing", [](const Package& p) { ::unlink(p.tool(2).c_str()); }, "ffprobe"},
      {"FfprobeIsAFolder",
       [](const Package& p) {
         ::unlink(p.tool(2).c_str());
         makeDirs(p.tool(2));
       },
       "ffprobe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Package package;
    c.arrange(package);
    InstallRun run = package.install();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("Missing ") + c.tool +
                           ". Extract the complete Vornelle ZIP and try again.\n");
    // Not even Library may exist, so the tools have to be checked before the first folder is
    // created.
    EXPECT_THAT(listDir(package.home.path()), IsEmpty());
  }
}

// yt-dlp's directory build in place of the single file, as tools/yt-dlp/:
// its program finds _internal beside its own path with links resolved, as
// PyInstaller's bootloader does, and says when it runs.
void packDirectoryBuild(const Package& package, const std::string& version) {
  // The same path as the single file, which is removed so that a folder can take its name.
  const std::string build = package.tool(0);
  ::unlink(build.c_str());
  makeDirs(build + "/_internal/lib");
  writeText(build + "/_internal/lib/version", version + "\n", 0644);
  // The target is relative to _internal and stays inside the build, so this link has to survive
  // the copy, unlike the one that leads out in the refusal test.
  ASSERT_EQ(::symlink("lib/version", (build + "/_internal/version").c_str()), 0);
  writeText(build + "/" + std::string(directoryBuildProgram()),
            "#!/bin/sh\necho started >> '" + package.logs / "started" +
                "'\nself=$(readlink -f -- \"$0\") || exit 255\n"
                "exec cat \"${self%/*}/_internal/version\"\n",
            0755);
}

TEST(Installer, YtDlpsDirectoryBuildIsCopiedStartedOnceAndLinked) {
  Package package;
  packDirectoryBuild(package, "2026.10.26");
  const std::string trace = package.logs / "trace";
  std::string why;
  // An empty wrapper does not end this test: the installer then runs directly, and the flush
  // checks at the end are the part that is skipped.
  std::vector<std::string> wrapper = syncTraceWrapper(trace, &why);
  InstallRun run = package.install(wrapper);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string bin = package.stateDir() + "/bin";
  const std::vector<std::string> builds = namesStartingWith(bin, "yt-dlp-");
  // An ASSERT, because builds[0] is used from here on.
  ASSERT_EQ(builds.size(), 1u) << ::testing::PrintToString(listDir(bin));
  // The folder's name is the version, a hyphen and an ending the test leaves open. rfind with
  // position 0 matches at the start of the string or not at all.
  EXPECT_EQ(builds[0].rfind("yt-dlp-2026.10.26-", 0), 0u);
  EXPECT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::directory);
  EXPECT_EQ(modeOf(bin + "/" + builds[0]), 0700u);
  // Started at the installation: its version, then the floor's reading.
  EXPECT_FALSE(readText(package.logs / "started").empty());
  EXPECT_EQ(versionOutput(bin + "/yt-dlp"), "2026.10.26\n");
  EXPECT_EQ(readText(bin + "/" + builds[0] + "/_internal/version"), "2026.10.26\n");
  EXPECT_EQ(
      json::parse(readText(package.stateDir() + "/tools-update.json")).value("floorVersion", ""),
      "2026.10.26");
  for (const auto& name : listDir(package.stateDir())) {
    EXPECT_NE(name.rfind(".vornelle-", 0), 0u) << name;
  }
  if (wrapper.empty()) GTEST_SKIP() << "the flushes are not checked: " << why;
  // Every file of the build reached the disk before the folder took its
  // place in bin/.
  std::set<std::string> flushed;
  // Without this flag a trace that lacks the folder's rename would pass, since the check inside
  // the loop would never run.
  bool placed = false;
  for (const SyncEvent& event : readSyncTrace(trace)) {
    // Base names are enough here and full paths would not do: files are flushed under the folder's
    // earlier path, which the test does not know. Events come in order, so at the rename the set
    // holds just what was flushed before it.
    if (event.flush) flushed.insert(baseName(event.path));
    if (!event.flush && baseName(event.target) == builds[0]) {
      placed = true;
      EXPECT_TRUE(flushed.count(std::string(directoryBuildProgram())) == 1 &&
                  flushed.count("version") == 1)
          << ::testing::PrintToString(flushed);
    }
  }
  EXPECT_TRUE(placed);
}

TEST(Installer, ADirectoryBuildWithALinkLeadingOutInstallsNoneOfIt) {
  Package package;
  packDirectoryBuild(package, "2026.10.26");
  // Counted from _internal, the four steps lead to yt-dlp/, tools/, the package root and then its
  // parent, so the link leaves the build at the second step.
  ASSERT_EQ(::symlink("../../../..", (package.tool(0) + "/_internal/up").c_str()), 0);
  InstallRun run = package.install();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("was refused: \"_internal/up\" is a link that is absolute or leads out"),
            std::string::npos)
      << run.err;
  // The refusal has to come before the build's program is first started.
  EXPECT_TRUE(readText(package.logs / "started").empty());
  EXPECT_THAT(listDir(package.stateDir() + "/bin"), IsEmpty());
  // Unlike a missing tool, a refused build is found after bin/ and the lock have been made, so
  // those two remain. The host has not been copied.
  EXPECT_THAT(listDir(package.stateDir()), ElementsAre("bin", "tools-update.lock"));
}

TEST(Installer, ASecondRunReplacesEverything) {
  ::umask(022);
  Package package;
  ASSERT_EQ(package.install().exitCode, 0);
  const std::string state = package.stateDir();
  // Both contents and mode are wrong in these files, so a run that rewrites the bytes but keeps
  // the old mode is caught by expectInstalled.
  for (const char* stale : {"/bin/yt-dlp", "/bin/ffmpeg", "/bin/ffprobe", "/vornelle-host"}) {
    writeText(state + stale, "stale", 0644);
  }
  for (const char* browser : {"Google/Chrome", "Microsoft Edge"}) {
    writeText(package.manifest(browser), "{}", 0644);
  }
  // The package changes as well; otherwise a second run that put back the first run's tools could
  // not be told from one that copied the new ones.
  for (size_t i = 0; i < 3; ++i) writeText(package.tool(i), std::string("newer ") + kTools[i][0]);

  InstallRun run = package.install();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  expectInstalled(package);
  EXPECT_EQ(readText(state + "/bin/yt-dlp"), "newer yt-dlp");
}

// Deno is optional in a package: with it, it is installed as the other
// tools are; an installed one newer than the package's stays.
TEST(Installer, DenoFromThePackageUnlessANewerOneIsInstalled) {
  // In `installed`, nullptr and "" differ: the first means no file, the second a script that
  // prints no version and is replaced by the package's. The pair 2.9.6 and 2.10.0 needs the parts
  // compared as numbers, since as text "2.10.0" sorts before "2.9.6" and the newer one would be
  // overwritten.
  struct Case {
    const char* name;
    const char* packaged;   // nullptr: the package has none
    const char* installed;  // nullptr: none installed before
    const char* expected;   // bin/deno afterwards; nullptr: none
    const char* out;
  } cases[] = {
      {"none anywhere", nullptr, nullptr, nullptr, kNoDenoNotice},
      {"in the package", "2.9.6", nullptr, "2.9.6", ""},
      {"an older one installed", "2.9.6", "2.1.4", "2.9.6", ""},
      {"a newer one installed", "2.9.6", "2.10.0", "2.10.0", ""},
      {"an installed one that says no version", "2.9.6", "", "2.9.6", ""},
      {"installed before, the package has none", nullptr, "2.9.6", "2.9.6", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Package package;
    const std::string installed = package.stateDir() + "/bin/deno";
    if (c.packaged != nullptr) writeScript(package.root / "tools/deno", fakeDeno(c.packaged));
    if (c.installed != nullptr) {
      makeDirs(package.stateDir() + "/bin");
      writeText(installed, "#!/bin/sh\n" + (*c.installed ? fakeDeno(c.installed) : ""), 0700);
    }
    InstallRun run = package.install();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (c.expected == nullptr) {
      EXPECT_FALSE(exists(installed));
    } else {
      // The version is part of the script's text, so comparing the text tells which of the two
      // Denos is in place.
      EXPECT_EQ(readText(installed), "#!/bin/sh\n" + fakeDeno(c.expected));
      EXPECT_EQ(modeOf(installed), 0700u);
    }
  }
}

TEST(Installer, OtherBrowsersAreRegisteredOnlyWhenPresent) {
  const std::vector<std::string> others = {
      "Google/Chrome Beta",
      "Google/Chrome Dev",
      "Google/Chrome Canary",
      "Microsoft Edge Beta",
      "Microsoft Edge Dev",
      "Microsoft Edge Canary",
      "Chromium",
      "BraveSoftware/Brave-Browser",
      "BraveSoftware/Brave-Browser-Beta",
      "BraveSoftware/Brave-Browser-Nightly",
      "Vivaldi",
      "com.operasoftware.Opera",
      "com.operasoftware.OperaGX",
      "Arc/User Data",
      "Yandex/YandexBrowser",
  };
  // No other browser, two mixed selections and all of them. The selections include names that
  // share a parent or a prefix with absent ones, such as Chrome Canary without Chrome Beta, so a
  // match on part of a path would show.
  const std::vector<std::vector<std::string>> presentSets = {
      {},
      {"Chromium", "Arc/User Data", "Google/Chrome Canary"},
      {"BraveSoftware/Brave-Browser", "Vivaldi", "com.operasoftware.OperaGX", "Microsoft Edge Dev"},
      others};
  for (const auto& present : presentSets) {
    SCOPED_TRACE(::testing::PrintToString(present));
    ::umask(022);
    Package package;
    // Just the browser's own folder is made; NativeMessagingHosts inside it is left for the
    // installer to create.
    for (const auto& browser : present) makeDirs(package.support(browser));
    InstallRun run = package.install();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    expectInstalled(package);
    for (const auto& browser : others) {
      const bool wanted = std::find(present.begin(), present.end(), browser) != present.end();
      SCOPED_TRACE(browser);
      if (wanted) {
        EXPECT_EQ(readText(package.manifest(browser)),
                  expectedManifest(package.stateDir() + "/vornelle-host"));
        EXPECT_EQ(modeOf(package.manifest(browser)), 0600u);
      } else {
        // It is the browser's folder that must be absent, not merely the manifest: creating it
        // would make the browser look present to a later installation.
        EXPECT_FALSE(exists(package.support(browser)));
      }
    }
  }
}

TEST(Installer, AnOtherBrowserThatCannotBeRegisteredDoesNotFailTheInstallation) {
  Package package;
  makeDirs(package.support("Vivaldi"));
  // A second browser that can be registered, to show that the failure at Vivaldi does not keep the
  // others from their manifests.
  makeDirs(package.support("Arc/User Data"));
  // A file where the manifest folder belongs: that registration cannot succeed.
  writeText(package.support("Vivaldi") + "/NativeMessagingHosts", "not a folder");
  InstallRun run = package.install();
  EXPECT_EQ(run.exitCode, 0);
  // The failed registration is not reported on standard error either.
  EXPECT_EQ(run.err, "");
  expectInstalled(package);
  EXPECT_EQ(readText(package.support("Vivaldi") + "/NativeMessagingHosts"), "not a folder");
  EXPECT_EQ(readText(package.manifest("Arc/User Data")),
            expectedManifest(package.stateDir() + "/vornelle-host"));
}

TEST(Installer, AFailureAtEdgeKeepsChromeRegistered) {
  Package package;
  makeDirs(package.support("Microsoft Edge"));
  // The same obstacle as for Vivaldi above, but Edge is one of the two browsers the installation
  // requires, so here the run fails.
  writeText(package.support("Microsoft Edge") + "/NativeMessagingHosts", "in the way");
  InstallRun run = package.install();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, ::testing::HasSubstr("NativeMessagingHosts"));
  // Nothing is rolled back: Chrome's manifest stays, and the host it points to is in place, so the
  // two still belong together after the failed run.
  EXPECT_EQ(readText(package.manifest("Google/Chrome")),
            expectedManifest(package.stateDir() + "/vornelle-host"));
  EXPECT_EQ(readText(package.stateDir() + "/vornelle-host"), readText(hostPath()));
}

}  // namespace
}  // namespace vornelle::testing
