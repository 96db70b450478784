/*
 * Drives one ffmpeg child from start to reaping. A polling loop looks for its exit, applies the
 * end conditions, and on each due tick feeds the progress file's position both to the stall watch
 * and to the figure shown in the caller's status. Ending the run early only kills the process
 * group. The loop then goes on until the exit status has been collected, so the result's flags
 * tell why ffmpeg was killed and its status tells how it ended.
 */
#include "download/conversion_run.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/termination.h"
#include "download/download_progress.h"
#include "download/free_space.h"
#include "download/stall_watch.h"

namespace vornelle {

ConversionRun runConversion(const std::string& ffmpeg, const std::vector<std::string>& args,
                            const std::string& folder, const std::string& progressFile,
                            double durationSeconds, std::chrono::nanoseconds limit,
                            StatusTicker* ticker, DownloadStatus* running) {
  ProcessOptions options;
  options.program = ffmpeg;
  options.args = args;
  options.workingDirectory = folder;
  options.newProcessGroup = true;
  auto started = startProcess(options);
  if (!started) return ConversionRun{false, started.error()};
  ChildProcess& child = *started;
  setTerminationGroup(child.pid);
  // Declared before `reap`, so it runs after it: the group stays registered until the child has
  // been waited for.
  Cleanup forgetGroup([] { setTerminationGroup(0); });
  bool stopped = false;
  // Kills once, however many passes ask for it. The flag also keeps a later tick from adding a
  // second cause: after `lowSpace` is set, the stall check is skipped.
  auto stop = [&] {
    if (!stopped) child.killGroup();
    stopped = true;
  };
  std::optional<ExitStatus> ended;
  // Never left with the child unreaped: a failed look kills and waits.
  Cleanup reap([&] {
    if (ended) return;
    child.killGroup();
    (void)child.wait();
  });

  ConversionRun run{true, Error("not ended")};
  const auto start = awakeTime();
  // Its ffmpeg leads the group: what the group reads and writes is movement.
  StallWatch stall(folder, stallLimit(), awakeTime,
                   [&child] { return groupHelperIo(child.pid, /*wholeGroup=*/true); });
  DownloadProgress figure;
  figure.setDuration(durationSeconds);
  for (;;) {
    auto looked = child.tryWait();
    if (!looked) {
      run.ended = looked.error();
      return run;
    }
    if (*looked) {
      ended = *looked;
      break;
    }
    if (awakeTime() - start >= limit || terminationRequested()) stop();
    if (ticker->due(StatusTicker::Clock::now())) {
      auto busySince = awakeTime();
      if (!stopped && belowFreeSpaceMargin(folder)) {
        run.lowSpace = true;
        stop();
      }
      figure.readEncodeFile(progressFile);
      stall.heldUp(awakeTime() - busySince);
      if (!stopped && stall.stalled({0, figure.encodedMicros()})) {
        run.stalled = true;
        stop();
      }
      // Never lowers the figure the caller already had, for instance while the progress file
      // cannot be opened yet.
      running->Progress = std::max(running->Progress, figure.progress());
      busySince = awakeTime();
      if (ticker->tick(*running)) stop();
      stall.heldUp(awakeTime() - busySince);
    }
    // ffmpeg tells nobody when it ends: looked at often, briefly.
    std::this_thread::sleep_until(
        std::min(ticker->next(), StatusTicker::Clock::now() + std::chrono::milliseconds(50)));
  }
  run.ended = *ended;
  return run;
}

}  // namespace vornelle
