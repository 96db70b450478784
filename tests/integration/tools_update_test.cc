// Keeping yt-dlp current, through hosts built with a key made for the tests
// (tests/CMakeLists.txt) and the real curl against a local HTTPS server with
// a certificate made here. The releases are tiny shell scripts, packed as
// yt-dlp's directory build, that print a version and leave a marker when
// they run, so every case can tell whether an unverified file was ever
// started.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "host_harness.h"
#include "release_server.h"
#include "updates/update_record.h"
#include "updates/ytdlp_layout.h"

namespace vornelle::testing {
namespace {

using nlohmann::json;

const std::string kOldVersion = "2026.06.01";
constexpr size_t kAssetLimit = 1 << 20;  // the test hosts' size cap

ReleaseServer* server = nullptr;

// A record's "checked" time: UTC, ISO 8601.
std::string isoTime(time_t when) {
  char text[32];
  struct tm parts;
  ::gmtime_r(&when, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef __linux__
    if (!kKeyHome.empty()) server = sharedReleaseServer();
#endif
  }
  void TearDown() override { server = nullptr; }
};
const auto* const kServerEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// The processes running `program`, each with its NUL-separated arguments
// (a zombie has no program left and is not among them).
std::vector<std::pair<pid_t, std::string>> processesOf(const std::string& program) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* entry = ::readdir(proc)) {
    char target[4096];
    const std::string dir = std::string("/proc/") + entry->d_name;
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != program) continue;
    found.emplace_back(static_cast<pid_t>(std::atoi(entry->d_name)), readText(dir + "/cmdline"));
  }
  ::closedir(proc);
  return found;
}

// Processes of `program` running, download workers aside: the updates, and
// hosts still at work. Zombies are past running.
int runningUpdates(const std::string& program) {
  int count = 0;
  // A program just started may not show its arguments yet: every process
  // of `program` counts but download workers.
  for (const auto& [pid, commandLine] : processesOf(program)) {
    if (commandLine.find(std::string("\0worker\0", 8)) == std::string::npos) ++count;
  }
  return count;
}

// Processes of `program` with `argument` among their arguments.
std::vector<pid_t> processesWith(const std::string& program, const std::string& argument) {
  std::vector<pid_t> found;
  for (const auto& [pid, commandLine] : processesOf(program)) {
    if (commandLine.find(std::string(1, '\0') + argument + '\0') != std::string::npos) {
      found.push_back(pid);
    }
  }
  return found;
}

// One release folder and one user, per case.
// The release cases below prepare their release through it: all public.
class ToolsUpdate : public ::testing::Test, public TestHome {
 public:
  void SetUp() override {
#ifndef __linux__
    GTEST_SKIP() << "the release cases use Linux's /proc and sha256sum";
#endif
    if (kKeyHome.empty()) GTEST_SKIP() << "no GnuPG when this build was configured";
    folder = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : folder) {
      if (c == '/') c = '-';
    }
    release = server->root + "/" + folder;
    makeDirs(release);
    makeDirs(bin);
    // Each case runs its own copies, so that the processes counted are its own.
    mustRun("/bin/cp", {VORNELLE_RELEASE_HOST_PATH, releaseHost});
    mustRun("/bin/cp", {VORNELLE_RELEASE_HOST_OFF_PATH, releaseHostOff});
    installedBytes = fakeRelease(home / "ran-installed", kOldVersion);
    writeText(bin + "/yt-dlp", installedBytes, 0700);
  }

  // Puts `program` up as the release, SHA2-256SUMS naming it, signed by the
  // test key; `padding` random bytes make its archive that much larger.
  void publish(const std::string& program, size_t padding = 0) {
    publishRelease(release, program, server->keyHome, padding);
  }
  std::string asset() const { return release + "/" + kAsset; }
  void sign(const std::string& keyHome) { signRelease(release, keyHome); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()},
            {"CURL_CA_BUNDLE", server->certificate},
            {"VORNELLE_TEST_RELEASE_URL", server->url(folder)}};
  }

  HostRun updateTools(const std::vector<std::string>& args = {}, std::string program = "") {
    HostOptions options;
    options.program = program.empty() ? releaseHost : program;
    options.args = {"update-tools"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env();
    return runHost(options);
  }

  // A request that may start an update, then every update it started ended.
  HostRun askAndSettle(const json& body, std::string program = "") {
    if (program.empty()) program = releaseHost;
    HostOptions options;
    options.program = program;
    options.args = {testOrigin()};
    options.input = frame(body.dump());
    options.env = env();
    HostRun run = runHost(options);
    EXPECT_TRUE(eventually([&] { return runningUpdates(program) == 0; }));
    return run;
  }

  json record() const {
    json parsed = json::parse(readText(state + "/tools-update.json"), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
  }

  // What every case checks: the record says why, bin/yt-dlp is either the
  // release or exactly what it was, .previous is the replaced program.
  void expectOutcome(const std::string& outcome, const std::string& message, bool installed) {
    const json r = record();
    EXPECT_EQ(r.value("outcome", ""), outcome) << r.dump();
    const std::string text = r.value("message", "");
    if (message.empty()) {
      EXPECT_FALSE(r.contains("message")) << r.dump();
    } else {
      EXPECT_NE(text.find(message), std::string::npos) << text;
    }
    const time_t checked = [&] {
      struct tm parts {};
      const std::string when = r.value("checked", "");
      if (::strptime(when.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) == nullptr) return time_t(0);
      return ::timegm(&parts);
    }();
    EXPECT_LE(std::abs(std::time(nullptr) - checked), 600) << r.dump();
    if (installed) {
      // The single file moved over to the directory build, kept for a rollback.
      EXPECT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::directory);
      EXPECT_EQ(readText(bin + "/yt-dlp"), readText(release + "/yt-dlp"));
      EXPECT_EQ(modeOf(resolved(bin + "/yt-dlp")), 0700u);
      EXPECT_EQ(readText(bin + "/yt-dlp.previous"), installedBytes);
    } else {
      EXPECT_EQ(readText(bin + "/yt-dlp"), installedBytes);
      EXPECT_FALSE(exists(bin + "/yt-dlp.previous"));
      EXPECT_EQ(buildFolders(), std::vector<std::string>{});
    }
    // No work file is left behind.
    for (const std::string& folderPath : {state, bin}) {
      for (const auto& name : listDir(folderPath))
        EXPECT_NE(name.rfind(".vornelle-", 0), 0u) << name;
    }
  }

  bool releaseRan() const { return exists(home / "ran-release"); }

  // The directory builds in bin/.
  std::vector<std::string> buildFolders() const { return namesStartingWith(bin, "yt-dlp-"); }

  static std::string resolved(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) == nullptr ? "" : real;
  }

  // The work folders of updates in the state folder.
  std::vector<std::string> workFolders() const {
    std::vector<std::string> found;
    for (const auto& name : listDir(state)) {
      if (name.rfind(".vornelle-update-", 0) == 0) found.push_back(state + "/" + name);
    }
    return found;
  }

  // Runs `update-tools` until half of the release program is in its work
  // folder, then sends it `sig`. The server holds the rest back until
  // stall() is undone: till then curl only ends if it is killed.
  HostRun signalDuringTheDownload(int sig) {
    writeText(asset() + ".stall", "");
    HostRun run;
    std::thread update([&] { run = updateTools(); });
    const bool downloading = eventually([&] {
      for (const auto& work : workFolders()) {
        if (!readText(work + "/" + kAsset).empty()) return true;
      }
      return false;
    });
    for (pid_t pid : processesWith(releaseHost, "update-tools")) ::kill(pid, sig);
    update.join();
    EXPECT_TRUE(downloading);
    return run;
  }

  void unstall() const { ::unlink((asset() + ".stall").c_str()); }

  // Curl processes still fetching from this case's release folder.
  std::vector<pid_t> curls() const {
    return processesWith("/usr/bin/curl", server->url(folder) + kAsset);
  }

  // A record as an earlier run left it.
  void writeRecord(const json& fields) const {
    writeText(state + "/tools-update.json", fields.dump());
  }

  // A download of the release host's, asked for as the browser asks; its ID.
  std::string startDownload() const {
    HostOptions options;
    options.program = releaseHost;
    options.args = {testOrigin()};
    options.input = frame(json{
        {"Action", "download"},
        {"URL", "https://media.example/clip.mp4"},
        {"Directory", save},
        {"Title", "clip"}}.dump());
    options.env = env();
    HostRun run = runHost(options);
    const std::string id = run.reply().value("id", "");
    EXPECT_FALSE(id.empty()) << run.out;
    return id;
  }

  std::string folder;
  std::string release;
  std::string installedBytes;
  std::string installedVersion = kOldVersion;  // what bin/yt-dlp tells, "" when nothing
  TempDir programs;
  const std::string releaseHost = programs / "vornelle-host";
  const std::string releaseHostOff = programs / "vornelle-host-off";
};

struct ReleaseCase {
  const char* name;
  std::function<void(ToolsUpdate*)> prepare;
  const char* outcome;
  const char* message;  // a part of the record's message ("" for none)
  const char* offered;  // the record's offeredVersion
  bool installed;
  bool ran;  // the release program was started (only ever after verification)
};

void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.name; }

class ReleaseCases : public ToolsUpdate, public ::testing::WithParamInterface<ReleaseCase> {};

std::string releaseMarker(ToolsUpdate* t) { return t->home / "ran-release"; }

const ReleaseCase kReleaseCases[] = {
    {"newer", [](ToolsUpdate* t) { t->publish(fakeRelease(releaseMarker(t), "2026.11.30")); },
     "updated", "", "2026.11.30", true, true},
    {"newer_same_day_revision",
     [](ToolsUpdate* t) { t->publish(fakeRelease(releaseMarker(t), kOldVersion + ".1")); },
     "updated", "", "2026.06.01.1", true, true},
    // The single file gives way to the directory build of its own version.
    {"same_version_moves_to_the_directory_build",
     [](ToolsUpdate* t) { t->publish(fakeRelease(releaseMarker(t), kOldVersion)); }, "updated", "",
     "2026.06.01", true, true},
    {"same_version_as_the_directory_build",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), kOldVersion));
       ASSERT_EQ(t->updateTools().exitCode, 0);
     },
     "current", "", "2026.06.01", true, true},
    {"older", [](ToolsUpdate* t) { t->publish(fakeRelease(releaseMarker(t), "2025.12.31")); },
     "failed", "is not newer than the installed 2026.06.01", "2025.12.31", false, true},
    {"checksum_mismatch",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       packRelease(t->release, fakeRelease(releaseMarker(t), "2026.12.01"));
     },
     "failed", "does not match its SHA-256 checksum", "", false, false},
    {"signature_of_other_bytes",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       // The signature stays that of the first list; the list now names other bytes.
       packRelease(t->release, fakeRelease(releaseMarker(t), "2026.12.01"));
       writeText(t->release + "/SHA2-256SUMS", sha256Of(t->asset()) + "  " + kAsset + "\n");
     },
     "failed", "The signature of SHA2-256SUMS is not valid", "", false, false},
    {"signed_by_another_key",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       t->sign(server->otherKeyHome);
     },
     "failed", "was not signed by yt-dlp's release key", "", false, false},
    {"no_line_for_our_file",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       // The single file and the program's own name, but not the archive.
       writeText(t->release + "/SHA2-256SUMS", sha256Of(t->release + "/yt-dlp") + "  yt-dlp\n" +
                                                   sha256Of(t->asset()) + "  yt-dlp_linux\n");
       t->sign(server->keyHome);
     },
     "failed", "SHA2-256SUMS has no line for yt-dlp_linux.zip.", "", false, false},
    {"signature_missing",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       ::unlink((t->release + "/SHA2-256SUMS.sig").c_str());
     },
     "failed", "HTTP error 404", "", false, false},
    {"signature_not_openpgp",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       writeText(t->release + "/SHA2-256SUMS.sig", "not a signature\n");
     },
     "failed", "SHA2-256SUMS.sig is not a valid signature", "", false, false},
    {"truncated_program",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"), 4000);
       writeText(t->asset() + ".truncate", "");
     },
     "failed", "broke off", "", false, false},
    {"program_missing_404",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       ::unlink(t->asset().c_str());
     },
     "failed", "HTTP error 404", "", false, false},
    {"server_error_500",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       writeText(t->release + "/SHA2-256SUMS.status", "500");
     },
     "failed", "HTTP error 500", "", false, false},
    {"redirect_over_https",  // as GitHub's latest/download answers
     [](ToolsUpdate* t) {
       const std::string real = t->folder + "-2026.11.30";
       const std::string saved = t->release;
       t->release = server->root + "/" + real;
       makeDirs(t->release);
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       for (const std::string& name :
            {std::string("SHA2-256SUMS"), std::string("SHA2-256SUMS.sig"), kAsset}) {
         writeText(saved + "/" + name + ".redirect", server->url(real) + name);
       }
     },
     "updated", "", "2026.11.30", true, true},
    {"redirect_to_plain_http",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"));
       writeText(t->asset() + ".redirect",
                 "http://127.0.0.1:" + server->port + "/" + t->folder + "/" + kAsset);
     },
     "failed", "not HTTPS", "", false, false},
    {"program_over_the_cap_announced",
     [](ToolsUpdate* t) { t->publish(fakeRelease(releaseMarker(t), "2026.11.30"), kAssetLimit); },
     "failed", "larger than Vornelle accepts", "", false, false},
    {"program_over_the_cap_unannounced",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30"), kAssetLimit);
       writeText(t->asset() + ".chunked", "");
     },
     "failed", "larger than Vornelle accepts", "", false, false},
    {"new_program_fails",
     [](ToolsUpdate* t) { t->publish(fakeRelease(releaseMarker(t), "2026.11.30", "exit 3\n")); },
     "failed", "does not start: it exited with status 3", "", false, true},
    {"new_program_hangs",
     [](ToolsUpdate* t) { t->publish(fakeRelease(releaseMarker(t), "2026.11.30", "sleep 600\n")); },
     "failed", "did not answer --version within 3 seconds", "", false, true},
    {"new_program_prints_no_version",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "'Traceback (most recent call last):'"));
     },
     "failed", "printed no version", "", false, true},
    // No going back below what was installed: with nothing installed to
    // compare with, no old signed release is taken for newer.
    {"older_with_nothing_installed",
     [](ToolsUpdate* t) {
       ::unlink((t->bin + "/yt-dlp").c_str());
       t->installedBytes = "";
       t->installedVersion = "";
       t->publish(fakeRelease(releaseMarker(t), "2024.01.01"));
     },
     "failed", "There is no yt-dlp at", "", false, false},
    {"older_with_an_unreadable_version",
     [](ToolsUpdate* t) {
       t->installedBytes = fakeRelease(t->home / "ran-installed", "'WARNING: old Python'");
       writeText(t->bin + "/yt-dlp", t->installedBytes, 0700);
       t->installedVersion = "";
       t->publish(fakeRelease(releaseMarker(t), "2024.01.01"));
     },
     "failed", "cannot be read: it printed no version", "", false, false},
    {"newer_than_installed_but_below_the_floor",  // after a rollback
     [](ToolsUpdate* t) {
       t->writeRecord({{"checked", "2026-10-01T00:00:00Z"},
                       {"outcome", "rolledBack"},
                       {"installedVersion", kOldVersion},
                       {"floorVersion", "2026.09.01"}});
       t->publish(fakeRelease(releaseMarker(t), "2026.08.01"));
     },
     "failed", "2026.08.01, is older than 2026.09.01, the newest yt-dlp installed here before",
     "2026.08.01", false, true},
    {"the_floor_itself_after_a_rollback",
     [](ToolsUpdate* t) {
       t->writeRecord({{"floorVersion", "2026.09.01"}});
       t->publish(fakeRelease(releaseMarker(t), "2026.09.01"));
     },
     "updated", "", "2026.09.01", true, true},
    // Only yt-dlp's stable channel: its nightly and master builds are signed alike.
    {"nightly_build",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30.235959", "",
                              "[debug] yt-dlp version nightly@2026.11.30.235959 from "
                              "yt-dlp/yt-dlp-nightly-builds [0123abcde] (zip)"));
     },
     "failed", "not a stable release of yt-dlp/yt-dlp: it names \"nightly@2026.11.30.235959", "",
     false, true},
    {"master_build",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30", "",
                              "[debug] yt-dlp version master@2026.11.30 from "
                              "yt-dlp/yt-dlp-master-builds [0123abcde] (zip)"));
     },
     "failed", "not a stable release of yt-dlp/yt-dlp", "", false, true},
    {"stable_of_another_repository",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30", "",
                              "[debug] yt-dlp version stable@2026.11.30 from someone/yt-dlp"));
     },
     "failed", "not a stable release of yt-dlp/yt-dlp", "", false, true},
    {"stable_header_of_another_version",
     [](ToolsUpdate* t) {
       t->publish(fakeRelease(releaseMarker(t), "2026.11.30", "", stableHeader("2026.11.29")));
     },
     "failed", "not a stable release of yt-dlp/yt-dlp", "", false, true},
    {"no_channel_header",
     [](ToolsUpdate* t) { t->publish(fakeRelease(releaseMarker(t), "2026.11.30", "", "")); },
     "failed", "names no release channel", "", false, true},
};

TEST_P(ReleaseCases, RecordFilesAndWhatRan) {
  const ReleaseCase& c = GetParam();
  c.prepare(this);
  HostRun run = updateTools();
  EXPECT_EQ(run.exitCode, std::string(c.outcome) == "failed" ? 1 : 0) << run.out << run.err;
  expectOutcome(c.outcome, c.message, c.installed);
  EXPECT_EQ(record().value("offeredVersion", "?"), c.offered);
  EXPECT_EQ(record().value("installedVersion", "?"), c.installed ? c.offered : installedVersion);
  // The floor: the newest version ever installed or found here.
  if (c.installed) {
    EXPECT_EQ(record().value("floorVersion", ""), c.offered);
  }
  if (!c.installed && !installedVersion.empty()) {
    EXPECT_GE(record().value("floorVersion", ""), installedVersion);
  }
  EXPECT_EQ(releaseRan(), c.ran);
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseCases, ::testing::ValuesIn(kReleaseCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Releases that are signed, yet whose archive must not be unpacked (or is
// not the one listed): each is refused whole, nothing of it is left in the
// state folder or beside it, and nothing in it runs.
struct HostileArchive {
  const char* name;
  json entries;                             // beside the program and _internal/
  std::function<void(ToolsUpdate*)> spoil;  // after publishing, when given
  const char* refusal;
};

json linkEntry(const std::string& name, const std::string& target) {
  return {{"name", name}, {"type", "link"}, {"data", target}};
}

// _internal/libssl.3.dylib, a universal Mach-O library signed ad hoc, made
// with `options` (macho_fixture.build's).
json machoEntry(json options) {
  options["kind"] = "dylib";
  return json::array({{{"name", "_internal/libssl.3.dylib"}, {"macho", options}}});
}

const HostileArchive kHostileArchives[] = {
    {"absolute_path", json::array({{{"name", "/tmp/vornelle-owned"}, {"data", "x"}}}), nullptr,
     "\"/tmp/vornelle-owned\" is an absolute path."},
    {"dot_dot", json::array({{{"name", "_internal/../../vornelle-owned"}, {"data", "x"}}}), nullptr,
     "climbs out of the folder"},
    {"absolute_link", json::array({linkEntry("_internal/etc", "/etc")}), nullptr,
     "is a link that is absolute or leads out of the folder."},
    {"escaping_link", json::array({linkEntry("_internal/up", "../../..")}), nullptr,
     "is a link that is absolute or leads out of the folder."},
    {"link_loop", json::array({linkEntry("_internal/a", "b"), linkEntry("_internal/b", "a")}),
     nullptr, "is a link loop."},
    // 64 MiB of zeros in some 64 KiB; the test hosts unpack 16 MiB at most.
    {"zip_bomb", json::array({{{"name", "_internal/bomb"}, {"zeros", 64 << 20}}}), nullptr,
     "it unpacks to more than 16777216 bytes."},
    {"truncated", json::array(),
     [](ToolsUpdate* t) {
       const std::string whole = readText(t->asset());
       writeText(t->asset(), whole.substr(0, whole.size() / 2));
       listRelease(t->release, server->keyHome);
     },
     "it is damaged"},
    {"checksum_mismatch", json::array(),
     [](ToolsUpdate* t) { packRelease(t->release, fakeRelease(releaseMarker(t), "2026.12.01")); },
     "does not match its SHA-256 checksum"},
    // Mach-O libraries (tests/common/macho_fixture.py) as macOS loads them:
    // unsigned or changed arm64 code is killed when yt-dlp imports it,
    // Intel-only code does not load on Apple Silicon, and a library from
    // outside the build is on no other Mac.
    {"unsigned_arm64_library", machoEntry({{"unsigned", json::array({"arm64"})}}), nullptr,
     "would not run on a Mac: _internal/libssl.3.dylib has no code signature for arm64."},
    {"changed_arm64_library", machoEntry({{"flipped", json::array({"arm64"})}}), nullptr,
     "_internal/libssl.3.dylib has an arm64 code signature where page 1 does not match its hash"},
    {"intel_only_library", machoEntry({{"archs", json::array({"x86_64"})}}), nullptr,
     "_internal/libssl.3.dylib has no arm64 slice, so Apple Silicon cannot load it."},
    {"library_from_homebrew",
     machoEntry({{"dylibs", json::array({"/usr/lib/libSystem.B.dylib",
                                         "/opt/homebrew/lib/libcrypto.3.dylib"})}}),
     nullptr, "loads \"/opt/homebrew/lib/libcrypto.3.dylib\" from outside the build."},
    {"library_climbing_out",
     machoEntry({{"dylibs", json::array({"@loader_path/../../libz.1.dylib"})}}), nullptr,
     "loads \"@loader_path/../../libz.1.dylib\" from outside the build."},
    {"library_search_path_outside", machoEntry({{"rpaths", json::array({"/usr/local/lib"})}}),
     nullptr, "looks for libraries in \"/usr/local/lib\", outside the build."},
};

void PrintTo(const HostileArchive& c, std::ostream* out) { *out << c.name; }

class HostileArchives : public ToolsUpdate, public ::testing::WithParamInterface<HostileArchive> {};

TEST_P(HostileArchives, AreRefusedWithNothingLeftAndNothingRun) {
  const HostileArchive& c = GetParam();
  const std::string program = fakeRelease(releaseMarker(this), "2026.11.30");
  writeText(release + "/yt-dlp", program, 0755);
  json entries = json::array(
      {{{"name", std::string(directoryBuildProgram())}, {"data", program}, {"mode", 0700}},
       {{"name", "_internal/"}, {"type", "dir"}, {"mode", 0700}}});
  for (const auto& e : c.entries) entries.push_back(e);
  makeZip(asset(), entries);
  listRelease(release, server->keyHome);
  if (c.spoil) c.spoil(this);

  HostRun run = updateTools();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  expectOutcome("failed", c.refusal, false);
  EXPECT_FALSE(releaseRan());
  EXPECT_EQ(listDir(bin), std::vector<std::string>{"yt-dlp"});
  EXPECT_TRUE(workFolders().empty());
  EXPECT_FALSE(exists("/tmp/vornelle-owned"));
  EXPECT_FALSE(exists(home / "Library/Application Support/vornelle-owned"));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileArchives, ::testing::ValuesIn(kHostileArchives),
                         [](const auto& param) { return std::string(param.param.name); });

// The Mach-O files of a build as yt-dlp's are made: universal, signed ad
// hoc, loading each other through @rpath and the system's libraries by
// path. Such a build passes the check and becomes current.
TEST_F(ToolsUpdate, ABuildWhoseMachOFilesAreSignedAndItsOwnIsInstalled) {
  const std::string program = fakeRelease(releaseMarker(this), "2026.11.30");
  writeText(release + "/yt-dlp", program, 0755);
  const json library = {{"kind", "dylib"},
                        {"dylibs", json::array({"/usr/lib/libSystem.B.dylib",
                                                "/System/Library/Frameworks/Security.framework/"
                                                "Versions/A/Security"})}};
  const json extension = {
      {"kind", "bundle"},
      {"dylibs", json::array({"@rpath/libssl.3.dylib"})},
      {"rpaths", json::array({"@loader_path/..", "@executable_path/_internal"})}};
  makeZip(
      asset(),
      json::array(
          {{{"name", std::string(directoryBuildProgram())}, {"data", program}, {"mode", 0700}},
           {{"name", "_internal/"}, {"type", "dir"}, {"mode", 0700}},
           {{"name", "_internal/libssl.3.dylib"}, {"macho", library}},
           {{"name", "_internal/lib-dynload/"}, {"type", "dir"}, {"mode", 0700}},
           {{"name", "_internal/lib-dynload/_ssl.cpython-313-darwin.so"}, {"macho", extension}}}));
  listRelease(release, server->keyHome);

  HostRun run = updateTools();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  expectOutcome("updated", "", true);
  EXPECT_TRUE(releaseRan());
}

// The host runs in the C locale; a signed archive whose names are not ASCII
// installs all the same, its names as UTF-8, and one that names a file
// twice in two Unicode forms (one name on a Mac) is refused.
TEST_F(ToolsUpdate, NamesThatAreNotAsciiInstall) {
  const std::string program = fakeRelease(releaseMarker(this), "2026.11.30");
  writeText(release + "/yt-dlp", program, 0755);
  const std::string cafe = "caf\xc3\xa9.txt";
  json entries = json::array(
      {{{"name", std::string(directoryBuildProgram())}, {"data", program}, {"mode", 0700}},
       {{"name", "_internal/"}, {"type", "dir"}, {"mode", 0700}},
       {{"name", "_internal/" + cafe}, {"data", "au lait"}},
       linkEntry("_internal/\xe2\x86\x92", cafe)});
  makeZip(asset(), entries);
  listRelease(release, server->keyHome);
  HostOptions options;
  options.program = releaseHost;
  options.args = {"update-tools"};
  options.env = env();
  options.env["LC_ALL"] = "C";
  HostRun run = runHost(options);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  expectOutcome("updated", "", true);
  const std::string build = bin + "/" + buildFolders().at(0);
  EXPECT_EQ(readText(build + "/_internal/" + cafe), "au lait");
  EXPECT_EQ(readText(build + "/_internal/\xe2\x86\x92"), "au lait");

  entries.push_back({{"name", "_internal/cafe\xcc\x81.txt"}, {"data", "noir"}});
  makeZip(asset(), entries);
  writeText(release + "/yt-dlp", fakeRelease(releaseMarker(this), "2026.12.12"), 0755);
  listRelease(release, server->keyHome);
  HostRun twice = runHost(options);
  EXPECT_EQ(twice.exitCode, 1) << twice.out << twice.err;
  EXPECT_NE(record().value("message", "").find("is given twice."), std::string::npos)
      << record().dump();
}

// A kill at any moment of an update leaves bin/yt-dlp a whole program that
// runs, the old one or the new, and the next update cleans up after it:
// killed as each step is announced, and inside the switch, where nothing is
// announced, at each rename, link and symlink call (strace's injection).
TEST_F(ToolsUpdate, AKillAtEachStepLeavesARunnableYtDlp) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace";
  const std::string newVersion = "2026.11.30";
  publish(fakeRelease(home / "ran-release", newVersion));
  auto startOver = [&] {
    removeTree(bin);
    makeDirs(bin);
    writeText(bin + "/yt-dlp", installedBytes, 0700);
    ::unlink((state + "/tools-update.json").c_str());
  };
  // What bin/yt-dlp answers; then a whole update from there.
  auto runnableThenRepaired = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ProcessOptions options;
    options.program = bin + "/yt-dlp";
    options.args = {"--version"};
    options.pipeStdout = true;
    auto ran = runProcess(options, std::chrono::seconds(10));
    ASSERT_TRUE(ran && ran->status.success()) << "bin/yt-dlp does not run";
    EXPECT_TRUE(ran->out == kOldVersion + "\n" || ran->out == newVersion + "\n") << ran->out;
    // The record's own temporary file, when the kill came as it was
    // written: the doctor reports it and uninstall removes it.
    for (const auto& name : listDir(state)) {
      if (name.rfind(".vornelle-", 0) == 0 && isRandomHex(name.substr(10))) {
        ::unlink((state + "/" + name).c_str());
      }
    }
    HostRun again = updateTools();
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    SCOPED_TRACE("the update after it said: " + again.out + again.err);
    expectOutcome(record().value("outcome", "") == "current" ? "current" : "updated", "", true);
    EXPECT_EQ(buildFolders().size(), 1u);
  };

  for (const char* step :
       {"Fetching SHA2-256SUMS", "Checking the signature", "Fetching yt-dlp_", "Unpacking",
        "Starting the new yt-dlp", "Checking the release channel"}) {
    startOver();
    ProcessOptions options;
    options.program = releaseHost;
    options.args = {"update-tools", "--progress"};
    for (const auto& [name, value] : env()) {
      options.environment = options.environment.value_or(std::vector<std::string>{});
      options.environment->push_back(name + "=" + value);
    }
    options.pipeStdout = true;
    auto update = startProcess(options);
    ASSERT_TRUE(update.ok());
    std::string line;
    char c;
    bool reached = false;
    while (!reached && ::read(update->stdoutPipe.get(), &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      reached = line.rfind(std::string("step ") + step, 0) == 0;
      line.clear();
    }
    update->kill();
    (void)update->wait();
    EXPECT_TRUE(reached) << step;
    // A program the killed run was starting holds copies of its descriptors,
    // the update's lock among them, until its exec: until then the next
    // update rightly finds one running.
    EXPECT_TRUE(eventually([&] { return !toolsUpdateRunning(state); }));
    runnableThenRepaired(std::string("killed at \"") + step + "\"");
  }

  // A sanitizer build's leak check cannot run under ptrace and would fail the exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string noLeakCheck =
      "ASAN_OPTIONS=" + std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0";
  for (const char* call : {"rename", "link", "symlink"}) {
    int kills = 0;
    for (int n = 1; n <= 8; ++n) {
      startOver();
      HostOptions options;
      options.program = "/usr/bin/strace";
      const std::string trace = "trace=" + std::string(call);
      const std::string inject =
          "inject=" + std::string(call) + ":signal=SIGKILL:when=" + std::to_string(n);
      options.args = {"-qq", "-o", "/dev/null", "-E", noLeakCheck, "-e", trace, "-e", inject};
      options.args.insert(options.args.end(), {releaseHost, "update-tools"});
      options.env = env();
      HostRun run = runHost(options);
      if (run.signal != SIGKILL) {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        break;
      }
      ++kills;
      runnableThenRepaired("killed at " + std::string(call) + " " + std::to_string(n));
    }
    // The switch makes each kind of call at least once.
    EXPECT_GE(kills, 1) << call;
  }
}

// What `program --version` prints, without its line end; "" when it does not run.
std::string versionOf(const std::string& program) {
  ProcessOptions options;
  options.program = program;
  options.args = {"--version"};
  options.pipeStdout = true;
  auto ran = runProcess(options, std::chrono::seconds(10));
  if (!ran || !ran->status.success() || ran->out.empty()) return "";
  return ran->out.substr(0, ran->out.size() - 1);
}

// Switch and rollback are honest: with a failure (ENOSPC, or EIO for what
// cannot run out of room) injected into each symlink, link, rename and
// unlink call of an update in turn (strace), bin/yt-dlp and .previous both
// run afterwards, the record says "updated" exactly when the new build is
// current, .previous is the build it replaced (or, failed, still the one
// before), and --rollback puts that one back or says why it cannot. The
// same failures in a rollback leave it whole or undone.
TEST_F(ToolsUpdate, AFailureAtEachStepOfASwitchLeavesItHonest) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace";
  const std::string middle = "2026.11.30", newest = "2026.12.12";
  publish(fakeRelease(home / "ran-release", middle));
  const std::string next = server->root + "/" + folder + "-next";
  makeDirs(next);
  publishRelease(next, fakeRelease(home / "ran-release", newest), server->keyHome);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string noLeakCheck =
      "ASAN_OPTIONS=" + std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0";
  const std::string log = home / "strace.log";
  // The host under strace, `call`'s n-th invocation failing; whether it did.
  auto failing = [&](const std::string& call, int n, std::vector<std::string> args,
                     const std::string& url, HostRun* run) {
    HostOptions options;
    options.program = "/usr/bin/strace";
    const std::string error = call == "rename" || call == "unlink" ? "EIO" : "ENOSPC";
    options.args = {"-qq",
                    "-o",
                    log,
                    "-E",
                    noLeakCheck,
                    "-e",
                    "trace=" + call,
                    "-e",
                    "inject=" + call + ":error=" + error + ":when=" + std::to_string(n),
                    releaseHost,
                    "update-tools"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env();
    options.env["VORNELLE_TEST_RELEASE_URL"] = url;
    *run = runHost(options);
    return readText(log).find("(INJECTED)") != std::string::npos;
  };
  // bin/yt-dlp the middle build, .previous the single file it replaced.
  auto startOver = [&] {
    removeTree(bin);
    makeDirs(bin);
    writeText(bin + "/yt-dlp", installedBytes, 0700);
    ::unlink((state + "/tools-update.json").c_str());
    HostRun run = updateTools();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(versionOf(bin + "/yt-dlp"), middle);
  };

  for (const char* call : {"symlink", "link", "rename", "unlink"}) {
    int injected = 0;
    for (int n = 1; n <= 40; ++n) {
      startOver();
      HostRun update;
      if (!failing(call, n, {}, server->url(folder + "-next"), &update)) break;
      ++injected;
      SCOPED_TRACE(std::string(call) + " " + std::to_string(n) + " failing: " + update.out +
                   update.err);
      const std::string current = versionOf(bin + "/yt-dlp");
      const bool updated = current == newest;
      EXPECT_TRUE(updated || current == middle) << current;
      EXPECT_EQ(record().value("outcome", ""), updated ? "updated" : "failed");
      const std::string before = updated ? middle : kOldVersion;
      EXPECT_EQ(versionOf(bin + "/yt-dlp.previous"), before);
      HostRun back = updateTools({"--rollback"});
      if (back.exitCode == 0) {
        EXPECT_EQ(versionOf(bin + "/yt-dlp"), before);
        EXPECT_EQ(versionOf(bin + "/yt-dlp.previous"), current);
      } else {
        EXPECT_NE(back.err.find("there is no earlier yt-dlp"), std::string::npos) << back.err;
        EXPECT_EQ(versionOf(bin + "/yt-dlp"), current);
      }
    }
    EXPECT_GE(injected, 1) << call;
  }

  // The rollback's own steps: done whole, or not at all.
  for (const char* call : {"symlink", "link", "rename", "unlink"}) {
    for (int n = 1; n <= 20; ++n) {
      startOver();
      HostRun back;
      if (!failing(call, n, {"--rollback"}, server->url(folder), &back)) break;
      SCOPED_TRACE(std::string("rollback, ") + call + " " + std::to_string(n) + " failing");
      const std::string current = versionOf(bin + "/yt-dlp");
      const std::string previous = versionOf(bin + "/yt-dlp.previous");
      if (back.exitCode == 0) {
        EXPECT_EQ(current, kOldVersion);
        EXPECT_EQ(previous, middle);
      } else {
        EXPECT_EQ(current, middle) << back.err;
        EXPECT_EQ(previous, kOldVersion) << back.err;
      }
    }
  }

  // Nothing to go back to: .previous the build in place, or a build gone.
  startOver();
  ASSERT_EQ(::unlink((bin + "/yt-dlp.previous").c_str()), 0);
  ASSERT_EQ(::symlink(linkTarget(bin + "/yt-dlp").c_str(), (bin + "/yt-dlp.previous").c_str()), 0);
  HostRun same = updateTools({"--rollback"});
  EXPECT_EQ(same.exitCode, 1);
  EXPECT_EQ(same.err,
            "bin/yt-dlp.previous is the yt-dlp already in place; there is no earlier yt-dlp to go "
            "back to.\n");
  ASSERT_EQ(::unlink((bin + "/yt-dlp.previous").c_str()), 0);
  const std::string missing = "yt-dlp-2026.01.01-0123abcd/" + std::string(directoryBuildProgram());
  ASSERT_EQ(::symlink(missing.c_str(), (bin + "/yt-dlp.previous").c_str()), 0);
  HostRun gone = updateTools({"--rollback"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.err,
            "bin/yt-dlp.previous names no yt-dlp that is still there; there is no earlier yt-dlp "
            "to go back to.\n");
  EXPECT_EQ(versionOf(bin + "/yt-dlp"), middle);
}

TEST_F(ToolsUpdate, ConnectionRefusedAndRefusedCertificate) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"));
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      // A port nobody listens on: the server's own port, over plain TCP to
      // port 9 (discard), which nothing here serves.
      {"refused",
       {{"VORNELLE_TEST_RELEASE_URL", "https://127.0.0.1:9/" + folder + "/"}},
       "no connection to the release server"},
      {"untrusted certificate",
       {{"CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt"}},
       "certificate was refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostOptions options;
    options.program = releaseHost;
    options.args = {"update-tools"};
    options.env = env();
    for (const auto& [k, v] : c.env) options.env[k] = v;
    EXPECT_EQ(runHost(options).exitCode, 1);
    expectOutcome("failed", c.message, false);
    EXPECT_FALSE(releaseRan());
  }
}

// A small tmpfs mounted over `path` (root only), unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const std::string& size) : path_(path) {
    makeDirs(path);
#ifdef __linux__
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
#else
    (void)size;
    why_ = "tmpfs is Linux's";
#endif
  }
  ~SmallDisk() {
#ifdef __linux__
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
  }
  bool mounted_ = false;
  std::string why_;

 private:
  std::string path_;
};

TEST_F(ToolsUpdate, FullDiskLeavesTheProgramAndSaysWhy) {
  SmallDisk disk(state, "256k");
  if (!disk.mounted_) GTEST_SKIP() << "no tmpfs here: " << disk.why_;
  makeDirs(bin);
  writeText(bin + "/yt-dlp", installedBytes, 0700);
  // Under the size cap, over the room left on the disk.
  publish(
      fakeRelease(home / "ran-release", "2026.11.30", "# " + std::string(600 << 10, 'x') + "\n"));
  EXPECT_EQ(updateTools().exitCode, 1);
  expectOutcome("failed", "not enough disk space", false);
  EXPECT_FALSE(releaseRan());
}

TEST_F(ToolsUpdate, RollbackSwapsTheProgramBack) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"));
  ASSERT_EQ(updateTools().exitCode, 0);
  const std::string updated = readText(bin + "/yt-dlp");

  HostRun back = updateTools({"--rollback"});
  EXPECT_EQ(back.exitCode, 0) << back.err;
  EXPECT_NE(back.out.find(kOldVersion), std::string::npos) << back.out;
  EXPECT_EQ(readText(bin + "/yt-dlp"), installedBytes);
  EXPECT_EQ(readText(bin + "/yt-dlp.previous"), updated);
  EXPECT_EQ(modeOf(bin + "/yt-dlp"), 0700u);
  EXPECT_EQ(buildAt(bin + "/yt-dlp"), YtdlpBuild::singleFile);
  EXPECT_EQ(buildAt(bin + "/yt-dlp.previous"), YtdlpBuild::directory);

  // It lasts: the record says so and keeps the newer version as the floor,
  // and the next request starts no update for a day.
  EXPECT_EQ(record().value("outcome", ""), "rolledBack");
  EXPECT_EQ(record().value("installedVersion", ""), kOldVersion);
  EXPECT_EQ(record().value("floorVersion", ""), "2026.11.30");
  ::unlink((server->root + "/requests.log").c_str());
  askAndSettle({{"Action", "resolve"}, {"URL", "https://media.example/v"}});
  EXPECT_TRUE(server->requests(folder).empty());
  EXPECT_EQ(readText(bin + "/yt-dlp"), installedBytes);

  ::unlink((bin + "/yt-dlp.previous").c_str());
  HostRun none = updateTools({"--rollback"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_NE(none.err.find("no earlier yt-dlp"), std::string::npos) << none.err;
  EXPECT_EQ(readText(bin + "/yt-dlp"), installedBytes);
}

// Asked to end in the middle of a download, an update kills curl, removes
// its work and records only that it was stopped: its check counts.
TEST_F(ToolsUpdate, EndedDuringTheDownloadLeavesNothing) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"), 200 << 10);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ::unlink((state + "/tools-update.json").c_str());
    HostRun run = signalDuringTheDownload(sig);
    EXPECT_EQ(run.signal, sig) << run.out << run.err;
    EXPECT_TRUE(eventually([&] { return curls().empty(); }, 10));
    unstall();
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
    expectOutcome("failed", "The update was stopped.", false);
    EXPECT_EQ(readText(bin + "/yt-dlp"), installedBytes);
    EXPECT_FALSE(releaseRan());
  }
}

// Nothing planted at a state file's name makes an action wait; each says what it found.
TEST_F(ToolsUpdate, OddFilesAtStateNamesMakeNothingWait) {
  publish(fakeRelease(home / "ran-release", kOldVersion));
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto ask = [&](const json& body) {
    HostOptions options;
    options.program = releaseHost;
    options.args = {testOrigin()};
    options.input = frame(body.dump());
    options.env = env();
    options.timeoutSeconds = 20;
    HostRun run = runHost(options);
    EXPECT_TRUE(eventually([&] { return runningUpdates(releaseHost) == 0; }));
    return run;
  };
  auto doctorRow = [&](const std::string& check) {
    HostOptions options;
    options.program = VORNELLE_CLIENT_PATH;
    options.args = {"doctor", "--json"};
    options.env = env();
    options.timeoutSeconds = 20;
    json parsed = json::parse(runHost(options).out, nullptr, false);
    for (const auto& r : parsed.is_array() ? parsed : json::array()) {
      if (r.value("check", "") == check) return r;
    }
    return json::object();
  };
  auto update = [&](const std::vector<std::string>& args) {
    HostOptions options;
    options.program = releaseHost;
    options.args = {"update-tools"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env();
    options.timeoutSeconds = 20;
    return runHost(options);
  };
  struct {
    const char* name;
    std::string path;
    bool link;                         // else a FIFO
    std::function<std::string()> act;  // what it said
    std::string says;
  } cases[] = {
      {"the update record: doctor", state + "/tools-update.json", false,
       [&] { return doctorRow("yt-dlp").dump(); }, "it is a FIFO, not a regular file"},
      {"the update record: resolve", state + "/tools-update.json", false,
       [&] {
         HostRun run = ask({{"Action", "resolve"}, {"URL", "https://media.example/v"}});
         return std::to_string(run.frames().size()) + " frame";
       },
       "1 frame"},
      {"the update record: update-tools --auto", state + "/tools-update.json", false,
       [&] {
         HostRun run = update({"--auto"});
         return std::to_string(run.exitCode) + " " + record().value("outcome", "");
       },
       "0 current"},
      {"a status file", state + "/" + id + ".status", false,
       [&] {
         return ask({{"Action", "statusBatch"}, {"IDs", {id}}}).reply().dump();
       },
       "Download task was not found."},
      {"a directory file", state + "/" + id + ".directory", false,
       [&] {
         writeText(state + "/" + id + ".status", R"({"state":"running"})");
         return ask({{"Action", "cancel"}, {"ID", id}}).reply().dump();
       },
       "\"ok\":true"},
      {"the update lock", state + "/tools-update.lock", false,
       [&] {
         HostRun run = update({});
         return std::to_string(run.exitCode) + " " + run.out;
       },
       "1 The update of yt-dlp failed: " + state + "/tools-update.lock is not a regular file"},
      {"the update lock as a link", state + "/tools-update.lock", true,
       [&] {
         HostRun run = update({});
         return std::to_string(run.exitCode) + " " + run.out +
                (exists(home / "elsewhere") ? " and made its target" : "");
       },
       "1 The update of yt-dlp failed: " + state + "/tools-update.lock is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : listDir(state)) {
      if (name != "bin") ::unlink((state + "/" + name).c_str());
    }
    if (c.link) {
      ASSERT_EQ(::symlink((home / "elsewhere").c_str(), c.path.c_str()), 0);
    } else {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    }
    const std::string said = c.act();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

TEST_F(ToolsUpdate, CheckOnlyReportsAndChangesNothing) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"));
  HostRun run = updateTools({"--check"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("yt-dlp 2026.11.30 is offered (installed: 2026.06.01)"), std::string::npos)
      << run.out;
  EXPECT_EQ(readText(bin + "/yt-dlp"), installedBytes);
  EXPECT_FALSE(exists(bin + "/yt-dlp.previous"));
  EXPECT_FALSE(exists(state + "/tools-update.json"));
}

// An automatic or healing run that does nothing says why: another run holds
// the lock, or no check is due (a heal's hour has not passed). None fetches
// anything or fails.
TEST_F(ToolsUpdate, AnAutomaticRunThatDoesNothingSaysWhy) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"));
  struct {
    const char* name;
    const char* mode;
    int checkedAgo;  // seconds
    bool holdLock;
    std::string says;
    bool busy, notDue;
  } cases[] = {
      {"another update runs", "--auto", 3600, true, "say Another update of yt-dlp is running.\n",
       true, false},
      {"checked an hour ago", "--auto", 3600, false,
       "say No update of yt-dlp is due: the last check was less than 24 hours ago.\n", false, true},
      {"a heal checked 10 minutes ago", "--heal", 600, false,
       "say No update of yt-dlp is due: the last check was less than an hour ago, or less than "
       "24 hours after a rollback.\n",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json record = {{"checked", isoTime(std::time(nullptr) - c.checkedAgo)},
                         {"outcome", "current"}};
    const std::string fresh = record.dump();
    writeText(state + "/tools-update.json", fresh);
    ::unlink((server->root + "/requests.log").c_str());
    UniqueFd lock;
    if (c.holdLock) {
      lock.reset(
          ::open((state + "/tools-update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    HostRun run = updateTools({c.mode, "--progress"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    const size_t at = run.out.rfind("result ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const json result = json::parse(run.out.substr(at + 7), nullptr, false);
    EXPECT_EQ(result.value("busy", !c.busy), c.busy) << result.dump();
    EXPECT_EQ(result.value("notDue", !c.notDue), c.notDue) << result.dump();
    EXPECT_TRUE(server->requests(folder).empty());
    EXPECT_EQ(readText(state + "/tools-update.json"), fresh) << "the record stays as it was";
  }
}

// The requests that start an update when one is due answer without waiting
// for it; the server holds the first file until the reply is in.
TEST_F(ToolsUpdate, RequestsStartADueUpdateWithoutWaitingForIt) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"));
  struct {
    const char* name;
    json body;
    bool starts;
  } cases[] = {
      {"statusBatch", {{"Action", "statusBatch"}, {"IDs", json::array()}}, false},
      {"validateDirectory", {{"Action", "validateDirectory"}, {"Directory", "Movies"}}, false},
      {"resolve", {{"Action", "resolve"}, {"URL", "https://media.example/v"}}, true},
      {"download",
       {{"Action", "download"},
        {"URL", "https://media.example/v.mp4"},
        {"Directory", save},
        {"Title", "clip"}},
       true},
      {"downloadAuthorItem",
       {{"Action", "downloadAuthorItem"},
        {"URL", "https://media.example/v.mp4"},
        {"Directory", save},
        {"Title", "clip"},
        {"AuthorFolder", {"site", "author"}}},
       true},
  };
  writeScript(bin + "/ffmpeg", "exit 0\n");
  writeScript(bin + "/ffprobe", "exit 0\n");
  makeDirs(save);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((server->root + "/requests.log").c_str());
    ::unlink((state + "/tools-update.json").c_str());
    // A new single file, not one written through an earlier case's link.
    ::unlink((bin + "/yt-dlp").c_str());
    writeText(bin + "/yt-dlp", installedBytes, 0700);
    ::unlink((bin + "/yt-dlp.previous").c_str());
    const std::string gate = release + "/SHA2-256SUMS.wait";
    writeText(gate, "");
    HostOptions options;
    options.program = releaseHost;
    options.args = {testOrigin()};
    options.input = frame(c.body.dump());
    options.env = env();
    HostRun run = runHost(options);
    ASSERT_EQ(run.frames().size(), 1u);
    // The reply is in; an update it started is still held at its first file.
    EXPECT_EQ(runningUpdates(releaseHost) > 0, c.starts) << run.out;
    ::unlink(gate.c_str());
    ASSERT_TRUE(eventually([&] { return runningUpdates(releaseHost) == 0; }));
    EXPECT_EQ(!server->requests(folder).empty(), c.starts);
    if (c.starts) expectOutcome("updated", "", true);
  }
}

TEST_F(ToolsUpdate, TheTwentyFourHourRule) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"));
  const time_t now = std::time(nullptr);
  const auto at = isoTime;
  struct {
    const char* name;
    std::string record;  // "" for none
    bool starts;
  } cases[] = {
      {"no record", "", true},
      {"checked an hour ago", at(now - 3600), false},
      {"checked 23 hours 50 minutes ago", at(now - 23 * 3600 - 3000), false},
      {"checked 25 hours ago", at(now - 25 * 3600), true},
      {"checked two days ahead (clock set back)", at(now + 2 * 86400), true},
      {"unreadable record", "not a time", true},
  };
  const json resolve = {{"Action", "resolve"}, {"URL", "https://media.example/v"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((server->root + "/requests.log").c_str());
    ::unlink((state + "/tools-update.json").c_str());
    if (!c.record.empty()) {
      writeText(state + "/tools-update.json",
                json{{"checked", c.record}, {"outcome", "current"}}.dump());
    }
    askAndSettle(resolve);
    EXPECT_EQ(!server->requests(folder).empty(), c.starts);
  }
}

TEST_F(ToolsUpdate, TwoHostsAtOnceMakeOneUpdate) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"));
  const json resolve = {{"Action", "resolve"}, {"URL", "https://media.example/v"}};
  std::thread other([&] { askAndSettle(resolve); });
  askAndSettle(resolve);
  other.join();
  EXPECT_TRUE(eventually([&] { return runningUpdates(releaseHost) == 0; }));
  int fetched = 0;
  for (const auto& path : server->requests(folder)) fetched += path == kAsset;
  EXPECT_EQ(fetched, 1);
  expectOutcome("updated", "", true);
}

TEST_F(ToolsUpdate, OffSwitches) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"));
  const json resolve = {{"Action", "resolve"}, {"URL", "https://media.example/v"}};
  struct {
    const char* name;
    std::string program;
    bool offFile;
    const char* message;
  } cases[] = {
      {"the file tools-update-off", releaseHost, true, "tools-update-off exists"},
      {"a build with automatic updates off", releaseHostOff, false, "leaves updating yt-dlp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((state + "/tools-update.json").c_str());
    ::unlink((state + "/tools-update-off").c_str());
    if (c.offFile) writeText(state + "/tools-update-off", "");
    askAndSettle(resolve, c.program);
    EXPECT_FALSE(exists(state + "/tools-update.json"));
    // Asked for directly, it records that it is off and fetches nothing.
    HostRun run = updateTools({}, c.program);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(record().value("outcome", ""), "off");
    EXPECT_NE(record().value("message", "").find(c.message), std::string::npos);
    EXPECT_TRUE(server->requests(folder).empty());
    EXPECT_EQ(readText(bin + "/yt-dlp"), installedBytes);
  }
}

// A download that started with the old program finishes with it, while the
// update it started replaces bin/yt-dlp underneath.
// A check's time is in the record before anything is fetched: healing
// checks that are stopped (the worker's SIGTERM on a cancel) or killed still
// count for the hourly rule, so three in a row fetch the release once. And
// once the archive in place is the one the signed list names, a check costs
// the list and its signature alone.
TEST_F(ToolsUpdate, StoppedChecksCountAndAnUnchangedReleaseCostsTwoSmallFiles) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"), 200 << 10);
  auto fetched = [&](const std::string& name) {
    int count = 0;
    for (const auto& path : server->requests(folder)) count += path == name;
    return count;
  };
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    writeRecord({{"checked", isoTime(std::time(nullptr) - 2 * 3600)}, {"outcome", "current"}});
    ::unlink((server->root + "/requests.log").c_str());
    writeText(asset() + ".stall", "");
    HostOptions options;
    options.program = releaseHost;
    options.args = {"update-tools", "--heal"};
    options.env = env();
    HostRun first;
    std::thread heal([&] { first = runHost(options); });
    EXPECT_TRUE(eventually([&] {
      for (const auto& work : workFolders()) {
        if (!readText(work + "/" + kAsset).empty()) return true;
      }
      return false;
    }));
    for (pid_t pid : processesWith(releaseHost, "update-tools")) ::kill(pid, sig);
    heal.join();
    EXPECT_EQ(first.signal, sig);
    unstall();
    EXPECT_TRUE(eventually([&] { return curls().empty(); }, 10));
    for (int again = 0; again < 2; ++again) {
      HostRun next = runHost(options);
      EXPECT_EQ(next.exitCode, 0) << next.err;
    }
    EXPECT_EQ(fetched(kAsset), 1);
    EXPECT_EQ(fetched("SHA2-256SUMS"), 1);
    EXPECT_EQ(record().value("outcome", ""), "failed");
    EXPECT_EQ(record().value("message", ""),
              sig == SIGKILL ? "The check did not finish." : "The update was stopped.");
    EXPECT_EQ(readText(bin + "/yt-dlp"), installedBytes);
    ASSERT_TRUE(eventually([&] { return !toolsUpdateRunning(state); }));
  }

  ASSERT_EQ(updateTools().exitCode, 0);
  expectOutcome("updated", "", true);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--check"}}) {
    ::unlink((server->root + "/requests.log").c_str());
    HostRun run = updateTools(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "yt-dlp 2026.11.30 is current.\n");
    EXPECT_EQ(server->requests(folder),
              (std::vector<std::string>{"SHA2-256SUMS", "SHA2-256SUMS.sig"}));
  }
  expectOutcome("current", "", true);
  EXPECT_EQ(record().value("offeredVersion", ""), "2026.11.30");
  // A build of the same version that kept no sum (the package's) costs the
  // archive once: its version tells it is the release's, and the sum stays.
  const std::string sum = bin + "/" + buildFolders().at(0) + "/vornelle-release.sha256";
  ASSERT_EQ(::unlink(sum.c_str()), 0);
  for (int round = 0; round < 2; ++round) {
    ::unlink((server->root + "/requests.log").c_str());
    EXPECT_EQ(updateTools().exitCode, 0);
    EXPECT_EQ(fetched(kAsset), round == 0 ? 1 : 0);
    expectOutcome("current", "", true);
  }
  // A list that names other bytes for the archive costs the archive again.
  publish(fakeRelease(home / "ran-release", "2026.11.30.1"));
  ::unlink((server->root + "/requests.log").c_str());
  ASSERT_EQ(updateTools().exitCode, 0);
  EXPECT_EQ(fetched(kAsset), 1);
}

TEST_F(ToolsUpdate, ADownloadRunsThroughAnUpdateWithItsOldProgram) {
  writeScript(bin + "/ffmpeg", "exit 0\n");
  writeScript(bin + "/ffprobe", "exit 0\n");
  makeDirs(save);
  const std::string go = home / "go";
  auto downloader = [&](const std::string& version, const std::string& content) {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version +
           "; exit 0; fi\n"
           "if [ \"$2\" = -v ]; then echo '" +
           stableHeader(version) +
           "' >&2; exit 2; fi\n"
           "while [ ! -e '" +
           go +
           "' ]; do sleep 0.05; done\n"
           "printf '" +
           content + "' > video.mp4\n";
  };
  installedBytes = downloader(kOldVersion, "old program");
  writeText(bin + "/yt-dlp", installedBytes, 0700);
  publish(downloader("2026.11.30", "new program"));

  const std::string id = startDownload();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return record().value("outcome", "") == "updated"; }));
  EXPECT_EQ(readText(bin + "/yt-dlp"), readText(release + "/yt-dlp"));

  writeText(go, "");
  ASSERT_TRUE(eventually([&] {
    return readText(state + "/" + id + ".status").find("\"done\"") != std::string::npos;
  }));
  const json status = json::parse(readText(state + "/" + id + ".status"));
  ASSERT_EQ(status["files"].size(), 1u);
  EXPECT_EQ(readText(status["files"][0]), "old program");
}

// A download holds the build it started: two updates after it (its build
// is then neither bin/yt-dlp nor .previous) leave that build in place until
// the download is done; the clean-up after it removes it.
TEST_F(ToolsUpdate, TwoUpdatesDuringADownloadLeaveItsBuild) {
  writeScript(bin + "/ffmpeg", "exit 0\n");
  writeScript(bin + "/ffprobe", "exit 0\n");
  makeDirs(save);
  const std::string go = home / "go";
  // Its video is made from a file of its own build, as PyInstaller's
  // programs load their modules late.
  auto downloader = [&](const std::string& version) {
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version +
           "; exit 0; fi\n"
           "if [ \"$2\" = -v ]; then echo '" +
           stableHeader(version) +
           "' >&2; exit 2; fi\n"
           "echo \"$0\" > '" +
           home / "started" +
           "'\n"
           "while [ ! -e '" +
           go +
           "' ]; do sleep 0.05; done\n"
           "cat \"${0%/*}/_internal/base_library.zip\" > video.mp4 || exit 1\n"
           "echo " +
           version + " >> video.mp4\n";
  };
  const std::string first = "2026.10.26";
  publish(downloader(first));
  ASSERT_EQ(updateTools().exitCode, 0);
  const std::vector<std::string> started = buildFolders();
  ASSERT_EQ(started.size(), 1u);
  // No automatic update of its own: this case runs them.
  writeRecord({{"checked", isoTime(std::time(nullptr))}, {"outcome", "current"}});

  const std::string id = startDownload();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return exists(home / "started"); }));
  // It runs its build's own program, not the link a switch replaces.
  EXPECT_EQ(readText(home / "started"),
            bin + "/" + started[0] + "/" + std::string(directoryBuildProgram()) + "\n");

  for (const char* version : {"2026.11.30", "2026.12.12"}) {
    publish(downloader(version));
    HostRun update = updateTools();
    ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
    EXPECT_EQ(record().value("installedVersion", ""), version);
  }
  EXPECT_EQ(buildFolders().size(), 3u);
  EXPECT_TRUE(exists(bin + "/" + started[0] + "/_internal/base_library.zip"));

  writeText(go, "");
  ASSERT_TRUE(eventually([&] {
    return readText(state + "/" + id + ".status").find("\"done\"") != std::string::npos;
  }));
  const json status = json::parse(readText(state + "/" + id + ".status"));
  ASSERT_EQ(status["files"].size(), 1u);
  EXPECT_EQ(readText(status["files"][0]), "stand-in" + first + "\n");
  // Unheld now: the next run's clean-up takes it.
  ASSERT_EQ(updateTools().exitCode, 0);
  EXPECT_EQ(buildFolders().size(), 2u);
  EXPECT_FALSE(exists(bin + "/" + started[0]));
}

// Uninstall while an update runs: it says it waits, and once the update
// has put its build in place removes bin/ with it; nothing comes back.
TEST_F(ToolsUpdate, UninstallWaitsForAnUpdate) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"), 200 << 10);
  writeText(asset() + ".stall", "");
  HostRun update;
  std::thread updating([&] { update = updateTools(); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& work : workFolders()) {
      if (!readText(work + "/" + kAsset).empty()) return true;
    }
    return false;
  }));
  ProcessOptions options;
  options.program = releaseHost;
  options.args = {"uninstall"};
  options.environment = std::vector<std::string>{"HOME=" + home.path()};
  options.pipeStdout = true;
  auto uninstall = startProcess(options);
  ASSERT_TRUE(uninstall.ok());
  std::string said;
  char c;
  while (::read(uninstall->stdoutPipe.get(), &c, 1) == 1 && c != '\n') said += c;
  EXPECT_EQ(said, "An update of yt-dlp is running; waiting up to 60 seconds for it.");
  unstall();
  updating.join();
  EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
  std::string rest;
  while (::read(uninstall->stdoutPipe.get(), &c, 1) == 1) rest += c;
  auto ended = uninstall->wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->success()) << rest;
  EXPECT_NE(rest.find("removed  " + bin + " (the tools)\n"), std::string::npos) << rest;
  EXPECT_EQ(lines(rest).back(), "Vornelle is uninstalled.");
  EXPECT_FALSE(exists(bin));
  EXPECT_FALSE(exists(state));
}

TEST_F(ToolsUpdate, InstallingAnOlderPackageKeepsTheNewerProgram) {
  // A package whose yt-dlp is older than the one an update installed.
  TempDir package;
  makeDirs(package / "tools/amd64");
  mustRun("/bin/cp", {releaseHost, package / "vornelle-host"});
  writeText(package / "tools/yt-dlp", fakeRelease(home / "ran-package", "2026.01.15"), 0755);
  writeText(package / "tools/amd64/ffmpeg", "#!/bin/sh\n", 0755);
  writeText(package / "tools/amd64/ffprobe", "#!/bin/sh\n", 0755);

  struct {
    const char* name;
    std::string packageVersion;
    bool keepsInstalled;
  } cases[] = {
      {"older package", "2026.01.15", true},
      {"newer package", "2027.01.15", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((bin + "/yt-dlp").c_str());
    writeText(bin + "/yt-dlp", installedBytes, 0700);
    const std::string packaged = fakeRelease(home / "ran-package", c.packageVersion);
    writeText(package / "tools/yt-dlp", packaged, 0755);
    HostOptions options;
    options.program = package / "vornelle-host";
    options.args = {"install"};
    options.env = {{"HOME", home.path()}};
    HostRun run = runHost(options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readText(bin + "/yt-dlp"), c.keepsInstalled ? installedBytes : packaged);
    // What is installed now is the floor no update goes below.
    EXPECT_EQ(record().value("floorVersion", ""),
              c.keepsInstalled ? kOldVersion : c.packageVersion);
  }
}

}  // namespace
}  // namespace vornelle::testing

namespace vornelle::testing {
namespace {

// yt-dlp's version of the release `daysAgo` days before today.
std::string versionDaysAgo(int daysAgo) {
  const time_t when = std::time(nullptr) - static_cast<time_t>(daysAgo) * 86400;
  struct tm parts;
  ::gmtime_r(&when, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y.%m.%d", &parts);
  return text;
}

HostRun client(const ToolsUpdate& t, const std::vector<std::string>& args) {
  HostOptions options;
  options.program = VORNELLE_CLIENT_PATH;
  options.args = args;
  options.env = t.env();
  return runHost(options);
}

TEST_F(ToolsUpdate, ClientUpdatesChecksAndRollsBack) {
  const std::string offered = versionDaysAgo(1);
  publish(fakeRelease(home / "ran-release", offered));
  struct {
    std::vector<std::string> args;
    std::string says;
    bool releaseInstalled;
  } steps[] = {
      {{"--check"}, "yt-dlp " + offered + " is offered (installed: 2026.06.01).", false},
      {{}, "yt-dlp was updated from 2026.06.01 to " + offered + ".", true},
      {{}, "yt-dlp " + offered + " is current.", true},
      {{"--rollback"}, "yt-dlp 2026.06.01 is back in place.", false},
  };
  for (const auto& step : steps) {
    std::vector<std::string> args = {"--host", releaseHost, "update"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    HostRun run = client(*this, args);
    SCOPED_TRACE(step.says);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, step.says + "\n");
    EXPECT_EQ(readText(bin + "/yt-dlp"),
              step.releaseInstalled ? readText(release + "/yt-dlp") : installedBytes);
    if (step.args.empty() || step.args[0] == "--check") {
      EXPECT_NE(run.err.find("Checking the signature of SHA2-256SUMS…"), std::string::npos)
          << run.err;
    }
  }
  // A failure says why, with the exit status of a failure.
  writeText(asset() + ".status", "503");
  writeText(bin + "/yt-dlp", installedBytes, 0700);
  HostRun failed = client(*this, {"--host", releaseHost, "update"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out,
            "The update of yt-dlp failed: The release server answered with HTTP error 503.\n");
}

// A run killed outright leaves its work folder and an orphaned curl; doctor
// shows the folder with its size until the next run of any kind removes it.
TEST_F(ToolsUpdate, WorkOfAKilledUpdateIsShownThenRemoved) {
  publish(fakeRelease(home / "ran-release", "2026.11.30"), 200 << 10);
  EXPECT_EQ(signalDuringTheDownload(SIGKILL).signal, SIGKILL);
  // Its curl is an orphan now, until the rest of the program comes.
  unstall();
  ASSERT_TRUE(eventually([&] { return curls().empty(); }));
  struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"a run while updates are off",
       [&] {
         writeText(state + "/tools-update-off", "");
         EXPECT_EQ(updateTools().exitCode, 0);
         ::unlink((state + "/tools-update-off").c_str());
       }},
      {"the client's update",
       [&] {
         client(*this, {"--host", releaseHost, "update"});
       }},
      {"a rollback", [&] { updateTools({"--rollback"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (workFolders().empty()) {  // as the kill above left one
      makeDirs(state + "/.vornelle-update-00c0ffee");
      writeText(state + "/.vornelle-update-00c0ffee/yt-dlp", std::string(3000, 'x'));
    }
    const std::vector<std::string> left = workFolders();
    ASSERT_EQ(left.size(), 1u);
    json row;
    for (const auto& r : json::parse(client(*this, {"doctor", "--json"}).out)) {
      if (r["check"] == "leftovers") row = r;
    }
    EXPECT_EQ(row.value("status", ""), "warn") << row.dump();
    EXPECT_NE(row.value("detail", "").find(left[0] + " ("), std::string::npos) << row.dump();
    c.run();
    EXPECT_EQ(workFolders(), std::vector<std::string>{});
  }
}

TEST_F(ToolsUpdate, DoctorShowsTheLastCheckAndOffersTheUpdate) {
  const std::string recent = versionDaysAgo(10);
  UniqueFd held;  // the lock of an update that runs
  struct {
    const char* name;
    std::string installed;
    std::function<void(ToolsUpdate*)> prepare;
    const char* status;
    std::string detail;
    const char* fix;
  } cases[] = {
      {"failed check", recent,
       [](ToolsUpdate* t) {
         t->publish(fakeRelease(t->home / "ran-release", "2099.01.01"));
         writeText(t->release + "/SHA2-256SUMS.status", "404");
         t->updateTools();
       },
       "warn", ": failed: The release server answered with HTTP error 404.",
       "Try the update again: Run in Terminal: '" VORNELLE_CLIENT_PATH "' update."},
      {"updated", versionDaysAgo(400),
       [](ToolsUpdate* t) {
         ::unlink((t->release + "/SHA2-256SUMS.status").c_str());
         t->publish(fakeRelease(t->home / "ran-release", versionDaysAgo(2)));
         t->updateTools();
       },
       "ok", ": updated to " + versionDaysAgo(2), ""},
      {"old and never checked", versionDaysAgo(200), [](ToolsUpdate*) {}, "warn", "200 days old",
       "Update yt-dlp: Run in Terminal: '" VORNELLE_CLIENT_PATH "' update."},
      {"rolled back", recent,
       [](ToolsUpdate* t) {
         t->publish(fakeRelease(t->home / "ran-release", versionDaysAgo(2)));
         t->updateTools();
         t->updateTools({"--rollback"});
       },
       "ok", "; rolled back to " + recent + " at ", ""},
      {"rolled back, then kept", recent,
       [](ToolsUpdate* t) {
         t->updateTools({"--rollback"});
         writeText(t->state + "/tools-update-off", "");
       },
       "ok", "automatic updates are off, so it stays", ""},
      // A check records its start before it fetches: no failure while it runs.
      {"a check that runs", recent,
       [&held](ToolsUpdate* t) {
         t->writeRecord({{"checked", "2026-12-01T10:00:00Z"},
                         {"outcome", "failed"},
                         {"message", "The check did not finish."}});
         held.reset(
             ::open((t->state + "/tools-update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
       },
       "ok", "; an update check is running, since 2026-12-01T10:00:00Z", ""},
      {"checks off", recent,
       [](ToolsUpdate* t) {
         writeText(t->state + "/tools-update-off", "");
         t->updateTools();
       },
       "ok", "automatic updates are off", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    held.reset();
    ::unlink((state + "/tools-update.json").c_str());
    ::unlink((state + "/tools-update-off").c_str());
    ::unlink((bin + "/yt-dlp").c_str());
    writeText(bin + "/yt-dlp", fakeRelease(home / "ran-installed", c.installed), 0700);
    c.prepare(this);
    HostRun run = client(*this, {"doctor", "--json"});
    json row;
    for (const auto& r : json::parse(run.out)) {
      if (r["check"] == "yt-dlp") row = r;
    }
    EXPECT_EQ(row.value("status", ""), c.status) << row.dump();
    EXPECT_NE(row.value("detail", "").find(c.detail), std::string::npos) << row.dump();
    EXPECT_EQ(row.value("fix", ""), c.fix) << row.dump();
  }
}

}  // namespace
}  // namespace vornelle::testing
