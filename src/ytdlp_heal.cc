#include "ytdlp_heal.h"

#include <sys/stat.h>

#include <ctime>

#include "platform.h"
#include "tools.h"
#include "tools_update.h"

namespace vornelle {

std::optional<programFile> programFileOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return programFile{st.st_dev, st.st_ino};
}

bool healWorthTrying(const std::string& stateDir, failureCause cause) {
  return fixedByNewerYtdlp(cause) && toolsHealDue(stateDir, ::time(nullptr));
}

Result<ChildProcess> startHealing() {
  auto program = executablePath();
  if (!program) return program.error();
  ProcessOptions options;
  options.program = *program;
  options.args = {"update-tools", "--heal"};
  options.newProcessGroup = true;
  return startProcess(options);
}

void startHealingDetached(const std::string& stateDir, failureCause cause) {
  if (!healWorthTrying(stateDir, cause)) return;
  // Never waited for: it outlives the request, as a download's worker does.
  (void)startHealing();
}

std::optional<std::string> healedVersion(const std::string& stateDir, const std::string& failed,
                                         const programFile& failedFile) {
  auto now = findTool(stateDir, "yt-dlp");
  if (!now || *now != failed) return std::nullopt;
  const auto file = programFileOf(*now);
  if (!file || *file == failedFile) return std::nullopt;
  // A new file there is an update's only when the record says so (a
  // rollback puts an older one in place).
  auto record = readUpdateRecord(stateDir);
  if (!record || record->outcome != "updated") return std::nullopt;
  return record->installedVersion;
}

}  // namespace vornelle
