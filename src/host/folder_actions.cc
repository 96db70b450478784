#include "host/folder_actions.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/atomic_file.h"
#include "base/config.h"
#include "base/files.h"
#include "base/subprocess.h"
#include "policy/names.h"

namespace vornelle {
namespace {

constexpr std::string_view kPickerScript =
    "POSIX path of (choose folder with prompt \"Choose a Vornelle save folder\")";

}  // namespace

Result<Response> chooseDirectory(const std::string& home) {
  const Error pickerFailed("Could not open the macOS folder picker.");
  ProcessOptions options;
  options.program = std::string(config::kOsascriptProgram);
  options.args = {"-e", std::string(kPickerScript)};
  options.pipeStdout = true;
  options.pipeStderr = true;
  // No time limit: the picker stays open as long as the user takes to choose.
  Result<RunResult> run = runProcess(options);
  if (!run.ok()) return pickerFailed;
  if (!run->status.success()) {
    // "(-128)" is AppleScript's "User canceled." error.
    if (run->err.find("(-128)") != std::string::npos) return Response{{"cancelled", true}};
    return pickerFailed;
  }
  std::string chosen = std::move(run->out);
  if (!chosen.empty() && chosen.back() == '\n') chosen.pop_back();
  // A successful picker always prints the chosen folder. Nothing at all must
  // not fall through to the default Downloads folder as if it had been chosen.
  if (chosen.empty()) return pickerFailed;
  Result<std::string> folder = downloadDirectory(home, chosen, {});
  if (!folder.ok()) return folder.error();
  return Response{{"directory", folder.value()}};
}

Result<Response> validateDirectory(const std::string& home, const Message& request) {
  Result<std::string> folder = downloadDirectory(home, request.Directory, {});
  if (!folder.ok()) return folder.error();
  // macOS lets stat through where it keeps us out: a probe file, made and
  // removed, finds a refusal before a download does. Other refusals are
  // left to the download, as they always were.
  if (Status probe = probeCreation(*folder);
      !probe && probe.error().systemErrno() == EPERM && privacyProtected(home, *folder)) {
    return Error(kPrivacyRefused);
  }
  return Response{{"directory", folder.value()}};
}

}  // namespace vornelle
