// The local release server of the update tests: real HTTPS (python's
// ssl, a certificate made here) serving release folders, the GnuPG key the
// test hosts are built with, and fake yt-dlp releases, each packed as
// yt-dlp's directory build. Hosts find it through VORNELLE_TEST_RELEASE_URL
// and CURL_CA_BUNDLE. Needs VORNELLE_RELEASE_KEY_HOME,
// VORNELLE_TEST_SOURCE_DIR and VORNELLE_TEST_COMMON_DIR defined.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "host_harness.h"
#include "test_zip.h"
#include "updates/ytdlp_layout.h"

namespace vornelle::testing {

// The GnuPG home of the key the test hosts carry ("" without GnuPG).
inline const std::string kKeyHome = VORNELLE_RELEASE_KEY_HOME;
inline const std::string kServerScript =
    std::string(VORNELLE_TEST_SOURCE_DIR) + "/integration/release_server.py";

// A command that must work; its standard output.
inline std::string mustRun(const std::string& program, const std::vector<std::string>& args) {
  HostOptions options;
  options.program = program;
  options.args = args;
  options.env = {{"HOME", "/tmp"}};
  HostRun run = runHost(options);
  if (run.exitCode != 0) {
    throw std::runtime_error(program + " failed: " + run.err);
  }
  return run.out;
}

inline std::string sha256Of(const std::string& path) {
  return mustRun("/usr/bin/sha256sum", {path}).substr(0, 64);
}

// yt-dlp's -v header line of a stable release.
inline std::string stableHeader(const std::string& version) {
  return "[debug] yt-dlp version stable@" + version + " from yt-dlp/yt-dlp [0123abcde] (zip)";
}

// A release program: prints `version` (or does what `behaviour` says) and
// leaves `marker` behind whenever it runs. Asked for -v, it shows `header`
// (stableHeader(version) when not given; "" for none) and fails, as yt-dlp
// does without a URL.
inline std::string fakeRelease(const std::string& marker, const std::string& version,
                               const std::string& behaviour = "",
                               std::optional<std::string> header = std::nullopt) {
  const std::string shown = header ? *header : stableHeader(version);
  return "#!/bin/sh\necho run >> '" + marker + "'\n" + behaviour +
         "case \" $* \" in *\" -v \"*) cat >&2 <<'HEADER'\n" + shown +
         "\nHEADER\nexit 2 ;; esac\n" + "echo " + version + "\n";
}

// The server, a certificate and a second signing key, shared by every case.
class ReleaseServer {
 public:
  ReleaseServer() {
    const std::string cert = dir / "cert.pem";
    const std::string key = dir / "key.pem";
    mustRun("/usr/bin/openssl",
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
             "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    certificate = cert;
    makeDirs(root);
    ProcessOptions options;
    options.program = "/usr/bin/python3";
    options.args = {kServerScript, root, cert, key};
    options.pipeStdout = true;
    auto started = startProcess(options);
    if (!started) throw std::runtime_error("the release server did not start");
    server = std::move(*started);
    std::string line;
    char c;
    while (::read(server.stdoutPipe.get(), &c, 1) == 1 && c != '\n') line += c;
    port = line;
    if (port.empty()) throw std::runtime_error("the release server gave no port");

    // A copy of the test key's GnuPG home: its agent is this process's own,
    // so cases running in parallel never share (or stop) one.
    keyHome = dir / "key";
    makeDirs(keyHome);
    ::chmod(keyHome.c_str(), 0700);
    mustRun("/bin/cp", {"-r", kKeyHome + "/pubring.kbx", kKeyHome + "/private-keys-v1.d",
                        kKeyHome + "/trustdb.gpg", keyHome});
    otherKeyHome = dir / "other-key";
    makeDirs(otherKeyHome);
    ::chmod(otherKeyHome.c_str(), 0700);
    mustRun("/usr/bin/gpg", {"--batch", "--quiet", "--homedir", otherKeyHome, "--passphrase", "",
                             "--pinentry-mode", "loopback", "--quick-gen-key",
                             "Someone else <else@test.invalid>", "rsa2048", "sign", "never"});
  }
  ~ReleaseServer() {
    server.kill();
    (void)server.wait();
    for (const std::string& home : {keyHome, otherKeyHome}) {
      HostOptions options;
      options.program = "/usr/bin/gpgconf";
      options.args = {"--homedir", home, "--kill", "gpg-agent"};
      (void)runHost(options);
    }
  }

  std::string url(const std::string& folder) const {
    return "https://127.0.0.1:" + port + "/" + folder + "/";
  }
  // The paths asked for below /<folder>/, in order.
  std::vector<std::string> requests(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& line : lines(readText(root + "/requests.log"))) {
      if (line.rfind("/" + folder + "/", 0) == 0) out.push_back(line.substr(folder.size() + 2));
    }
    return out;
  }

  TempDir dir;
  const std::string root = dir / "www";
  std::string certificate;
  std::string keyHome;  // signs as the release key the test hosts carry
  std::string otherKeyHome;
  std::string port;
  ChildProcess server;
};

// The one server of a test process, made on first use, stopped at its end.
inline ReleaseServer* sharedReleaseServer() {
  static const std::unique_ptr<ReleaseServer> server = std::make_unique<ReleaseServer>();
  return server.get();
}

// The release file the hosts fetch: yt-dlp's directory build for this platform.
inline const std::string kAsset = directoryBuildAsset();

// Packs `program` into <release>/<kAsset> as yt-dlp's directory build: the
// program (mode 0700) beside _internal/, in which `padding` random bytes
// make the archive that much larger.
inline void packRelease(const std::string& release, const std::string& program,
                        size_t padding = 0) {
  nlohmann::json entries = nlohmann::json::array(
      {{{"name", std::string(directoryBuildProgram())}, {"data", program}, {"mode", 0700}},
       {{"name", "_internal/"}, {"type", "dir"}, {"mode", 0700}},
       {{"name", "_internal/base_library.zip"}, {"data", "stand-in"}, {"mode", 0600}}});
  if (padding > 0) entries.push_back({{"name", "_internal/padding"}, {"random", padding}});
  makeZip(release + "/" + kAsset, entries);
}

// Signs `release`'s SHA2-256SUMS with the key in `keyHome`.
inline void signRelease(const std::string& release, const std::string& keyHome) {
  ::unlink((release + "/SHA2-256SUMS.sig").c_str());
  mustRun("/usr/bin/gpg", {"--batch", "--quiet", "--homedir", keyHome, "--detach-sign", "--output",
                           release + "/SHA2-256SUMS.sig", release + "/SHA2-256SUMS"});
}
// SHA2-256SUMS naming the release's directory build, and its one-file
// build and the other platform's as yt-dlp's list does, signed with the key
// in `keyHome`.
inline void listRelease(const std::string& release, const std::string& keyHome) {
  writeText(release + "/SHA2-256SUMS",
            sha256Of(release + "/" + kAsset) + "  " + kAsset + "\n" +
                sha256Of(release + "/yt-dlp") + "  yt-dlp\n" + std::string(64, '0') +
                "  yt-dlp_macos\n" + std::string(64, '0') + "  " +
                (kAsset == "yt-dlp_linux.zip" ? "yt-dlp_macos.zip" : "yt-dlp_linux.zip") + "\n");
  signRelease(release, keyHome);
}

// Puts `program` up in `release` (a folder below the server's root) as the
// release: its directory build, listed and signed. <release>/yt-dlp keeps
// the program itself, which bin/yt-dlp runs once it is installed.
inline void publishRelease(const std::string& release, const std::string& program,
                           const std::string& keyHome, size_t padding = 0) {
  writeText(release + "/yt-dlp", program, 0755);
  packRelease(release, program, padding);
  listRelease(release, keyHome);
}

}  // namespace vornelle::testing
