// Entry point: one executable, four roles chosen by the command line.
//   <program> <allowed origin> [ignored…]   native-messaging host, one request
//   <program> worker <id>                   download worker
//   <program> install [ignored…]            installer
//   <program> uninstall [--stop-downloads]  uninstaller (exit statuses in uninstaller.h)
//   <program> update-tools [options…]       keeps yt-dlp current (tools_update.h)
// Anything else ends with status 1, silently and without reading input.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/platform.h"
#include "base/termination.h"
#include "download/worker.h"
#include "host/serve.h"
#include "install/installer.h"
#include "install/uninstaller.h"
#include "policy/names.h"
#include "state/state_store.h"
#include "updates/update_tools_command.h"

namespace {

using namespace vornelle;

bool isAllowedOrigin(std::string_view argument) {
  for (std::string_view origin : config::kAllowedOrigins) {
    if (argument == origin) return true;
  }
  return false;
}

int runInstaller(const std::string& home, const std::string& stateDir) {
  auto executable = executablePath();
  Status installed = executable ? install(home, stateDir, *executable) : Status(executable.error());
  if (installed.ok()) {
    const std::string notice = installNotice(stateDir);
    if (!notice.empty()) std::printf("%s\n", notice.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n", installed.error().text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* homeVariable = std::getenv("HOME");
  if (homeVariable == nullptr || *homeVariable == '\0') return 1;
  if (argc < 2) return 1;
  const std::string home = homeVariable;
  const std::string stateDir = stateDirFor(home);
  const std::string_view role = argv[1];

  if (role == "install") return runInstaller(home, stateDir);
  if (role == "uninstall") {
    const bool stop = argc == 3 && std::string_view(argv[2]) == "--stop-downloads";
    if (argc > 3 || (argc == 3 && !stop)) return 1;
    return printUninstallReport(uninstall(home, stateDir, stop, stdout), stdout);
  }
  if (role == "update-tools") {
    ::signal(SIGPIPE, SIG_IGN);
    return runToolsUpdateCommand(stateDir, std::vector<std::string>(argv + 2, argv + argc));
  }
  if (role == "worker" && argc == 3 && matches(Pattern::id, argv[2])) {
    // A doorbell whose sleeper leaves as it is rung fails the write only.
    ::signal(SIGPIPE, SIG_IGN);
    return runDownload(home, stateDir, argv[2]).ok() ? 0 : 1;
  }
  if (!isAllowedOrigin(role)) return 1;

  // A browser that hangs up turns our replies into plain write failures.
  ::signal(SIGPIPE, SIG_IGN);
  handleTerminationByCleaningUp();
  return serve(STDIN_FILENO, STDOUT_FILENO, home, stateDir).ok() ? 0 : 1;
}
