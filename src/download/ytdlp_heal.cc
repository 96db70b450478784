#include "download/ytdlp_heal.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/platform.h"
#include "download/tools.h"
#include "state/download_status.h"
#include "updates/tools_update.h"

namespace vornelle {
namespace {

// How often the end of the update is looked for between ticks.
constexpr auto kHealPoll = std::chrono::milliseconds(100);

// Polls `ended` until it holds, calling `tick` each status tick; the first
// tick that asks to stop calls `stop`.
void waitTicking(const std::function<bool()>& ended, const std::function<bool()>& tick,
                 const std::function<void()>& stop) {
  auto nextTick = std::chrono::steady_clock::now() + kStatusTick;
  bool stopped = false;
  while (!ended()) {
    std::this_thread::sleep_for(kHealPoll);
    if (std::chrono::steady_clock::now() < nextTick) continue;
    nextTick += kStatusTick;
    if (tick() && !stopped) {
      stopped = true;
      stop();
    }
  }
}

}  // namespace

std::optional<ProgramFile> programFileOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ProgramFile{st.st_dev, st.st_ino};
}

bool healWorthTrying(const std::string& stateDir, FailureCause cause) {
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

void startHealingDetached(const std::string& stateDir, FailureCause cause) {
  if (!healWorthTrying(stateDir, cause)) return;
  // Never waited for: it outlives the request, as a download's worker does.
  (void)startHealing();
}

std::optional<std::string> healedVersion(const std::string& stateDir, const std::string& failed,
                                         const ProgramFile& failedFile) {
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

HealOutcome healDownloader(const std::string& stateDir, FailureCause cause,
                           const std::string& failed, const ProgramFile& failedFile,
                           const std::function<bool()>& tick) {
  HealOutcome outcome;
  if (!healWorthTrying(stateDir, cause)) return outcome;
  outcome.asked = true;
  auto started = startHealing();
  if (started) {
    ChildProcess& update = *started;
    waitTicking(
        [&] {
          auto ended = update.tryWait();
          return !ended || ended->has_value();
        },
        // Asked to end, the update kills its downloads and removes its work.
        tick, [&] { ::kill(update.pid, SIGTERM); });
  }
  // Another download's update, or the daily one, may hold the lock: its
  // result is as good as our own.
  bool stop = false;
  waitTicking([&] { return stop || !toolsUpdateRunning(stateDir); }, tick, [&] { stop = true; });
  auto record = readUpdateRecord(stateDir);
  if (record) outcome.checkOutcome = record->outcome;
  outcome.installed = healedVersion(stateDir, failed, failedFile);
  return outcome;
}

std::string healedMessage(const std::string& reason, const HealOutcome& heal, bool done) {
  if (heal.installed) {
    return done ? "Vornelle updated yt-dlp to " + *heal.installed + ", which fixed this download."
                : reason + " Vornelle updated yt-dlp to " + *heal.installed +
                      " and tried once more.";
  }
  if (!heal.asked || heal.checkOutcome == "updated") return reason;
  if (heal.checkOutcome == "current") return reason + " No newer yt-dlp is out yet.";
  return reason + " Vornelle could not look for a newer yt-dlp.";
}

}  // namespace vornelle
