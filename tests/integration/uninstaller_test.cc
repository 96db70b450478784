// `uninstall` on homes that the real installer set up from a package layout:
// browser folders with a profile each, a user's video and files that only
// look like ours. Every case compares the whole tree below HOME before and
// after, file by file, with what was expected to go.
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "client_harness.h"
#include "state/state_store.h"

namespace vornelle::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kManifestName = "com.quendra.video_downloader.json";
constexpr const char* kDoneId = "0123456789abcdef0123456789abcdef";
constexpr const char* kStoppedId = "fedcba9876543210fedcba9876543210";
// Well-formed, but no download of ours has it.
constexpr const char* kForeignId = "aaaabbbbccccddddeeeeffff00001111";

const std::vector<std::string> kEveryBrowser = {
    "Google/Chrome",
    "Microsoft Edge",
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

// Every entry below a folder, by its path relative to it: its type and mode,
// and for files their content. A running worker rewrites its status file
// twice a second, through a temporary file beside it: of the status file only
// the existence counts, and temporary files in the state folder are left out.
using Tree = std::map<std::string, std::string>;

void snapshotInto(const std::string& root, const std::string& relative, Tree* out) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  if (relative.starts_with("Library/Application Support/Vornelle/.vornelle-")) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string facts = std::to_string(st.st_mode);
  if (S_ISREG(st.st_mode) && !relative.ends_with(".status")) facts += " " + readText(path);
  if (!relative.empty()) (*out)[relative] = facts;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& name : listDir(path)) {
      snapshotInto(root, relative.empty() ? name : relative + "/" + name, out);
    }
  }
}

// writeText with the folders above the file made first.
void plantFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  makeDirs(path.substr(0, path.rfind('/')));
  writeText(path, text, mode);
}

Tree snapshot(const std::string& root) {
  Tree out;
  snapshotInto(root, "", &out);
  return out;
}

// `tree` without the entries at and below each of `gone`.
Tree without(Tree tree, const std::vector<std::string>& gone) {
  for (const auto& path : gone) {
    EXPECT_TRUE(tree.count(path)) << path << " was expected to go but was not there";
    for (auto it = tree.begin(); it != tree.end();) {
      const bool below = it->first == path || it->first.starts_with(path + "/");
      it = below ? tree.erase(it) : std::next(it);
    }
  }
  return tree;
}

// The entries that differ between two trees, for a readable failure.
std::string difference(const Tree& expected, const Tree& actual) {
  std::string text;
  for (const auto& [path, facts] : expected) {
    auto it = actual.find(path);
    if (it == actual.end())
      text += "  missing: " + path + "\n";
    else if (it->second != facts)
      text += "  changed: " + path + "\n";
  }
  for (const auto& [path, facts] : actual) {
    if (!expected.count(path)) text += "  unexpected: " + path + "\n";
  }
  return text;
}

// A package unpacked outside HOME, installed into HOME by its own host.
class InstalledMac {
 public:
  // `browsers`: the folders below Application Support that hold a profile
  // before the installation (the browser is installed).
  explicit InstalledMac(const std::vector<std::string>& browsers) {
    makeDirs(package / "tools/amd64");
    plantFile(package / "vornelle-host", readText(hostPath()), 0755);
    writeScript(package / "tools/deno", fakeDeno("2.9.6"));
    // A yt-dlp that answers the doctor, and as a downloader records its
    // process, its parent (the worker) and a child in its group, then waits.
    writeScript(package / "tools/yt-dlp",
                fakeYtDlp(ytDlpVersion(10)) + "echo $$ > " + outside.path() + "/ytdlp.pid\n" +
                    "echo $PPID > " + outside.path() + "/worker.pid\n" +
                    "/bin/sleep 300 &\necho $! > " + outside.path() + "/child.pid\n" +
                    "printf 'VN_PROGRESS dl 1 100 NA NA 0\\n'\nwait\n");
    writeScript(package / "tools/amd64/ffmpeg", "echo 'ffmpeg version 6.1.1 Copyright (c)'\n");
    writeScript(package / "tools/amd64/ffprobe", "echo 'ffprobe version 6.1.1 Copyright (c)'\n");
    for (const auto& browser : browsers) plantFile(support(browser) + "/Default/Preferences", "{}");
    makeDirs(home.home / "Downloads");
    plantFile(home.save + "/clip.mp4", "the user's video");
    // Names that begin like ours but carry no download ID of ours.
    plantFile(home.save + "/.vornelle-notes", "the user's notes");
    plantFile(home.save + "/.vornelle-" + std::string(kForeignId) + "-1a2b3c/keep.txt", "theirs");
    HostRun run = install();
    if (run.exitCode != 0) throw std::runtime_error("install failed: " + run.err);
    // A finished download into the save folder, so that folder is looked at.
    record(kDoneId, R"({"state":"done","files":[")" + home.save + R"(/clip.mp4"]})");
  }
  ~InstalledMac() {
#ifdef __linux__
    for (const auto& mount : mounts) ::umount2(mount.c_str(), MNT_DETACH);
#endif
  }
  InstalledMac(const InstalledMac&) = delete;
  InstalledMac& operator=(const InstalledMac&) = delete;

  std::string support(const std::string& folder) const {
    return home.home / ("Library/Application Support/" + folder);
  }
  std::string manifest(const std::string& folder) const {
    return support(folder) + "/NativeMessagingHosts/" + kManifestName;
  }
  std::string relative(const std::string& path) const {
    return path.substr(home.home.path().size() + 1);
  }
  void record(const std::string& id, const std::string& status, time_t age = 0) const {
    plantFile(home.state + "/" + id + ".directory", home.save, 0600);
    plantFile(home.state + "/" + id + ".status", status, 0600);
    if (age != 0) setAge(home.state + "/" + id + ".status", age);
  }

  HostRun install() const { return packageHost({"install"}); }
  HostRun uninstall(const std::vector<std::string>& options = {}, double seconds = 60) const {
    std::vector<std::string> args = {"uninstall"};
    args.insert(args.end(), options.begin(), options.end());
    return packageHost(args, seconds);
  }
  HostRun client(const std::vector<std::string>& args, const std::string& input = "") const {
    HostOptions options;
    options.program = clientPath();
    options.args = args;
    options.input = input;
    options.env = {{"HOME", home.home.path()}, {"PATH", emptyFolder.path()}};
    return runHost(options);
  }
  // A download started through the installed host, as the browser starts it;
  // returns once its yt-dlp runs.
  std::string startDownload() const {
    HostOptions options;
    options.program = home.state + "/vornelle-host";
    options.args = {testOrigin()};
    options.input = frame(R"({"Action":"download","URL":"https://media.example/clip.mp4",)"
                          R"("Directory":")" +
                          home.save + R"(","Title":"Clip"})");
    options.env = {{"HOME", home.home.path()}, {"PATH", emptyFolder.path()}};
    HostRun run = runHost(options);
    const nlohmann::json reply = run.reply();
    if (!reply.contains("id")) throw std::runtime_error("no download: " + reply.dump());
    if (!eventually([&] { return !readText(outside / "child.pid").empty(); })) {
      throw std::runtime_error("the download's yt-dlp did not start");
    }
    return reply["id"];
  }
  pid_t logged(const std::string& name) const { return std::stoi(readText(outside / name)); }

  TempDir package;
  TempDir outside;      // what the fake yt-dlp logs
  TempDir emptyFolder;  // PATH: the machine's own tools stay out of the lookup
  TestHome home;
  std::vector<std::string> mounts;

 private:
  HostRun packageHost(const std::vector<std::string>& args, double seconds = 60) const {
    HostOptions options;
    options.program = package / "vornelle-host";
    options.args = args;
    options.timeoutSeconds = seconds;
    options.env = {{"HOME", home.home.path()}};
    return runHost(options);
  }
};

struct Case {
  std::string name;
  std::vector<std::string> browsers;         // present before the installation
  std::function<void(InstalledMac&)> plant;  // after it
  bool stateFolderGoes = true;
  std::vector<std::string> alsoGone;  // below HOME, besides the registrations and the state folder
  std::vector<std::string> kept;      // "kept" lines, the path relative to HOME
  std::string failed;                 // a part of the one "FAILED" line, if any
  std::set<std::string> registrationStays = {};  // browsers whose manifest folder stays
};

// What the uninstaller must remove in every case: our manifest from each
// browser that is there, and the folders the installer made for it.
std::vector<std::string> registrations(const InstalledMac& setup, const Case& c) {
  std::vector<std::string> gone;
  for (const auto& browser : kEveryBrowser) {
    const bool present =
        std::find(c.browsers.begin(), c.browsers.end(), browser) != c.browsers.end();
    const bool required = browser == "Google/Chrome" || browser == "Microsoft Edge";
    if (!present && !required) continue;
    if (c.registrationStays.count(browser)) continue;
    if (present) {
      gone.push_back(setup.relative(setup.support(browser) + "/NativeMessagingHosts"));
    } else {
      // Made by the installer for an absent Chrome or Edge: it all goes.
      gone.push_back(
          setup.relative(setup.support(browser == "Google/Chrome" ? "Google" : browser)));
    }
  }
  return gone;
}

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledMac setup(c.browsers);
    if (c.plant) c.plant(setup);
    if (::testing::Test::IsSkipped()) return;
    const Tree before = snapshot(setup.home.home.path());

    HostRun run = setup.uninstall();
    EXPECT_EQ(run.exitCode, c.failed.empty() ? 0 : 1) << run.out;
    EXPECT_EQ(run.err, "");

    std::vector<std::string> keptLines, shownKept;
    for (const auto& line : c.kept)
      keptLines.push_back("kept     " + setup.home.home.path() + "/" + line);
    std::vector<std::string> gone = registrations(setup, c);
    if (c.stateFolderGoes) gone.push_back(setup.relative(setup.home.state));
    for (const auto& path : c.alsoGone) gone.push_back(path);
    const Tree after = snapshot(setup.home.home.path());
    const Tree expected = without(before, gone);
    EXPECT_EQ(after, expected) << difference(expected, after) << run.out;

    const auto shown = lines(run.out);
    for (const auto& line : shown) {
      if (line.starts_with("kept ")) shownKept.push_back(line);
    }
    EXPECT_EQ(shownKept, keptLines) << run.out;
    EXPECT_THAT(run.out, HasSubstr("removed  " + setup.home.state + "/vornelle-host (the host)\n"));
    EXPECT_THAT(run.out, HasSubstr("removed  " + setup.home.bin + " (the tools)\n"));
    if (c.failed.empty()) {
      EXPECT_EQ(shown.back(), "Vornelle is uninstalled.");
      EXPECT_THAT(run.out, ::testing::Not(HasSubstr("FAILED")));
    } else {
      EXPECT_THAT(run.out, HasSubstr(c.failed));
      EXPECT_EQ(shown.back().rfind("Vornelle could not be removed completely.", 0), 0u);
    }

    // A second run: whatever stays is not ours, or still failing.
    HostRun again = setup.uninstall();
    if (c.failed.empty()) {
      EXPECT_EQ(again.exitCode, 0) << again.out;
      EXPECT_EQ(lines(again.out).back(), "Nothing to remove: Vornelle is not installed.");
    }
    EXPECT_EQ(snapshot(setup.home.home.path()), after) << again.out;
  }
}

TEST(Uninstall, RemovesOursAndNothingElse) {
  const std::string worker = std::string("Movies/.vornelle-") + kStoppedId + "-5d1c0a9b3e";
  runCases({
      {"EveryBrowser", kEveryBrowser, {}, true, {}, {}, ""},
      {"AFew", {"Google/Chrome", "Vivaldi", "com.operasoftware.OperaGX"}, {}, true, {}, {}, ""},
      {"NoneButThoseTheInstallerMade", {}, {}, true, {}, {}, ""},
      // yt-dlp's directory build as an update leaves it: the link, the
      // build's folder, the single file before it as .previous.
      {"YtDlpsDirectoryBuild",
       {"Google/Chrome"},
       [](InstalledMac& s) {
         const std::string build = s.home.bin + "/yt-dlp-2026.10.26-0123abcd";
         plantFile(build + "/yt-dlp_linux", "#!/bin/sh\n", 0755);
         plantFile(build + "/_internal/Python.framework/Versions/3.13/Python", "lib", 0755);
         ASSERT_EQ(::symlink("Python.framework/Versions/3.13/Python",
                             (build + "/_internal/Python").c_str()),
                   0);
         ASSERT_EQ(
             ::rename((s.home.bin + "/yt-dlp").c_str(), (s.home.bin + "/yt-dlp.previous").c_str()),
             0);
         ASSERT_EQ(
             ::symlink("yt-dlp-2026.10.26-0123abcd/yt-dlp_linux", (s.home.bin + "/yt-dlp").c_str()),
             0);
       },
       true,
       {},
       {},
       ""},
      {"AForeignManifestUnderOurName",
       {"Google/Chrome", "Microsoft Edge", "Vivaldi"},
       [](InstalledMac& s) {
         plantFile(s.manifest("Vivaldi"), R"({"name":"com.other.host","path":"/x"})", 0600);
         // Another host's manifest beside ours keeps its folder.
         plantFile(s.support("Google/Chrome") + "/NativeMessagingHosts/com.other.host.json", "{}");
       },
       true,
       {"Library/Application Support/Google/Chrome/NativeMessagingHosts/" +
        std::string(kManifestName)},
       {"Library/Application Support/Vivaldi/NativeMessagingHosts/" + std::string(kManifestName) +
        ": not Vornelle's manifest: its \"name\" is \"com.other.host\""},
       "",
       {"Google/Chrome", "Vivaldi"}},
      {"AStoppedDownloadAndItsFolder",
       {"Google/Chrome"},
       [&](InstalledMac& s) {
         s.record(kStoppedId, R"({"state":"running"})", 601);
         plantFile(s.home.home / worker + "/clip.mp4.part", std::string(5000, 'v'));
         const std::string partial = s.home.save + "/.vornelle-9f8e7d6c5b4a3921.partial";
         plantFile(partial, "a piece");
         setAge(partial, 1200);
       },
       true,
       {worker, "Movies/.vornelle-9f8e7d6c5b4a3921.partial"},
       {},
       ""},
      {"AFailedDownloadWithItsLog",
       {"Google/Chrome"},
       [](InstalledMac& s) {
         s.record(kStoppedId, R"({"state":"error","message":"Download failed."})");
         plantFile(s.home.state + "/" + kStoppedId + ".log", "Vornelle download\n", 0600);
       },
       true,
       {},
       {},
       ""},
      {"CookieFiles",
       {"Google/Chrome"},
       [](InstalledMac& s) {
         plantFile(s.home.state + "/cookies-1a2b3c", "# Netscape HTTP Cookie File\n", 0600);
         setAge(s.home.state + "/cookies-1a2b3c", 3600);
         // Made a moment ago: a host process may still be reading it.
         plantFile(s.home.state + "/cookies-77aa01", "# Netscape HTTP Cookie File\n", 0600);
       },
       false,
       {"Library/Application Support/Vornelle/bin",
        "Library/Application Support/Vornelle/vornelle-host",
        "Library/Application Support/Vornelle/cookies-1a2b3c",
        "Library/Application Support/Vornelle/tools-update.json",  // the installer's floor
        // The update lock, which the installer held while it put yt-dlp in place.
        "Library/Application Support/Vornelle/tools-update.lock",
        std::string("Library/Application Support/Vornelle/") + kDoneId + ".status",
        std::string("Library/Application Support/Vornelle/") + kDoneId + ".directory"},
       {"Library/Application Support/Vornelle/cookies-77aa01: in use by a running Vornelle "
        "process; run uninstall again in a minute"},
       ""},
      {"AFolderOfTheUserInTheStateFolder",
       {"Google/Chrome"},
       [](InstalledMac& s) {
         plantFile(s.home.state + "/my notes/todo.txt", "mine");
         plantFile(s.home.state + "/cancelled.lock", "not a download's lock");
       },
       false,
       {"Library/Application Support/Vornelle/bin",
        "Library/Application Support/Vornelle/vornelle-host",
        "Library/Application Support/Vornelle/tools-update.json",  // the installer's floor
        // The update lock, which the installer held while it put yt-dlp in place.
        "Library/Application Support/Vornelle/tools-update.lock",
        std::string("Library/Application Support/Vornelle/") + kDoneId + ".status",
        std::string("Library/Application Support/Vornelle/") + kDoneId + ".directory"},
       {"Library/Application Support/Vornelle/cancelled.lock: not Vornelle's",
        "Library/Application Support/Vornelle/my notes: not Vornelle's"},
       ""},
      {"WhatUpdatesAndKilledWorkersLeave",
       {"Google/Chrome"},
       [](InstalledMac& s) {
         for (const char* name : {"tools-update.json", "tools-update-off", "tools-update.lock"})
           plantFile(s.home.state + "/" + name, "{}", 0600);
         plantFile(s.home.state + "/.vornelle-update-0a1b2c3d4e5f6a7b/yt-dlp_macos", "half");
         // A killed worker's room for its final record, however fresh.
         s.record(kStoppedId, R"({"state":"running"})", 601);
         plantFile(s.home.state + "/.vornelle-" + kStoppedId + "-00112233aabbccdd", "{}", 0600);
       },
       true,
       {},
       {},
       ""},
      {"AReadOnlyBrowserFolder",
       {"Google/Chrome", "Vivaldi"},
       [](InstalledMac& s) {
         const std::string folder = s.support("Vivaldi") + "/NativeMessagingHosts";
         // Root writes into any folder whatever its mode: for it, a read-only mount.
         if (::geteuid() != 0) {
           ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
           return;
         }
#ifdef __linux__
         if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
           GTEST_SKIP() << "no bind mounts here";
         }
         s.mounts.push_back(folder);
         ASSERT_EQ(
             ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
             0);
#else
         GTEST_SKIP() << "as root, a read-only folder needs a bind mount, which only Linux has";
#endif
       },
       true,
       {},
       {},
       std::string("/Vivaldi/NativeMessagingHosts/") + kManifestName + ": ",
       {"Vivaldi"}},
  });
}

// An update of yt-dlp would put bin/ back: one that runs on past the wait
// keeps bin/ and its own files, and uninstall says so with exit status 1,
// never "uninstalled". (One that ends meanwhile is waited for:
// ToolsUpdate.UninstallWaitsForAnUpdate.)
TEST(Uninstall, AnUpdateThatRunsOnKeepsTheToolsAndSaysSo) {
  InstalledMac setup({"Google/Chrome"});
  plantFile(setup.home.state + "/.vornelle-update-0a1b2c3d4e5f6a7b/yt-dlp_macos", "half");
  auto held = lockSave(setup.home.state + "/tools-update.lock");
  ASSERT_TRUE(held.ok());
  // It waits its minute: the run's own limit is longer.
  HostRun run = setup.uninstall({}, 180);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  const auto shown = lines(run.out);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), "An update of yt-dlp is running; waiting up to 60 seconds for it.");
  const std::string running =
      ": an update of yt-dlp is running; run uninstall again when it has finished";
  for (const std::string& kept : {setup.home.bin, setup.home.state + "/tools-update.lock",
                                  setup.home.state + "/tools-update.json",
                                  setup.home.state + "/.vornelle-update-0a1b2c3d4e5f6a7b"}) {
    EXPECT_THAT(run.out, HasSubstr("kept     " + kept + running + "\n"));
  }
  EXPECT_EQ(shown.back(),
            "Vornelle is not uninstalled: an update of yt-dlp is still running, so the tools were "
            "kept. Run uninstall again when it has finished.");
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("uninstalled.")));
  EXPECT_TRUE(testing::exists(setup.home.bin + "/yt-dlp"));
  EXPECT_FALSE(testing::exists(setup.manifest("Google/Chrome")));
}

// The download's temporary folder in the save folder, relative to HOME; "" when there is none.
std::string workerFolder(const InstalledMac& setup, const std::string& id) {
  for (const auto& name : listDir(setup.home.save)) {
    if (name.starts_with(".vornelle-" + id + "-"))
      return setup.relative(setup.home.save + "/" + name);
  }
  return "";
}

TEST(Uninstall, ARunningDownloadIsLeftAloneUnlessStopped) {
  InstalledMac setup({"Google/Chrome", "Vivaldi"});
  const std::string id = setup.startDownload();
  const std::string folder = workerFolder(setup, id);
  ASSERT_NE(folder, "");
  const Tree before = snapshot(setup.home.home.path());

  HostRun refused = setup.uninstall();
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.out,
            "1 download is running. Nothing was removed.\n"
            "Run uninstall with --stop-downloads to cancel it first.\n");
  EXPECT_EQ(snapshot(setup.home.home.path()), before);
  EXPECT_FALSE(processGone(setup.logged("worker.pid")));

  // The client with --yes asks nothing and refuses the same way.
  HostRun scripted = setup.client({"uninstall", "--yes"});
  EXPECT_EQ(scripted.exitCode, 2);
  EXPECT_EQ(scripted.out, refused.out);
  EXPECT_EQ(snapshot(setup.home.home.path()), before);

  HostRun stopped = setup.client({"uninstall", "--yes", "--stop-downloads"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out;
  EXPECT_EQ(lines(stopped.out).front(), "stopped  download " + id + ": cancelled");
  EXPECT_EQ(lines(stopped.out).back(), "Vornelle is uninstalled.");
  for (const char* process : {"worker.pid", "ytdlp.pid", "child.pid"}) {
    EXPECT_TRUE(eventually([&] { return processGone(setup.logged(process)); })) << process;
  }
  // The worker's own clean-up and then ours: nothing of the download is left.
  const std::string support = "Library/Application Support/";
  const Tree expected = without(before, {support + "Google/Chrome/NativeMessagingHosts",
                                         support + "Vivaldi/NativeMessagingHosts",
                                         support + "Microsoft Edge", support + "Vornelle", folder});
  EXPECT_EQ(snapshot(setup.home.home.path()), expected)
      << difference(expected, snapshot(setup.home.home.path()));
}

TEST(Uninstall, AWorkerThatDoesNotEndIsKilledWithItsYtDlp) {
  InstalledMac setup({"Google/Chrome"});
  const std::string id = setup.startDownload();
  const pid_t worker = setup.logged("worker.pid");
  // A stopped worker sees no cancel marker: it stands for one that hangs.
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  Cleanup resume([worker] { ::kill(worker, SIGCONT); });
  const std::string folder = workerFolder(setup, id);
  const Tree before = snapshot(setup.home.home.path());

  HostRun run = setup.uninstall({"--stop-downloads"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(
      lines(run.out).front(),
      "stopped  download " + id + ": killed with its yt-dlp: it did not end after its cancel");
  for (const char* process : {"worker.pid", "ytdlp.pid", "child.pid"}) {
    EXPECT_TRUE(eventually([&] { return processGone(setup.logged(process)); })) << process;
  }
  // The killed worker cleaned nothing up; the uninstaller took its folder.
  const std::string support = "Library/Application Support/";
  const Tree expected = without(before, {support + "Google/Chrome/NativeMessagingHosts",
                                         support + "Microsoft Edge", support + "Vornelle", folder});
  EXPECT_EQ(snapshot(setup.home.home.path()), expected);
}

TEST(Uninstall, TheClientAsksFirst) {
  InstalledMac setup({"Google/Chrome"});
  const Tree installed = snapshot(setup.home.home.path());
  struct Answer {
    std::string input;
    int exitCode;
    std::string lastLine;
  };
  for (const Answer& a :
       {Answer{"", 1, "Nothing was removed."}, Answer{"n\n", 1, "Nothing was removed."},
        Answer{"y\n", 0, "Vornelle is uninstalled."}}) {
    SCOPED_TRACE(a.input);
    HostRun run = setup.client({"uninstall"}, a.input);
    EXPECT_EQ(run.exitCode, a.exitCode) << run.out;
    EXPECT_EQ(run.out.rfind("Remove Vornelle from this Mac (your videos stay)? [y/N] \n", 0), 0u);
    EXPECT_EQ(lines(run.out).back(), a.lastLine);
    if (a.exitCode != 0) {
      EXPECT_EQ(snapshot(setup.home.home.path()), installed);
    }
  }
  EXPECT_FALSE(exists(setup.home.state));
}

TEST(Uninstall, NothingInstalledIsNothingToRemove) {
  TestHome home;
  makeDirs(home.save);
  writeText(home.save + "/clip.mp4", "the user's video");
  HostOptions options;
  options.args = {"uninstall"};
  options.env = {{"HOME", home.home.path()}};
  HostRun run = runHost(options);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Nothing to remove: Vornelle is not installed.\n");
  EXPECT_EQ(listDir(home.home.path()), std::vector<std::string>{"Movies"});
  options.args = {"uninstall", "--now"};
  EXPECT_EQ(runHost(options).exitCode, 1) << "an unknown option is refused";
}

// The round trip a user makes, on a Mac with every browser of the table:
// each step leaves exactly the expected tree, and the doctor reads it right.
TEST(Uninstall, InstallDoctorUninstallDoctorInstall) {
  InstalledMac setup(kEveryBrowser);
  plantFile(setup.support("Vornelle notes.txt"), "beside the state folder");
  const Tree installed = snapshot(setup.home.home.path());
  for (const auto& browser : kEveryBrowser) {
    EXPECT_TRUE(installed.count(setup.relative(setup.manifest(browser)))) << browser;
  }

  HostRun doctor = setup.client({"doctor", "--json"});
  EXPECT_EQ(doctor.exitCode, 0) << doctor.out;
  nlohmann::json results = jsonOutput(doctor);
  ASSERT_TRUE(results.is_array()) << doctor.out;
  size_t browserRows = 0;
  for (const auto& r : results) {
    const std::string check = r["check"];
    if (check.starts_with("registration: ")) {
      ++browserRows;
      EXPECT_EQ(r["status"], "ok") << r.dump();
      EXPECT_THAT(r["detail"].get<std::string>(), HasSubstr("registered: starts ")) << r.dump();
    }
  }
  EXPECT_EQ(browserRows, kEveryBrowser.size()) << "a row per browser, no line for absent ones";
  EXPECT_EQ(snapshot(setup.home.home.path()), installed);

  HostRun removed = setup.uninstall();
  EXPECT_EQ(removed.exitCode, 0) << removed.out;
  std::vector<std::string> gone = {setup.relative(setup.home.state)};
  for (const auto& browser : kEveryBrowser) {
    gone.push_back(setup.relative(setup.support(browser) + "/NativeMessagingHosts"));
  }
  const Tree uninstalled = snapshot(setup.home.home.path());
  EXPECT_EQ(uninstalled, without(installed, gone));

  doctor = setup.client({"doctor", "--json"});
  EXPECT_EQ(doctor.exitCode, 1);
  results = jsonOutput(doctor);
  ASSERT_TRUE(results.is_array()) << doctor.out;
  for (const auto& r : results) {
    SCOPED_TRACE(r.dump());
    const std::string check = r["check"];
    if (check == "registration") {
      EXPECT_EQ(r["status"], "fail");
      EXPECT_EQ(r["detail"], "Vornelle is not installed");
    } else {
      EXPECT_NE(r["status"], "fail");
    }
    if (check.starts_with("registration: ")) {
      EXPECT_EQ(r["detail"], "not installed");
    }
  }
  EXPECT_EQ(snapshot(setup.home.home.path()), uninstalled);

  // A new installation is as on a new Mac: the same tree as the first one,
  // but for the finished download's record, which went with the rest.
  HostRun again = setup.install();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  const std::string state = setup.relative(setup.home.state);
  const Tree reinstalled = snapshot(setup.home.home.path());
  const Tree expected =
      without(installed, {state + "/" + kDoneId + ".status", state + "/" + kDoneId + ".directory"});
  EXPECT_EQ(reinstalled, expected) << difference(expected, reinstalled);
}

}  // namespace
}  // namespace vornelle::testing
