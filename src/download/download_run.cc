#include "download/download_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <utility>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/subprocess.h"
#include "base/termination.h"
#include "base/threads.h"
#include "download/bounded_placement.h"
#include "download/conversion_run.h"
#include "download/download_command.h"
#include "download/download_log.h"
#include "download/download_progress.h"
#include "download/failure_reasons.h"
#include "download/free_space.h"
#include "download/js_runtime.h"
#include "download/media_probe.h"
#include "download/playable.h"
#include "download/progress_reader.h"
#include "download/secrets.h"
#include "download/stall_watch.h"
#include "download/tools.h"
#include "policy/names.h"
#include "protocol/message.h"
#include "state/state_store.h"
#include "updates/build_use.h"

namespace vornelle {
namespace {

// Built in on purpose: a download that runs this long is stuck, not slow.
constexpr auto kDownloadLimit = std::chrono::hours(6);

// The first "video.<accepted extension>" in byte order that is a non-empty
// regular file; yt-dlp's partial and intermediate files never qualify.
Result<VideoEntry> chooseVideo(const std::string& folder) {
  auto names = folderNames(folder);
  if (!names) return names.error();
  for (const auto& name : *names) {
    if (name.rfind("video.", 0) != 0) continue;
    if (!matches(Pattern::videoExt, extensionOf(name))) continue;
    struct stat st;
    if (::stat(joinPath(folder, name).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size < 1) continue;
    return VideoEntry{name, static_cast<int64_t>(st.st_size)};
  }
  return Error("No video file was produced.");
}

// Removes everything in the folder; true when it is empty.
bool emptyFolder(const std::string& folder) {
  auto names = folderNames(folder);
  if (!names) return false;
  bool emptied = true;
  for (const auto& name : *names) emptied = removeTree(joinPath(folder, name)) && emptied;
  return emptied;
}

// The name the video gets in the save folder: its title and download number.
std::string videoName(const std::string& title, const WorkerJob& job,
                      const std::string& downloaded) {
  return title + "_" + job.number + extensionOf(downloaded);
}

// What the final record says when the title had to lose its other characters.
constexpr char kPlainName[] =
    "The disk refused some characters of the title, so the video's name keeps only plain ones.";

// Both of yt-dlp's outputs read beside the loop; one that cannot be read
// would fill its pipe, so without the threads yt-dlp is ended.
Status readOutputs(ChildProcess* child, DownloaderOutput* output) {
  auto reading = output->start(std::move(child->stdoutPipe), std::move(child->stderrPipe));
  if (!reading) {
    child->killGroup();
    (void)child->wait();
  }
  return reading;
}

}  // namespace

// Why watchDownload killed yt-dlp's group, besides a cancel or a signal.
struct DownloadRun::WatchEnd {
  bool lowSpace = false;      // the save volume was about to fill
  bool stalled = false;       // nothing moved for stallLimit()
  bool bytesArrived = false;  // yt-dlp reported some of the video's bytes
};

// One run of yt-dlp, from its start until it has ended and been waited for.
struct DownloadRun::DownloaderRun {
  Result<ExitStatus> ended;
  WatchEnd watched;
};

DownloadRun::DownloadRun(std::string home, std::string stateDir, std::string id)
    : home_(std::move(home)),
      stateDir_(std::move(stateDir)),
      id_(std::move(id)),
      cancelFile_(cancelPath(stateDir_, id_)),
      record_(stateDir_, id_),
      ticker_(statusPath(stateDir_, id_), cancelFile_) {}

void DownloadRun::landFinalRecord() {
  // Nothing is made anew where the user removed the download's files.
  if (orphaned_) return;
  (void)record_.land(finalStatus_);
  // A "cancel" that read the running record just before may still create its
  // marker after the first removal: it goes once the final record is there.
  removeCancelMarker();
}

void DownloadRun::removeCancelMarker() { ::unlink(cancelFile_.c_str()); }

void DownloadRun::removeCookieFile() {
  if (!head_.cookiePath.empty()) ::unlink(head_.cookiePath.c_str());
}

void DownloadRun::removeFolder() {
  // A placement left behind may still move the video out of it, or be the
  // only copy's way out: nothing in it is touched.
  if (folder_.empty() || placementAbandoned_) return;
  // A placed video's second name goes first, by its name: even a folder
  // that cannot be listed then holds no link to the user's video.
  if (!chosenVideo_.empty()) removeTree(joinPath(folder_, chosenVideo_));
  removeTree(folder_);
}

void DownloadRun::keepLogOfFailure() {
  if (!ytdlpRan_ || finalStatus_.State != DownloadState::error) return;
  (void)keepDownloadLog(stateDir_, {id_, job_.number, job_.request.URL, finalStatus_.Message},
                        ytdlpSaid_, secrets_);
}

Status DownloadRun::begin(int fd) {
  auto job = readWorkerJob(fd);
  if (!job) return job.error();
  job_ = std::move(*job);
  return record_.reserve(finalStatus_);
}

Result<std::optional<QueuePlace>> DownloadRun::waitForTurn() {
  const std::string record = statusPath(stateDir_, id_);
  auto turn = waitForSlot(stateDir_, id_, [&] {
    // Rewriting a record that was removed would make it anew.
    struct stat st;
    if (::stat(record.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
    return !ticker_.tick(runningStatus());
  });
  // Given up for neither a cancel nor a signal: its record or its queue went.
  if (turn && !*turn && !ticker_.cancelAsked() && !terminationRequested()) orphaned_ = true;
  return turn;
}

Status DownloadRun::endCancelled() {
  finalStatus_ = cancelledStatus();
  return okStatus();
}

Status DownloadRun::prepare() {
  auto head = prepareDownload(stateDir_, job_.request);
  if (!head) {
    finalStatus_.Message = head.error().text();
    return head.error();
  }
  head_ = std::move(*head);
  secrets_ = cookieValues(job_.request);
  return okStatus();
}

Status DownloadRun::makeFolder() {
  auto folder =
      createUniqueFolder(job_.request.Directory, std::string(kTempPrefix) + id_ + "-", 0700);
  if (!folder) {
    finalStatus_.Message =
        refusalSentence(folder.error().systemErrno(), home_, job_.request.Directory,
                        "Vornelle cannot write to the selected folder.");
    return folder.error();
  }
  folder_ = std::move(*folder);
  return okStatus();
}

// A signal that came meanwhile ends the download before anything starts.
Status DownloadRun::findTools() {
  auto ytdlp = findTool(stateDir_, "yt-dlp");
  if (!ytdlp) return ytdlp.error();
  auto ffmpeg = findTool(stateDir_, "ffmpeg");
  if (!ffmpeg) return ffmpeg.error();
  if (terminationRequested()) return Error(kDownloadSignalled);
  tools_ = DownloadTools{*ytdlp, *ffmpeg};
  return okStatus();
}

Verdict DownloadRun::downloadOnce(bool firstRun) {
  auto run = runDownloader();
  if (!run) return Verdict::end(run.error());
  if (Verdict judged = judgeRun(*run); judged.next() == Verdict::Next::end) return judged;
  if (run->ended->success()) return Verdict::goOn();
  return afterFailure(*run->ended, run->watched.bytesArrived, firstRun);
}

// Its process group is signalled on termination only while it runs.
Result<DownloadRun::DownloaderRun> DownloadRun::runDownloader() {
  // The build it starts stays in bin/ until it ends, whatever updates do.
  const BuildInUse build = useBuild(tools_.ytdlp);
  auto started =
      startDownloader(stateDir_, build.program, tools_.ffmpeg, head_, job_.request, folder_);
  if (!started) return started.error();
  ChildProcess& child = *started;
  setTerminationGroup(child.pid);
  Cleanup forgetGroup([] { setTerminationGroup(0); });
  ytdlpRan_ = true;
  DownloaderOutput output;
  Cleanup joinReaders([&] { output.join(); });
  if (auto reading = readOutputs(&child, &output); !reading) return reading.error();
  std::optional<ExitStatus> endedEarly;
  const WatchEnd watched = watchDownload(child, &output, &endedEarly);
  output.join();
  auto ended = endedEarly ? Result<ExitStatus>(*endedEarly) : child.wait();
  setTerminationGroup(0);
  ytdlpSaid_ = output.said.text();
  return DownloaderRun{std::move(ended), watched};
}

// Turns yt-dlp's progress into `running` until its output ends. A tick
// stops the download (kills its group) on a cancel or a signal, and so do
// the time limit, a save volume about to fill and a download that stalled.
// The figure shown never goes back, not even for a second run.
// Once yt-dlp itself has ended, its output gets this long to drain: a
// process that left its group, or a descriptor a failed close kept open,
// may hold a pipe open for ever, and the worker must still end.
constexpr auto kReaderDrain = std::chrono::seconds(5);

DownloadRun::WatchEnd DownloadRun::watchDownload(ChildProcess& child, DownloaderOutput* output,
                                                 std::optional<ExitStatus>* ended) {
  ProgressQueue* queue = &output->queue;
  std::chrono::nanoseconds endedAt{};
  bool drained = false;
  StatusTicker* ticker = &ticker_;
  DownloadStatus* running = &running_;
  const std::string& folder = folder_;
  // Awake time: a Mac that sleeps overnight does not use up the limit.
  const auto limitStart = awakeTime();
  DownloadProgress progress;
  const double shownBefore = running->Progress;
  // ffmpeg runs in yt-dlp's group: its I/O is what a merge's last pass shows.
  StallWatch stall(folder, stallLimit(), awakeTime,
                   [&child] { return groupHelperIo(child.pid, /*wholeGroup=*/false); });
  WatchEnd end;
  bool groupKilled = false;
  auto killGroup = [&] {
    if (groupKilled) return;
    child.killGroup();
    groupKilled = true;
  };
  for (;;) {
    if (awakeTime() - limitStart >= kDownloadLimit || terminationRequested()) killGroup();
    if (ticker->due(StatusTicker::Clock::now())) {
      // A response without end must not fill the save volume.
      auto busySince = awakeTime();
      if (!groupKilled && belowFreeSpaceMargin(folder)) {
        end.lowSpace = true;
        killGroup();
      }
      stall.heldUp(awakeTime() - busySince);
      // A site that stopped sending must not hold a slot others wait for.
      if (!groupKilled && stall.stalled({progress.downloadedBytes(), progress.encodedMicros()})) {
        end.stalled = true;
        killGroup();
      }
      progress.fill(running);
      running->Progress = std::max(running->Progress, shownBefore);
      busySince = awakeTime();
      if (ticker->tick(*running)) killGroup();
      stall.heldUp(awakeTime() - busySince);
      if (!*ended) {
        if (auto looked = child.tryWait(); looked && *looked) {
          *ended = **looked;
          endedAt = awakeTime();
        }
      } else if (!drained && awakeTime() - endedAt >= kReaderDrain) {
        child.killGroup();  // what is left of its group
        output->stop();
        drained = true;
      }
    }
    std::string line;
    const auto event = queue->waitUntil(ticker->next(), &line);
    if (event == ProgressQueue::Event::closed) break;
    if (event == ProgressQueue::Event::line) {
      progress.apply(line);
      end.bytesArrived = end.bytesArrived || progress.downloadedBytes() > 0;
    }
  }
  return end;
}

// What an ended run comes to before yt-dlp's own words count: the worker's
// outcome when it was cancelled, ended by a signal, stalled or filled the
// volume (the final record set where it says more than "Download
// failed."; a cancel is a success). goOn when yt-dlp ended by itself.
Verdict DownloadRun::judgeRun(const DownloaderRun& run) {
  if (ticker_.cancelAsked()) return Verdict::end(endCancelled());
  if (terminationRequested()) return Verdict::end(Error(kDownloadSignalled));
  if (!run.ended) return Verdict::end(run.ended.error());
  if (run.watched.stalled) {
    finalStatus_.Message = kStalledMessage;
    return Verdict::end(Error(kStalledMessage));
  }
  // Also when the downloader failed on a full volume before a tick saw it.
  if (run.watched.lowSpace || (!run.ended->success() && belowFreeSpaceMargin(folder_))) {
    finalStatus_.Message = kLowSpaceMessage;
    return Verdict::end(Error(kLowSpaceMessage));
  }
  return Verdict::goOn();
}

// yt-dlp failed by itself. Its ERROR line, when it gave one, becomes the
// record's message; on the first run a cause that a newer yt-dlp fixes asks
// for that update and waits for it beside the ticks. runAgain when
// the download is to run once more, with the newer yt-dlp in place and the
// first run's partial files gone (the second must not resume them);
// otherwise the worker's outcome.
Verdict DownloadRun::afterFailure(const ExitStatus& ended, bool bytesArrived, bool firstRun) {
  const Error failed("yt-dlp " + exitText(ended));
  const auto reason =
      explainFailure(ytdlpSaid_, {findTool(stateDir_, kDenoName).ok(), secrets_, bytesArrived});
  if (!reason) return Verdict::end(failed);
  finalStatus_.Message = redactSecrets(reason->message, secrets_);
  const auto failedFile = programFileOf(tools_.ytdlp);
  if (firstRun && failedFile) {
    if (Verdict healed = heal(reason->cause, *failedFile); healed.next() != Verdict::Next::goOn) {
      return healed;
    }
  }
  finalStatus_.Message = healedMessage(finalStatus_.Message, heal_, false);
  return Verdict::end(failed);
}

// Asks for a newer yt-dlp and waits for it beside the ticks, the slot given
// back meanwhile: an update may take its fetch limit (30 minutes), and the
// downloads waiting behind this one need none. runAgain once a newer yt-dlp
// is in place and the turn is held again; goOn when nothing was healed.
Verdict DownloadRun::heal(FailureCause cause, const ProgramFile& failedFile) {
  if (turn_ != nullptr && healWorthTrying(stateDir_, cause)) turn_->reset();
  heal_ = healDownloader(stateDir_, cause, tools_.ytdlp, failedFile,
                         [&] { return ticker_.tick(running_); });
  if (ticker_.cancelAsked()) return Verdict::end(endCancelled());
  if (terminationRequested()) return Verdict::end(Error(kDownloadSignalled));
  if (!heal_.installed || !emptyFolder(folder_)) return Verdict::goOn();
  return turnAgain();
}

// The second run waits its turn in line as a new download would.
Verdict DownloadRun::turnAgain() {
  if (turn_ == nullptr || turn_->has_value()) return Verdict::runAgain();
  auto turn = waitForTurn();
  if (!turn) return Verdict::end(turn.error());
  if (ticker_.cancelAsked()) return Verdict::end(endCancelled());
  if (!*turn) return Verdict::end(Error(orphaned_ ? kStateFolderRemoved : kDownloadSignalled));
  turn_->emplace(std::move(**turn));
  return Verdict::runAgain();
}

// A site may send anything under a video's name: ffprobe's word that it is
// no media refuses it (its doubt never does), within a time limit and beside
// the ticks. goOn when the video is to be placed.
Verdict DownloadRun::checkMedia(const std::string& source, MediaProbe* probe) {
  auto ffprobe = findTool(stateDir_, "ffprobe");
  if (!ffprobe) return Verdict::goOn();
  auto probing = startAsync([&] { return probeMedia(*ffprobe, source); });
  if (!probing) return Verdict::end(probing.error());
  while (probing->wait_until(ticker_.next()) != std::future_status::ready) {
    (void)ticker_.tick(running_);
  }
  if (ticker_.tickSawCancel()) return Verdict::end(endCancelled());
  *probe = probing->get();
  if (probe->verdict == MediaVerdict::notMedia) {
    finalStatus_.Message = causeSentence(FailureCause::notAVideo);
    return Verdict::end(Error(finalStatus_.Message));
  }
  return Verdict::goOn();
}

Verdict DownloadRun::makePlayable() {
  auto video = chooseVideo(folder_);
  if (!video) return Verdict::end(video.error());
  chosenVideo_ = video->name;
  video_ = *video;
  const std::string source = joinPath(folder_, video->name);
  MediaProbe probe;
  if (Verdict checked = checkMedia(source, &probe); checked.next() == Verdict::Next::end) {
    return checked;
  }
  const Conversion plan = planConversion(probe, extensionOf(video->name));
  if (!plan.needed()) return Verdict::goOn();

  const std::string output = joinPath(folder_, kConvertedName);
  chosenVideo_ = kConvertedName;  // the clean-up's first name from here on
  if (Verdict converted = convert(source, output, plan, probe.durationSeconds);
      converted.next() == Verdict::Next::end) {
    return converted;
  }
  // What the conversion made is checked as the download was: it must play.
  MediaProbe made;
  if (Verdict checked = checkMedia(output, &made); checked.next() == Verdict::Next::end) {
    return checked;
  }
  struct stat st;
  if (planConversion(made, extensionOf(output)).needed() || ::stat(output.c_str(), &st) != 0 ||
      st.st_size < 1) {
    finalStatus_.Message = kConversionFailed;
    return Verdict::end(Error(kConversionFailed));
  }
  ::unlink(source.c_str());  // the room it takes is the user's
  video_ = VideoEntry{kConvertedName, static_cast<int64_t>(st.st_size)};
  converted_ = conversionSentence(plan);
  return Verdict::goOn();
}

// The conversion's ffmpeg run (conversion_run.h), and what its end comes to.
Verdict DownloadRun::convert(const std::string& source, const std::string& output,
                             const Conversion& plan, double durationSeconds) {
  const std::string progressFile = joinPath(folder_, kEncodeProgressFile);
  const ConversionRun run =
      runConversion(tools_.ffmpeg, conversionArguments(plan, source, output, progressFile), folder_,
                    progressFile, durationSeconds, kDownloadLimit, &ticker_, &running_);
  if (!run.started) finalStatus_.Message = kConversionFailed;
  if (!run.ended) return Verdict::end(run.ended.error());
  if (ticker_.cancelAsked()) return Verdict::end(endCancelled());
  if (terminationRequested()) return Verdict::end(Error(kDownloadSignalled));
  if (run.stalled) {
    finalStatus_.Message = kStalledMessage;
    return Verdict::end(Error(kStalledMessage));
  }
  if (run.lowSpace || (!run.ended->success() && belowFreeSpaceMargin(folder_))) {
    finalStatus_.Message = kLowSpaceMessage;
    return Verdict::end(Error(kLowSpaceMessage));
  }
  if (!run.ended->success()) {
    finalStatus_.Message = kConversionFailed;
    return Verdict::end(Error("ffmpeg " + exitText(*run.ended)));
  }
  return Verdict::goOn();
}

// Gives the video its name beside the ticks (bounded_placement.h). The
// record of the likely outcome is written ahead: once the video has its
// name, reporting it takes one rename.
Result<std::string> DownloadRun::placeVideo(const std::string& source, const std::string& target,
                                            int64_t size) {
  (void)record_.prepare(doneStatus(target, size));
  BoundedPlacement placement = placeWithinLimit(source, target, size, ticker_, running_);
  if (placement.abandoned) placementAbandoned_ = true;
  return std::move(placement.placed);
}

Status DownloadRun::deliverVideo() {
  const std::string source = joinPath(folder_, video_.name);
  const std::string& title = job_.request.Title;
  auto placed = placeVideo(
      source, joinPath(job_.request.Directory, videoName(downloadTitle(title), job_, video_.name)),
      video_.size);
  // APFS refuses a name with a code point it does not know (a new emoji):
  // once more with the title's plain characters; the number keeps it unique.
  const bool plain = !placed && placed.error().systemErrno() == EILSEQ &&
                     !ticker_.tickSawCancel() && plainTitle(title) != downloadTitle(title);
  if (plain) {
    placed = placeVideo(
        source, joinPath(job_.request.Directory, videoName(plainTitle(title), job_, video_.name)),
        video_.size);
  }
  // Stopped before the video took its name: nothing of it is left.
  if (!placed && ticker_.tickSawCancel()) return endCancelled();
  if (!placed) {
    finalStatus_.Message = refusalSentence(placed.error().systemErrno(), home_,
                                           job_.request.Directory, placed.error().text());
    return placed.error();
  }
  finalStatus_ = doneStatus(*placed, video_.size);
  std::string said = plain ? kPlainName : "";
  if (!converted_.empty()) said += (said.empty() ? "" : " ") + converted_;
  if (heal_.installed) said += (said.empty() ? "" : " ") + healedMessage("", heal_, true);
  finalStatus_.Message = said;
  return okStatus();
}

}  // namespace vornelle
