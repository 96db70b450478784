#include "js_runtime_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/platform.h"
#include "base/subprocess.h"
#include "download/js_runtime.h"
#include "download/tools.h"
#include "state/state_store.h"
#include "updates/tool_version.h"

namespace vornelle {
namespace {

constexpr const char* kCheck = "JavaScript runtime";
constexpr std::chrono::seconds kDenoLimit = kProgramLimit;
// yt-dlp's one-file Mac build unpacks itself before it prints anything.
constexpr std::chrono::seconds kYtDlpLimit{15};
constexpr std::string_view kRuntimesLine = "[debug] JS runtimes: ";

// What yt-dlp found, by its -v header: "deno-2.9.6", "none"; "" when it
// printed no such line.
struct YtdlpProof {
  std::string ytdlp;  // "yt-dlp <version> at <path>"
  std::string runtimes;
};

// yt-dlp as the worker starts it (found the same way, the same environment),
// with --ignore-config -v and no address: it prints its debug header and
// exits for the missing address. Nothing when no yt-dlp that needs a runtime
// is found (its own row says why).
std::optional<YtdlpProof> askYtDlp(const std::string& stateDir) {
  auto path = findTool(stateDir, "yt-dlp");
  if (!path) return std::nullopt;
  auto version = toolVersion(*path, kYtDlpLimit);
  if (!version || compareVersions(*version, kYtdlpNeedsRuntimeSince) < 0) return std::nullopt;
  ProcessOptions options;
  options.program = *path;
  options.args = {"--ignore-config", "-v"};
  options.environment = ytdlpEnvironment(stateDir);
  options.pipeStdout = true;
  options.pipeStderr = true;
  options.newProcessGroup = true;
  YtdlpProof proof{"yt-dlp " + *version + " at " + *path, ""};
  auto run = runProcess(options, kYtDlpLimit);
  if (!run) return proof;
  if (auto runtimes = verboseLine(run->err, kRuntimesLine)) proof.runtimes = *runtimes;
  return proof;
}

}  // namespace

CheckResult checkJavaScriptRuntime(const std::string& stateDir, bool installed) {
  const std::string deno = joinPath(toolFolder(stateDir), kDenoName);
  std::string found;    // Deno's version and place, when it is fine
  std::string problem;  // what is wrong with it, else empty
  std::string fix = kReinstallComplete;
  struct stat st;
  const int looked = ::lstat(deno.c_str(), &st) == 0 ? 0 : errno;
  if (looked != 0 && looked != ENOENT && looked != ENOTDIR) {
    return warn(kCheck, "could not be checked: " + deno + ": " + std::strerror(looked),
                "Give your user access to " + stateDir + ".");
  }
  if (looked != 0) {
    if (!installed) return ok(kCheck, "not installed");
    problem = "no Deno at " + deno + "; yt-dlp needs it for YouTube";
  } else if (auto version = denoVersion(deno, kDenoLimit); !version) {
    problem = deno + " cannot run: " + version.error().text();
    if (macOSMajorVersion() == 11) {
      problem += " macOS 11 cannot run Deno 2.9, which needs macOS 12 or later";
      fix = "Update macOS to version 12 or later; until then YouTube videos may fail.";
    }
  } else if (compareVersions(*version, kDenoMinimumVersion) < 0) {
    problem = "Deno " + *version + " at " + deno + " is older than " +
              std::string(kDenoMinimumVersion) + ", the oldest yt-dlp uses";
  } else {
    found = "Deno " + *version + " at " + deno;
  }

  const auto proof = askYtDlp(stateDir);
  if (proof && proof->runtimes == "none") {
    return fail(kCheck,
                proof->ytdlp +
                    " finds no JavaScript runtime (JS runtimes: none), so YouTube fails" +
                    (problem.empty() ? "" : "; " + problem),
                fix);
  }
  if (!problem.empty()) return warn(kCheck, problem, fix);
  if (proof && proof->runtimes.empty()) {
    return warn(kCheck,
                found + "; " + proof->ytdlp + " printed no \"" + std::string(kRuntimesLine) +
                    "\" line with -v",
                "Replace yt-dlp: " + std::string(kReinstallComplete));
  }
  if (!proof) return ok(kCheck, found);
  return ok(kCheck, found + "; " + proof->ytdlp + " finds " + proof->runtimes);
}

}  // namespace vornelle
