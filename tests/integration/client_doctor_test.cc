// `vornelle-client doctor` against setups with one planted fault each: a
// temporary HOME prepared by the real installer from a package layout, then
// broken in one place. Every case checks the finding and that the doctor
// left the disk as it found it.
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "base/config.h"
#include "client_harness.h"
#include "install/installer.h"
#include "policy/names.h"
#include "test_platform.h"

namespace vornelle::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kManifestName = "com.quendra.video_downloader.json";
// Download ids are 32 lower-case hexadecimal digits; these two differ from the first digit on, so
// the records and folders named after them cannot be confused.
constexpr const char* kDoneId = "0123456789abcdef0123456789abcdef";
constexpr const char* kRunningId = "fedcba9876543210fedcba9876543210";

// Everything below `root` that the doctor must leave alone: each entry's
// type, owner and mode, and for files their size, time and content.
// Folder times are left out: the state folder's own changes with the probe.
void snapshotInto(const std::string& root, const std::string& relative,
                  std::map<std::string, std::string>* out) {
  // The empty relative path stands for the root itself, which keeps a leading slash out of its
  // children's keys.
  const std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat st;
  // An entry that cannot be looked at gets no key, so a file that vanished between two snapshots
  // makes the maps differ.
  if (::lstat(path.c_str(), &st) != 0) return;
  // st_mode holds the type as well as the permission bits, so a file replaced by a folder or a
  // link shows up even under the same name and owner.
  std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
  if (S_ISDIR(st.st_mode)) {
    (*out)[relative] = facts;
    for (const auto& name : listDir(path)) {
      snapshotInto(root, relative.empty() ? name : relative + "/" + name, out);
    }
    return;
  }
  const timespec modified = modifiedTime(st);
  facts += " " + std::to_string(st.st_size) + " " + std::to_string(modified.tv_sec) + "." +
           std::to_string(modified.tv_nsec);
  // Content is read for regular files only: opening a symbolic link would read its target, and
  // opening a pipe could block. The hash is compared within one run of the test program, so it
  // need not be the same in another.
  if (S_ISREG(st.st_mode)) facts += " " + std::to_string(std::hash<std::string>()(readText(path)));
  (*out)[relative] = facts;
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  // The root is entered under the empty key, so a change of its own owner or mode is noticed too.
  std::map<std::string, std::string> out;
  snapshotInto(root, "", &out);
  return out;
}

// A package unpacked outside HOME, installed into HOME by the real installer.
class InstalledHome {
 public:
  // Real tools, or quick stand-ins that print the versions a healthy
  // installation prints.
  explicit InstalledHome(bool realTools = false) {
    // The folders and the home are members, so they exist before this body runs, although they are
    // declared at the end of the class. The package's tools must be in place before the install
    // command runs from it.
    makeDirs(package / "tools/amd64");
    // An empty Downloads folder belongs to the healthy state; the cases on a missing one take it
    // away with rmdir, which works only while nothing is in it.
    makeDirs(home.home / "Downloads");
    makeDirs(home.save);
    // The mode has to be given: writeText creates files with 0644 by default, and the copy must be
    // executable to run as the installer below.
    writeText(package / "vornelle-host", readText(hostPath()), 0755);
    if (realTools) {
      writeText(package / "tools/yt-dlp", readText(testYtDlp()), 0755);
      writeText(package / "tools/amd64/ffmpeg", readText("/usr/bin/ffmpeg"), 0755);
      writeText(package / "tools/amd64/ffprobe", readText("/usr/bin/ffprobe"), 0755);
      // Deno is optional here. Without the variable the package has none, and the test with real
      // tools leaves the JavaScript runtime row out of its demand for ok.
      if (const char* deno = std::getenv("VORNELLE_TEST_DENO")) {
        writeText(package / "tools/deno", readText(deno), 0755);
      }
    } else {
      // The version is derived from an age of 10 days rather than written out, so the healthy
      // setup does not grow too old as time passes.
      writeScript(package / "tools/yt-dlp", fakeYtDlp(ytDlpVersion(10)));
      writeScript(package / "tools/deno", fakeDeno("2.9.6"));
      writeScript(package / "tools/amd64/ffmpeg", "echo 'ffmpeg version 6.1.1 Copyright (c)'\n");
      writeScript(package / "tools/amd64/ffprobe", "echo 'ffprobe version 6.1.1 Copyright (c)'\n");
    }
    HostOptions install;
    install.program = package / "vornelle-host";
    install.args = {"install"};
    install.env = {{"HOME", home.home.path()}};
    HostRun run = runHost(install);
    // An exception, because GoogleTest's fatal assertions return from the function and cannot be
    // used in a constructor. No case then runs against a half-installed home.
    if (run.exitCode != 0) throw std::runtime_error("install failed: " + run.err);
  }

  std::string browser(const std::string& folder) const {
    return home.home / ("Library/Application Support/" + folder);
  }
  std::string manifest(const std::string& folder) const {
    return browser(folder) + "/NativeMessagingHosts/" + kManifestName;
  }
  std::string hostCopy() const { return home.state + "/vornelle-host"; }
  // Reads Chrome's manifest and throws where it is missing or not JSON, so a case that needs it
  // must ask before breaking it.
  nlohmann::json manifestJson() const {
    return nlohmann::json::parse(readText(manifest("Google/Chrome")));
  }
  // Chrome's and Edge's manifests, changed by `edit`.
  void editManifests(const std::function<void(nlohmann::json&)>& edit) const {
    // Both browsers get their manifest from Chrome's, which is read on each turn and so has to be
    // present and valid when this is called.
    for (const char* folder : {"Google/Chrome", "Microsoft Edge"}) {
      nlohmann::json m = manifestJson();
      edit(m);
      writeText(manifest(folder), m.dump(), 0600);
    }
  }
  // A host of our own making registered with both browsers: it logs its
  // arguments and its input beside it, then runs `body`.
  std::string fakeHost(const std::string& body) const {
    // The script and its logs lie outside HOME. Inside it, the files it writes while the doctor
    // runs would look like changes made by the doctor.
    const std::string path = outside / "fake-host";
    // Reads exactly 28 bytes, the 4 of the length and the 24 of the statusBatch request, so the
    // script goes on without waiting for the end of input. head is named by its full path because
    // the client's PATH is an empty folder; printf is built into the shell.
    writeText(path,
              "#!/bin/bash\nprintf '%s\\n' \"$@\" > " + outside.path() +
                  "/args\n/usr/bin/head -c 28 > " + outside.path() + "/input\n" + body,
              0755);
    editManifests([&](nlohmann::json& m) { m["path"] = path; });
    return path;
  }
  // A recorded download: its status file (aged by `age` seconds) and its folder.
  void download(const std::string& id, const std::string& status, time_t age = 0) const {
    // The pair of files that records a download: one names the save folder, where the doctor can
    // look for leftovers, the other holds the state as JSON.
    writeText(home.state + "/" + id + ".directory", home.save, 0600);
    writeText(home.state + "/" + id + ".status", status, 0600);
    // Must follow the write, which sets the file's time to now. An age of 0 leaves the record as
    // fresh as it was written.
    if (age != 0) setAge(home.state + "/" + id + ".status", age);
  }

  HostRun doctor(const std::vector<std::string>& args = {"doctor", "--json"}) const {
    // With an empty folder as PATH, the machine's own yt-dlp or Deno does not get into the result
    // through it. A case can move a tool into that folder to have it found on the PATH.
    return runClient(home.home.path(), args, emptyFolder.path());
  }

  TempDir package;
  TempDir outside;      // beside HOME: what the fakes log
  TempDir emptyFolder;  // the client's PATH
  TestHome home;
};

// A framed JSON reply written by a fake host.
std::string framedReply(const std::string& body) {
  // The length is written as one escaped byte followed by three zero bytes, so a body may have at
  // most 255 bytes: {"version":"1.2.3"} is 19 bytes and gives \x13. The body goes through %s,
  // which leaves its backslashes and percent signs alone, but it stands in single quotes and must
  // not contain one.
  char length[8];
  std::snprintf(length, sizeof length, "\\x%02x", static_cast<unsigned>(body.size()));
  return "printf '" + std::string(length) + "\\x00\\x00\\x00%s' '" + body + "'\n";
}

// One check's result, or an empty object when the doctor did not report it.
nlohmann::json checkOf(const nlohmann::json& results, const std::string& check) {
  // The name must match in full, so "registration" does not pick up "registration: Google Chrome".
  for (const auto& r : results) {
    if (r.value("check", "") == check) return r;
  }
  return nlohmann::json::object();
}
std::string statusOf(const nlohmann::json& results, const std::string& check) {
  // The fallback text lets a comparison fail with a readable message when the row is absent.
  return checkOf(results, check).value("status", "(not reported)");
}
std::string detailOf(const nlohmann::json& results, const std::string& check) {
  return checkOf(results, check).value("detail", "(not reported)");
}

// One planted fault and the row it must produce. `plant` may be empty when the test has already
// broken the setup and calls expectFinding itself, since only runFaults calls it.
struct Fault {
  std::string name;
  std::function<void(const InstalledHome&)> plant;
  std::string check;
  std::string status;
  std::string detail;  // a part of the finding
};

void expectFinding(const InstalledHome& setup, const Fault& fault) {
  // Taken after the fault was planted, so the comparison at the end covers the doctor's run alone.
  const auto before = snapshot(setup.home.home.path());
  HostRun run = setup.doctor();
  const nlohmann::json results = jsonOutput(run);
  ASSERT_TRUE(results.is_array()) << run.out << run.err;
  const nlohmann::json found = checkOf(results, fault.check);
  // Stops here for a missing row; the checks below would only repeat that failure with empty
  // values.
  ASSERT_FALSE(found.empty()) << run.out;
  EXPECT_EQ(found.value("status", ""), fault.status) << found.dump();
  EXPECT_THAT(found.value("detail", ""), HasSubstr(fault.detail));
  // A fix is given exactly when something was found: an ok row must have none, and a warn or fail
  // row must have one.
  EXPECT_EQ(found.value("fix", "").empty(), fault.status == "ok") << found.dump();
  // The exit code follows all rows, not just the one under test, because one fault can spoil
  // several: a host that cannot be executed shows in the registrations as well. Warnings alone
  // leave it at 0.
  bool anyFailed = false;
  for (const auto& r : results) anyFailed = anyFailed || r["status"] == "fail";
  EXPECT_EQ(run.exitCode, anyFailed ? 1 : 0);
  EXPECT_EQ(snapshot(setup.home.home.path()), before) << "the doctor changed the disk";
}

void runFaults(const std::vector<Fault>& faults) {
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Each fault gets a newly installed home, so none can hide or cause the finding of the next.
    // The price is one installer run per case.
    InstalledHome setup;
    fault.plant(setup);
    expectFinding(setup, fault);
  }
}

TEST(Doctor, AnInstalledSetupPassesWithTheRealTools) {
  const bool withDeno = std::getenv("VORNELLE_TEST_DENO") != nullptr;
  InstalledHome setup(/*realTools=*/true);
  const auto before = snapshot(setup.home.home.path());
  HostRun run = setup.doctor();
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const nlohmann::json results = jsonOutput(run);
  ASSERT_TRUE(results.is_array()) << run.out;
  for (const auto& r : results) {
    SCOPED_TRACE(r.dump());
    // Exactly these four keys, each a string, also when there is nothing to fix: a reader of the
    // JSON need not test for missing ones.
    ASSERT_EQ(r.size(), 4u);
    for (const char* key : {"check", "status", "detail", "fix"}) EXPECT_TRUE(r[key].is_string());
    // Debian's yt-dlp may be older than the doctor likes, and without the
    // newest tools there is no Deno; all else is fine.
    if (r["check"] != "yt-dlp" && (withDeno || r["check"] != "JavaScript runtime")) {
      EXPECT_EQ(r["status"], "ok");
    }
  }
  // The real yt-dlp, run as the worker runs it, finds the installed Deno.
  if (withDeno) {
    EXPECT_THAT(detailOf(results, "JavaScript runtime"), HasSubstr(" finds deno-2."));
  }
  EXPECT_THAT(detailOf(results, "host"), HasSubstr("1.2.44 answered"));
  EXPECT_THAT(detailOf(results, "ffmpeg"), HasSubstr(setup.home.bin + "/ffmpeg"));
  EXPECT_EQ(snapshot(setup.home.home.path()), before);
}

TEST(Doctor, TextOutputHasOneLinePerCheckAFixPerFindingAndASummary) {
  InstalledHome setup;
  ::unlink(setup.manifest("Microsoft Edge").c_str());
  // The JSON run supplies the number of checks, so a new check does not break the counts expected
  // from the text.
  HostRun json = setup.doctor();
  HostRun text = setup.doctor({"doctor"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_THAT(text.out, Not(HasSubstr("\x1b[")));  // no colour into a pipe
  const auto shown = lines(text.out);
  const size_t checks = jsonOutput(json).size();
  // Every check takes one line, and only the one warning adds a fix line below its own.
  ASSERT_EQ(shown.size(), checks + 2) << text.out;  // one fix line, one summary
  EXPECT_EQ(shown[0].rfind("ok    registration: Google Chrome: registered: starts ", 0), 0u);
  EXPECT_EQ(shown[1].rfind("warn  registration: Microsoft Edge: no Vornelle manifest", 0), 0u);
  // Six blanks put the fix under the text of its finding, as "ok" and "warn" are both padded to
  // six columns.
  EXPECT_EQ(shown[2], "      fix: Run install.command from the Vornelle package again.");
  // With 20 checks this reads "20 checks: 19 ok, 1 warning, 0 failures.": the noun follows its
  // number, singular for one and plural for none.
  EXPECT_EQ(shown.back(), std::to_string(checks) + " checks: " + std::to_string(checks - 1) +
                              " ok, 1 warning, 0 failures.");

  InstalledHome healthy;
  HostRun clean = healthy.doctor({"doctor"});
  // The same count as above, since a missing manifest turns its row into a warning but does not
  // remove it.
  EXPECT_EQ(lines(clean.out).back(), "All " + std::to_string(checks) + " checks passed.");
}

TEST(Doctor, BrowserRegistrations) {
  const std::string chrome = "registration: Google Chrome";
  // A broken registration of one browser is a warning. The separate row "registration" fails only
  // when no browser is left with a valid one, which the last two cases tell apart.
  runFaults({
      {"AbsentBrowsersShareOneLine", [](const InstalledHome&) {}, "registration: other browsers",
       "ok", "not installed: Google Chrome Beta, Google Chrome Dev, "},
      {"PresentOptionalBrowser",
       [](const InstalledHome& s) { makeDirs(s.browser("com.operasoftware.OperaGX")); },
       "registration: Opera GX", "warn", "no Vornelle manifest"},
      {"ManifestMissing",
       [](const InstalledHome& s) { ::unlink(s.manifest("Google/Chrome").c_str()); },
       chrome.c_str(), "warn", "no Vornelle manifest in"},
      {"PresentBrowserWithoutManifest",
       [](const InstalledHome& s) { makeDirs(s.browser("BraveSoftware/Brave-Browser")); },
       "registration: Brave", "warn", "no Vornelle manifest"},
      {"Unreadable",
       [](const InstalledHome& s) {
         ::unlink(s.manifest("Google/Chrome").c_str());
         // A folder at the manifest's path exists but cannot be read as a file, even by root, whom
         // permission bits would not stop.
         makeDirs(s.manifest("Google/Chrome"));
       },
       chrome, "warn", "cannot be read"},
      {"NotJson",
       [](const InstalledHome& s) { writeText(s.manifest("Google/Chrome"), "{\"name\":"); }, chrome,
       "warn", "is not JSON"},
      {"WrongName",
       [](const InstalledHome& s) {
         s.editManifests([](nlohmann::json& m) { m["name"] = "com.other.host"; });
       },
       chrome, "warn", "has \"name\" \"com.other.host\""},
      {"WrongType",
       [](const InstalledHome& s) {
         s.editManifests([](nlohmann::json& m) { m["type"] = "tcp"; });
       },
       chrome, "warn", "has \"type\" \"tcp\""},
      {"RelativePath",
       [](const InstalledHome& s) {
         s.editManifests([](nlohmann::json& m) { m["path"] = "Vornelle/vornelle-host"; });
       },
       chrome, "warn", "not an absolute path"},
      {"HostMoved",
       [](const InstalledHome& s) {
         ::rename(s.hostCopy().c_str(), (s.outside / "moved").c_str());
       },
       chrome, "warn", "which is missing"},
      {"HostNotExecutable", [](const InstalledHome& s) { ::chmod(s.hostCopy().c_str(), 0600); },
       chrome, "warn", "may not be executed"},
      {"AnOriginMissing",
       [](const InstalledHome& s) {
         // Takes the second of the three origins out of Chrome's list; two correct ones are not
         // enough.
         s.editManifests([](nlohmann::json& m) { m["allowed_origins"].erase(1); });
       },
       chrome, "warn", "three Vornelle extension origins"},
      {"OriginsInAnotherOrderAreFine",
       [](const InstalledHome& s) {
         // Chrome's first and third origins change places and the row stays ok: which origins are
         // listed counts, not their order.
         s.editManifests([](nlohmann::json& m) {
           std::swap(m["allowed_origins"][0], m["allowed_origins"][2]);
         });
       },
       chrome, "ok", "registered"},
      {"NoBrowserRegistered",
       [](const InstalledHome& s) {
         // The edit has to come before the removal, because editManifests reads Chrome's manifest.
         // Chrome then has none and Edge an invalid one.
         s.editManifests([](nlohmann::json& m) { m["type"] = "tcp"; });
         ::unlink(s.manifest("Google/Chrome").c_str());
       },
       "registration", "fail", "no browser has a valid Vornelle registration"},
      {"OneGoodBrowserIsEnough",
       [](const InstalledHome& s) { ::unlink(s.manifest("Google/Chrome").c_str()); },
       "registration", "ok", "valid in Microsoft Edge"},
  });
}

TEST(Doctor, TheRegisteredHostIsStartedAsABrowserStartsIt) {
  InstalledHome setup;
  setup.fakeHost(framedReply(R"({"statuses":{},"version":"1.2.44"})"));
  // The fault's action is empty because the fake host is already registered; expectFinding never
  // calls it.
  expectFinding(setup, {"Answers", {}, "host", "ok", "1.2.44 answered"});
  // The fake logs one argument per line, so a single line shows that the origin was the only
  // argument.
  EXPECT_EQ(readText(setup.outside / "args"), std::string(config::kAllowedOrigins[0]) + "\n");
  EXPECT_EQ(readText(setup.outside / "input"), frame(R"({"Action":"statusBatch"})"));
}

TEST(Doctor, HostFaults) {
  // An older host still works and gives a warning, whereas a reply without a version, an error
  // reply, no reply or no host at all is a failure. The exit status is quoted only when no reply
  // came.
  runFaults({
      {"Older", [](const InstalledHome& s) { s.fakeHost(framedReply(R"({"version":"1.2.3"})")); },
       "host", "warn", "is version 1.2.3, this client 1.2.44"},
      {"WithoutVersion",
       [](const InstalledHome& s) { s.fakeHost(framedReply(R"({"statuses":{}})")); }, "host",
       "fail", "replied without its version"},
      {"Error", [](const InstalledHome& s) { s.fakeHost(framedReply(R"({"error":"nope"})")); },
       "host", "fail", "replied with the error \"nope\""},
      {"NoReply", [](const InstalledHome& s) { s.fakeHost("exit 3\n"); }, "host", "fail",
       "exited with status 3 without a reply"},
      // A child of the host holds the pipes too: the whole group goes at the limit.
      {"Hangs", [](const InstalledHome& s) { s.fakeHost("/bin/sleep 60 & /bin/sleep 60\n"); },
       "host", "fail", "did not answer within 4 seconds"},
      {"NoneRegistered",
       [](const InstalledHome& s) {
         // Both manifests the installer wrote are removed, which leaves the doctor no path to
         // start a host from.
         for (const char* b : {"Google/Chrome", "Microsoft Edge"}) ::unlink(s.manifest(b).c_str());
       },
       "host", "fail", "no registered host"},
  });
}

TEST(Doctor, StateFolderFaults) {
  // Loose permissions are only a warning; a wrong owner, a wrong type or a missing folder is a
  // failure. The folder is renamed away because it is not empty, and rename works only while HOME
  // and `outside` are on one file system.
  runFaults({
      {"Healthy", [](const InstalledHome&) {}, "state folder", "ok", "yours, mode 0700, writable"},
      {"OpenToOthers", [](const InstalledHome& s) { ::chmod(s.home.state.c_str(), 0755); },
       "state folder", "warn", "has mode 0755"},
      {"SomeoneElses",
       [](const InstalledHome& s) { ASSERT_EQ(::chown(s.home.state.c_str(), 4242, -1), 0); },
       "state folder", "fail", "belongs to"},
      {"AFileInItsPlace",
       [](const InstalledHome& s) {
         ::rename(s.home.state.c_str(), (s.outside / "state").c_str());
         // An empty file under the folder's name: the path exists, so the finding must differ from
         // the one for a missing folder.
         writeText(s.home.state, "");
       },
       "state folder", "fail", "is not a folder"},
      {"Missing",
       [](const InstalledHome& s) {
         ::rename(s.home.state.c_str(), (s.outside / "state").c_str());
       },
       "state folder", "fail", "does not exist"},
  });
}

TEST(Doctor, ToolFaults) {
  // Versions are made from an age in days, so the expected "200 days old" holds whenever the test
  // is run.
  const std::string oldDate = ytDlpVersion(200);
  runFaults({
      {"RecentYtDlp", [](const InstalledHome&) {}, "yt-dlp", "ok", ytDlpVersion(10)},
      {"OldYtDlp",
       [&](const InstalledHome& s) {
         writeScript(s.home.bin + "/yt-dlp", "echo " + oldDate + "\n");
       },
       "yt-dlp", "warn", "200 days old"},
      {"NinetyDaysIsStillFine",
       [](const InstalledHome& s) {
         // Ninety days still passes; together with the 200-day case this keeps the warning from
         // starting too early or not at all.
         writeScript(s.home.bin + "/yt-dlp", "echo " + ytDlpVersion(90) + "\n");
       },
       "yt-dlp", "ok", ytDlpVersion(90)},
      {"YtDlpWithoutADate",
       [](const InstalledHome& s) { writeScript(s.home.bin + "/yt-dlp", "echo dev\n"); }, "yt-dlp",
       "warn", "no release date"},
      {"FfmpegHangs",
       [](const InstalledHome& s) { writeScript(s.home.bin + "/ffmpeg", "/bin/sleep 60\n"); },
       "ffmpeg", "fail", "did not finish within 4 seconds"},
      {"FfprobeFails",
       [](const InstalledHome& s) {
         // What the tool wrote to standard error has to appear in the finding after the exit
         // status.
         writeScript(s.home.bin + "/ffprobe", "echo 'broken lib' >&2; exit 1\n");
       },
       "ffprobe", "fail", "-version exited with status 1: broken lib"},
      {"FfmpegCannotRun",
       [](const InstalledHome& s) {
         // Executable by its mode, but no program the system can load, so starting it fails
         // instead of its exit status. The literal is split after \x7f because the E that follows
         // is a hexadecimal digit and would be taken into the escape.
         writeText(s.home.bin + "/ffmpeg",
                   "\x7f"
                   "ELF but not really",
                   0700);
       },
       "ffmpeg", "fail", "cannot run"},
      {"FfprobeMissing",
       [](const InstalledHome& s) { ::unlink((s.home.bin + "/ffprobe").c_str()); }, "ffprobe",
       "fail", "Vornelle could not find ffprobe."},
  });
}

// Deno's own state, and what a yt-dlp that needs a runtime finds when it is
// run as the worker runs it.
TEST(Doctor, JavaScriptRuntime) {
  const std::string check = "JavaScript runtime";
  const std::string beforeRuntimes = "2025.11.11";  // the last release that needs none
  // The row depends on both tools: Deno's own version and whether it starts, and what yt-dlp
  // reports when it runs. A yt-dlp that needs a runtime and finds none is a failure; most other
  // troubles are warnings.
  runFaults({
      {"DenoFoundByYtDlp", [](const InstalledHome&) {}, check, "ok", "Deno 2.9.6 at "},
      {"YtDlpSaysWhatItFinds", [](const InstalledHome&) {}, check, "ok", " finds deno-2.9.6"},
      {"YtDlpOnThePathFindsOurDeno",
       [](const InstalledHome& s) {
         ::rename((s.home.bin + "/yt-dlp").c_str(), (s.emptyFolder / "yt-dlp").c_str());
       },
       check, "ok", "/yt-dlp finds deno-2.9.6"},
      {"DenoMissing", [](const InstalledHome& s) { ::unlink((s.home.bin + "/deno").c_str()); },
       check, "fail", "finds no JavaScript runtime (JS runtimes: none)"},
      {"DenoMissingBesideAnOlderYtDlp",
       [&](const InstalledHome& s) {
         ::unlink((s.home.bin + "/deno").c_str());
         // Only this yt-dlp differs from the case before: it needs no runtime, so the same missing
         // Deno drops from fail to warn.
         writeScript(s.home.bin + "/yt-dlp", fakeYtDlp(beforeRuntimes));
       },
       check, "warn", "no Deno at "},
      {"DenoTooOld",
       [](const InstalledHome& s) { writeScript(s.home.bin + "/deno", fakeDeno("1.46.3")); }, check,
       "warn", "Deno 1.46.3 at "},
      {"DenoCannotRun",
       [](const InstalledHome& s) {
         // The status alone is expected in the finding, with the path of the Deno that could not
         // run.
         writeScript(s.home.bin + "/deno", "echo 'dyld: Symbol not found' >&2; exit 134\n");
       },
       check, "warn", "/deno cannot run: it exited with status 134."},
      {"YtDlpSeesNone",
       [](const InstalledHome& s) {
         // Deno is installed and whole, but the script replaces its own PATH first and then
         // reports no runtime. What yt-dlp sees decides, not that the file exists.
         writeScript(s.home.bin + "/yt-dlp", "PATH=/nowhere\n" + fakeYtDlp(ytDlpVersion(10)));
       },
       check, "fail", "JS runtimes: none"},
      {"YtDlpPrintsNoHeader",
       [](const InstalledHome& s) {
         // Prints a version and nothing more. Without the debug line it is unknown what yt-dlp
         // finds, so the row warns and does not fail.
         writeScript(s.home.bin + "/yt-dlp", "echo " + ytDlpVersion(10) + "\n");
       },
       check, "warn", "printed no \"[debug] JS runtimes: \" line"},
  });
}

TEST(Doctor, DownloadsAndTheirLeftovers) {
  const std::string running = R"({"state":"running","filesExist":false})";
  const std::string done = R"({"state":"done","files":["/nowhere/clip.mp4"],"filesExist":false})";
  // The name carries the id of the download it belongs to, so the same folder can be judged by
  // that download's state.
  const std::string workerFolder = std::string(".vornelle-") + kDoneId + "-5d1c0a";
  // A "running" record last written 601 seconds ago counts as stopped: its id is listed under
  // "stopped downloads", and "downloads" counts it as failed, not running. The leftovers cases
  // then pair similar files with live, stopped and finished downloads.
  runFaults({
      {"Counts",
       [&](const InstalledHome& s) {
         s.download(kDoneId, done);
         s.download(kRunningId, running);
         s.download("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", R"({"state":"cancelled"})");
       },
       "downloads", "ok", "1 running, 1 done, 0 failed, 1 cancelled"},
      {"StoppedWorker", [&](const InstalledHome& s) { s.download(kRunningId, running, 601); },
       "stopped downloads", "warn", kRunningId},
      {"StoppedWorkerCountsAsFailed",
       [&](const InstalledHome& s) { s.download(kRunningId, running, 601); }, "downloads", "ok",
       "0 running, 0 done, 1 failed"},
      {"WorkerFolderOfAFinishedDownload",
       [&](const InstalledHome& s) {
         s.download(kDoneId, done);
         makeDirs(s.home.save + "/" + workerFolder);
         // 5000 bytes are reported as 5.0 kB, so the sizes count in thousands, and the size of a
         // folder is that of the files in it.
         writeText(s.home.save + "/" + workerFolder + "/video.mp4.part", std::string(5000, 'v'));
       },
       "leftovers", "warn", "/Movies/" + workerFolder + " (5.0 kB)"},
      {"InUseByARunningDownload",
       [&](const InstalledHome& s) {
         // The status file is fresh, and that protects everything below: the worker's folder, a
         // new partial file, an hour-old cookie file and a .directory file two hours old. None of
         // these ages may turn a live download's files into leftovers.
         s.download(kRunningId, running);
         makeDirs(s.home.save + "/.vornelle-" + kRunningId + "-77aa01");
         writeText(s.home.save + "/.vornelle-9f8e7d6c5b4a3921.partial", "fresh piece");
         writeText(s.home.state + "/cookies-1a2b3c", "# Netscape HTTP Cookie File\n");
         setAge(s.home.state + "/cookies-1a2b3c", 3600);
         setAge(s.home.state + "/" + kRunningId + ".directory", 7200);
       },
       "leftovers", "ok", "none"},
      {"FinalRecordRoomOfARunningDownload",
       [&](const InstalledHome& s) {
         s.download(kRunningId, running);
         const std::string room = s.home.state + "/.vornelle-" + kRunningId + "-0badc0de";
         writeText(room, running, 0600);
         // Two hours old on purpose: the file lies unused while its download runs, so its own age
         // must not count against it.
         setAge(room, 7200);
       },
       "leftovers", "ok", "none"},
      {"FinalRecordRoomOfAKilledWorker",
       [&](const InstalledHome& s) {
         // The one difference from the case before is the status file's age of 601 seconds, which
         // makes the same file a leftover.
         s.download(kRunningId, running, 601);
         const std::string room = s.home.state + "/.vornelle-" + kRunningId + "-0badc0de";
         writeText(room, running, 0600);
         setAge(room, 7200);
       },
       "leftovers", "warn", "/.vornelle-" + std::string(kRunningId) + "-0badc0de"},
      {"IdlePartialFile",
       [&](const InstalledHome& s) {
         s.download(kDoneId, done);
         // No download id is in this name, so it cannot be tied to a record as the worker folders
         // can.
         const std::string partial = s.home.save + "/.vornelle-9f8e7d6c5b4a3921.partial";
         writeText(partial, std::string(1500, 'p'));
         // Must come after the write, which would make the file new again. Twenty minutes without
         // a change is long enough to be reported.
         setAge(partial, 1200);
       },
       "leftovers", "warn", ".vornelle-9f8e7d6c5b4a3921.partial (1.5 kB)"},
      {"CookieFileOfAKilledWorker",
       [&](const InstalledHome& s) {
         s.download(kDoneId, done);
         // The line is 28 bytes with its newline, and sizes below one thousand are shown in plain
         // bytes. The same file at the same age was no leftover beside a running download; here no
         // download is recorded at all except a finished one.
         writeText(s.home.state + "/cookies-1a2b3c", "# Netscape HTTP Cookie File\n");
         setAge(s.home.state + "/cookies-1a2b3c", 3600);
       },
       "leftovers", "warn", "/cookies-1a2b3c (28 B)"},
  });
}

TEST(Doctor, TheDefaultSaveFolder) {
  runFaults({
      {"Healthy", [](const InstalledHome&) {}, "Downloads folder", "ok", "writable"},
      {"Missing", [](const InstalledHome& s) { ::rmdir((s.home.home / "Downloads").c_str()); },
       "Downloads folder", "fail", "does not exist"},
      {"AFile",
       [](const InstalledHome& s) {
         ::rmdir((s.home.home / "Downloads").c_str());
         // The name is free again after rmdir, so the empty file takes the folder's place.
         writeText(s.home.home / "Downloads", "");
       },
       "Downloads folder", "fail", "is not a folder"},
  });
}

// macOS asked about Downloads and the user said no: the row says where to
// allow it, not "not writable".
TEST(Doctor, ADownloadsFolderMacOSRefusesSaysWhereToAllowIt) {
  InstalledHome setup;
  // Declared after the setup and therefore destroyed before it, while the home folder still
  // exists.
  RefusedFolder refused(setup.home.home / "Downloads");
  if (!refused.made) GTEST_SKIP() << "chattr +i is not possible here";
  HostRun run = setup.doctor();
  const nlohmann::json results = jsonOutput(run);
  ASSERT_TRUE(results.is_array()) << run.out << run.err;
  EXPECT_EQ(statusOf(results, "Downloads folder"), "fail");
  // Compared whole, unlike the parts that expectFinding looks for, so nothing may be added to the
  // privacy text.
  EXPECT_EQ(detailOf(results, "Downloads folder"), kPrivacyRefused);
}

void giveAway(const std::string& path, uid_t user) {
  // lchown changes a link itself and not what it points to, and the lstat below keeps the walk
  // from following a link out of the tree. The group gets the same number as the user.
  ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    for (const auto& name : listDir(path)) giveAway(path + "/" + name, user);
  }
}

// The doctor as an ordinary user, who cannot look everywhere root can.
HostRun doctorAs(uid_t user, const InstalledHome& setup) {
  HostOptions options;
  options.program = "/usr/bin/setpriv";
  const std::string id = std::to_string(user);
  // setpriv changes user and group, drops the supplementary groups and then becomes the client.
  // Without --clear-groups the process would keep the groups of the root test, and with them
  // access an ordinary user lacks.
  options.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups",
                  clientPath(),    "doctor",        "--json"};
  options.env = {{"HOME", setup.home.home.path()}, {"PATH", setup.emptyFolder.path()}};
  return runHost(options);
}

TEST(Doctor, ChecksThatCannotBeMadeAreReportedNeverOk) {
  // Root is needed to give files away and to start a process as another user.
  if (::geteuid() != 0 || !exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const uid_t user = 65534;
  {
    // The user's own installation, but root's manifest for Chrome.
    InstalledHome setup;
    giveAway(setup.home.home.path(), user);
    // Has to follow giveAway, which would otherwise hand this file over with the rest. Edge's
    // manifest stays the user's and shows that only the unreadable one is reported.
    ASSERT_EQ(::chown(setup.manifest("Google/Chrome").c_str(), 0, 0), 0);
    HostRun run = doctorAs(user, setup);
    const nlohmann::json results = jsonOutput(run);
    ASSERT_TRUE(results.is_array()) << run.out << run.err;
    EXPECT_EQ(statusOf(results, "registration: Google Chrome"), "warn");
    EXPECT_THAT(detailOf(results, "registration: Google Chrome"), HasSubstr("Permission denied"));
    EXPECT_EQ(statusOf(results, "registration: Microsoft Edge"), "ok");
    EXPECT_EQ(statusOf(results, "state folder"), "ok");
    EXPECT_EQ(statusOf(results, "host"), "ok");
    // One unreadable manifest is a warning, and Edge's registration still leads to the host.
    EXPECT_EQ(run.exitCode, 0);
  }
  {
    // A home the user may not enter at all: nothing can be checked.
    InstalledHome setup;
    ::chmod(setup.home.home.path().c_str(), 0700);
    // Taken by the test as root, who can see into the folder the doctor is kept out of.
    const auto before = snapshot(setup.home.home.path());
    HostRun run = doctorAs(user, setup);
    const nlohmann::json results = jsonOutput(run);
    ASSERT_TRUE(results.is_array()) << run.out << run.err;
    // A row for each browser, whose folder cannot be looked at either.
    EXPECT_EQ(results.size(), std::size(kBrowsers) + 12);
    // What could not be looked at must not pass as ok in any row, as a false all-clear would hide
    // the real fault.
    for (const auto& r : results) EXPECT_NE(r["status"], "ok") << r.dump();
    EXPECT_THAT(detailOf(results, "state folder"), HasSubstr("could not be checked"));
    EXPECT_THAT(detailOf(results, "leftovers"), HasSubstr("could not be checked"));
    EXPECT_THAT(detailOf(results, "JavaScript runtime"), HasSubstr("could not be checked"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(snapshot(setup.home.home.path()), before);
  }
}

TEST(Doctor, LowFreeSpaceInDownloads) {
  InstalledHome setup;
#ifdef __linux__
  const std::string folder = setup.home.home / "Downloads";
  // 16m means 16 × 1048576 = 16777216 bytes, which the finding shows as 16.8 MB in decimal units.
  // The mount comes before expectFinding takes its first snapshot, so it does not count as a
  // change.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  // Made only after the mount succeeded, and destroyed before `setup`, whose home could not be
  // removed while a file system is mounted in it. MNT_DETACH takes the mount away even if
  // something still uses it.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder};
  expectFinding(setup, {"Small", {}, "Downloads folder", "warn", "has only 16.8 MB free"});
#else
  GTEST_SKIP() << "a small volume is a tmpfs mount, which only Linux has";
#endif
}

}  // namespace
}  // namespace vornelle::testing
