// One download as its worker runs it, phase by phase: its turn in the queue,
// yt-dlp started and watched (once more after an update that heals it), the
// run judged, the video checked and placed. The object holds what the
// phases share: the job, the tools, the worker's folder, the ticker, the
// final record and the outcome so far. runDownload (worker.h) owns the order
// of the phases and of the clean-ups.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/subprocess.h"
#include "download/download_queue.h"
#include "download/media_probe.h"
#include "download/playable.h"
#include "download/progress_reader.h"
#include "download/tools.h"
#include "download/worker_job.h"
#include "download/ytdlp_heal.h"
#include "state/download_status.h"
#include "state/final_record.h"
#include "state/status_ticker.h"

namespace vornelle {

// The error of a download ended by SIGTERM, SIGHUP or SIGINT.
inline constexpr char kDownloadSignalled[] = "ended by a signal";
// The error of a waiting download whose record or queue folder went.
inline constexpr char kStateFolderRemoved[] = "the state folder was removed";

// What a phase decides: go on to the next phase, run yt-dlp again, or end
// the download with `outcome()`, the final record already saying why.
class Verdict {
 public:
  enum class Next { goOn, runAgain, end };
  static Verdict goOn() { return Verdict(Next::goOn, okStatus()); }
  static Verdict runAgain() { return Verdict(Next::runAgain, okStatus()); }
  static Verdict end(Status outcome) { return Verdict(Next::end, std::move(outcome)); }

  Next next() const { return next_; }
  const Status& outcome() const { return outcome_; }

 private:
  Verdict(Next next, Status outcome) : next_(next), outcome_(std::move(outcome)) {}
  Next next_;
  Status outcome_;
};

// A file in the worker's folder: its name there and its size.
struct VideoEntry {
  std::string name;
  int64_t size = 0;
};

// yt-dlp and the ffmpeg it is pointed at.
struct DownloadTools {
  std::string ytdlp;
  std::string ffmpeg;
};

class DownloadRun {
 public:
  DownloadRun(std::string home, std::string stateDir, std::string id);
  DownloadRun(const DownloadRun&) = delete;
  DownloadRun& operator=(const DownloadRun&) = delete;

  // The clean-ups runDownload makes guards of, in the order it makes them.
  void landFinalRecord();  // the outcome so far, "Download failed." until a phase says more
  void removeCancelMarker();
  void removeCookieFile();
  void removeFolder();  // the worker's folder, a placed video's second name first
  void keepLogOfFailure();

  // Reads the job from `fd`, then holds room for the final record before
  // anything is downloaded: a video that fills the volume must not leave its
  // download reading "running".
  Status begin(int fd);
  // At most N downloads run at once: the record stays fresh meanwhile, and
  // a cancel or a signal ends the wait. Nothing when it ended so, or when
  // the download's record or the queue folder was removed meanwhile
  // (orphaned()).
  Result<std::optional<QueuePlace>> waitForTurn();
  // The state folder went while the download waited (a user removed it by
  // hand): the download ends without a trace, its final record included.
  bool orphaned() const { return orphaned_; }
  // Where runDownload keeps the turn: a download waiting for a heal gives
  // its slot back meanwhile and waits for a turn again before its second run.
  void keepTurnIn(std::optional<QueuePlace>* turn) { turn_ = turn; }
  bool cancelAsked() const { return ticker_.cancelAsked(); }
  Status endCancelled();  // the outcome of a cancelled download: success

  // The checked request, its cookie file, the worker's folder in the save
  // folder and the tools, each failing with the record's sentence where the
  // user can act on it.
  Status prepare();
  Status makeFolder();
  Status findTools();

  // One run of yt-dlp, watched until it ends, and what it comes to: goOn
  // when it succeeded, runAgain once a newer yt-dlp heals a first failure.
  Verdict downloadOnce(bool firstRun);
  // The video yt-dlp left, checked, and converted where a Mac would not
  // play it (playable.h), while the download still holds its turn.
  Verdict makePlayable();
  // The playable video given its name in the save folder.
  Status deliverVideo();

 private:
  struct WatchEnd;
  struct DownloaderRun;
  Result<DownloaderRun> runDownloader();
  WatchEnd watchDownload(ChildProcess& child, DownloaderOutput* output,
                         std::optional<ExitStatus>* ended);
  Verdict judgeRun(const DownloaderRun& run);
  Verdict afterFailure(const ExitStatus& ended, bool bytesArrived, bool firstRun);
  Verdict heal(FailureCause cause, const ProgramFile& failedFile);
  Verdict turnAgain();
  Verdict checkMedia(const std::string& source, MediaProbe* probe);
  Verdict convert(const std::string& source, const std::string& output, const Conversion& plan,
                  double durationSeconds);
  Result<std::string> placeVideo(const std::string& source, const std::string& target,
                                 int64_t size);

  const std::string home_;  // where macOS protects folders (privacyProtected)
  const std::string stateDir_;
  const std::string id_;
  const std::string cancelFile_;
  FinalRecord record_;
  DownloadStatus finalStatus_ = failedStatus();
  StatusTicker ticker_;
  WorkerJob job_;
  CommonArguments head_;
  std::string folder_;       // the worker's folder in the save folder, once made
  std::string chosenVideo_;  // the video's name in folder_, once chosen
  VideoEntry video_;         // the file to place, once checked
  std::string converted_;    // what the conversion did, for the final record
  DownloadTools tools_;
  std::vector<std::string> secrets_;  // the cookies' values, never to be logged
  DownloadStatus running_ = runningStatus();
  HealOutcome heal_;
  bool ytdlpRan_ = false;
  bool placementAbandoned_ = false;  // placeVideo's limit passed
  bool orphaned_ = false;
  std::optional<QueuePlace>* turn_ = nullptr;
  std::string ytdlpSaid_;  // what yt-dlp last said on its standard error
};

}  // namespace vornelle
