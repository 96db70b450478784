#include "download/worker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/processes.h"
#include "base/termination.h"
#include "download/download_run.h"
#include "protocol/message.h"

namespace vornelle {
Status runDownload(const std::string& home, const std::string& stateDir, const std::string& id) {
  // Logging out or "Quit" in Activity Monitor must still end in a final
  // status and the clean-ups below, not in a "running" record that goes stale.
  handleTerminationByRecording();
  // The final status is written last, after every other clean-up below.
  DownloadRun run(home, stateDir, id);
  Cleanup writeFinal([&] { run.landFinalRecord(); });
  Cleanup removeCancel([&] { run.removeCancelMarker(); });
  VN_TRY(run.begin(STDIN_FILENO));

  auto turn = run.waitForTurn();
  if (!turn) return turn.error();
  // A cancel made while the slot was being taken counts as one made waiting.
  if (run.cancelAsked()) return run.endCancelled();
  if (!*turn) return Error(run.orphaned() ? kStateFolderRemoved : kDownloadSignalled);
  run.keepTurnIn(&*turn);
  // With its turn, the download keeps the Mac from idle sleep until the
  // worker ends, however it ends; a waiting one never does.
  auto awake = preventIdleSleep(::getpid());
  Cleanup letSleep([&] {
    if (!awake) return;
    awake->kill();
    (void)awake->wait();
  });

  VN_TRY(run.prepare());
  Cleanup removeCookies([&] { run.removeCookieFile(); });
  VN_TRY(run.makeFolder());
  Cleanup removeFolder([&] { run.removeFolder(); });
  VN_TRY(run.findTools());
  // A failed download keeps yt-dlp's last words for a bug report.
  Cleanup keepLog([&] { run.keepLogOfFailure(); });

  // A failure that a newer yt-dlp fixes runs once more with the newer one.
  for (bool firstRun = true;; firstRun = false) {
    const Verdict verdict = run.downloadOnce(firstRun);
    if (verdict.next() == Verdict::Next::end) return verdict.outcome();
    if (verdict.next() == Verdict::Next::goOn) break;
  }
  // A conversion is as heavy as a download: it keeps the turn.
  if (const Verdict playable = run.makePlayable(); playable.next() == Verdict::Next::end) {
    return playable.outcome();
  }
  // Done with yt-dlp and ffmpeg: the slot goes to the next download while
  // this one is placed.
  turn->reset();
  return run.deliverVideo();
}

}  // namespace vornelle
