#include "download/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/processes.h"
#include "base/subprocess.h"
#include "base/termination.h"
#include "base/threads.h"
#include "download/download_log.h"
#include "download/download_progress.h"
#include "download/download_queue.h"
#include "download/encode_duration.h"
#include "download/failure_reasons.h"
#include "download/free_space.h"
#include "download/js_runtime.h"
#include "download/media_probe.h"
#include "download/progress_reader.h"
#include "download/reencode.h"
#include "download/stall_watch.h"
#include "download/tools.h"
#include "download/ytdlp_heal.h"
#include "policy/names.h"
#include "protocol/message.h"
#include "saves/placement.h"
#include "state/download_status.h"
#include "state/final_record.h"
#include "state/state_store.h"
#include "state/status_ticker.h"

namespace vornelle {
namespace {

// Built in on purpose: a download that runs this long is stuck, not slow.
constexpr auto kDownloadLimit = std::chrono::hours(6);
constexpr char kDownloadSignalled[] = "ended by a signal";

// Standard input up to the request limit; what lies beyond is never read.
Result<std::string> readRequestBytes(int fd) {
  std::string bytes;
  std::vector<char> buffer(65536);
  while (bytes.size() < kWorkerInputLimit) {
    const size_t want = std::min(buffer.size(), kWorkerInputLimit - bytes.size());
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", "standard input", errno);
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

std::string encodeWorkerJob(WorkerJob job) {
  job.request.Filename = std::move(job.number);
  return encodeMessage(job.request);
}

Result<WorkerJob> readWorkerJob(int fd) {
  auto bytes = readRequestBytes(fd);
  if (!bytes) return bytes.error();
  // The decoder accepts exactly one document; only the first one counts here.
  std::string_view text = *bytes;
  WorkerJob job;
  VN_TRY(decodeMessage(text.substr(0, firstJsonValueEnd(text)), &job.request));
  job.number = std::move(job.request.Filename);
  job.request.Filename.clear();
  return job;
}

namespace {

// yt-dlp's whole argument list for the download: the common arguments, then
// ffmpeg's place, the progress records, the output name and the formats.
std::vector<std::string> downloadCommandLine(const CommonArguments& head,
                                             const std::string& ffmpegPath,
                                             const Message& request) {
  std::vector<std::string> args = head.args;
  args.insert(args.end(), {"--ffmpeg-location", parentPath(ffmpegPath)});
  const auto progress = progressArguments();
  args.insert(args.end(), progress.begin(), progress.end());
  args.insert(args.end(), {"--output", "video.%(ext)s"});
  if (request.Kind == "video-only") {
    args.insert(args.end(), {"--format", "bestvideo/best"});
  } else {
    args.insert(args.end(),
                {"--merge-output-format", "mp4/webm/mkv", "--recode-video", "mp4",
                 "--postprocessor-args", reencodeArguments() + encodeProgressArguments()});
  }
  const auto inputs = mediaInputArguments();
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"--", request.URL});
  return args;
}

struct VideoEntry {
  std::string name;
  int64_t size = 0;
};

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
std::string videoName(const WorkerJob& job, const std::string& downloaded) {
  return downloadTitle(job.request.Title) + "_" + job.number + extensionOf(downloaded);
}

// The worker's outcome when the download was cancelled.
Status endCancelled(DownloadStatus* finalStatus) {
  *finalStatus = cancelledStatus();
  return okStatus();
}

// Its turn first: at most N downloads run at once. Nothing of the run (its
// cookie file, its folder) exists before the turn comes; meanwhile the record
// stays fresh, and a cancel or a signal ends the wait. Nothing when it ended.
Result<std::optional<QueuePlace>> waitForTurn(const std::string& stateDir, const std::string& id,
                                              StatusTicker* ticker) {
  return waitForSlot(stateDir, id, [ticker] { return !ticker->tick(runningStatus()); });
}

// yt-dlp and the ffmpeg it is pointed at, found as tools.h finds them; a
// signal that came meanwhile ends the download before anything starts.
struct DownloadTools {
  std::string ytdlp;
  std::string ffmpeg;
};
Result<DownloadTools> findDownloadTools(const std::string& stateDir) {
  auto ytdlp = findTool(stateDir, "yt-dlp");
  if (!ytdlp) return ytdlp.error();
  auto ffmpeg = findTool(stateDir, "ffmpeg");
  if (!ffmpeg) return ffmpeg.error();
  if (terminationRequested()) return Error(kDownloadSignalled);
  return DownloadTools{*ytdlp, *ffmpeg};
}

// yt-dlp for the request, run in `folder`, both its outputs piped to us, in
// a process group of its own that a cancel or a signal kills whole.
Result<ChildProcess> startDownloader(const std::string& stateDir, const DownloadTools& tools,
                                     const CommonArguments& head, const Message& request,
                                     const std::string& folder) {
  ProcessOptions options;
  options.program = tools.ytdlp;
  options.args = downloadCommandLine(head, tools.ffmpeg, request);
  options.environment = ytdlpEnvironment(stateDir);
  options.workingDirectory = folder;
  options.pipeStdout = true;
  options.pipeStderr = true;
  options.newProcessGroup = true;
  return startProcess(options);
}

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

// Why watchDownload killed yt-dlp's group, besides a cancel or a signal.
struct WatchEnd {
  bool lowSpace = false;  // the save volume was about to fill
  bool stalled = false;   // nothing moved for stallLimit()
};

// Turns yt-dlp's progress into `running` until its output ends. A tick
// stops the download (kills its group) on a cancel or a signal, and so do
// the time limit, a save volume about to fill and a download that stalled.
// The figure shown never goes back, not even for a second run.
WatchEnd watchDownload(const ChildProcess& child, ProgressQueue* queue, StatusTicker* ticker,
                       const std::string& stateDir, const std::string& folder,
                       DownloadStatus* running) {
  // Awake time: a Mac that sleeps overnight does not use up the limit.
  const auto limitStart = awakeTime();
  DownloadProgress progress;
  const double shownBefore = running->Progress;
  const std::string encodeFile = joinPath(folder, kEncodeProgressFile);
  DurationProbe duration(stateDir, folder);
  StallWatch stall(folder, stallLimit(), limitStart);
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
      if (!groupKilled && belowFreeSpaceMargin(folder)) {
        end.lowSpace = true;
        killGroup();
      }
      progress.readEncodeFile(encodeFile);
      duration.serve(&progress);
      // A site that stopped sending must not hold a slot others wait for.
      if (!groupKilled &&
          stall.stalled(progress.downloadedBytes(), progress.encodedMicros(), awakeTime())) {
        end.stalled = true;
        killGroup();
      }
      progress.fill(running);
      running->Progress = std::max(running->Progress, shownBefore);
      if (ticker->tick(*running)) killGroup();
    }
    std::string line;
    const auto event = queue->waitUntil(ticker->next(), &line);
    if (event == ProgressQueue::Event::closed) break;
    if (event == ProgressQueue::Event::line) progress.apply(line);
  }
  return end;
}

// One run of yt-dlp, from its start until it has ended and been waited for;
// `*ran` once it started. Its process group is signalled on termination only
// while it runs.
struct DownloaderRun {
  Result<ExitStatus> ended;
  WatchEnd watched;
  std::string said;  // what it last said on its standard error
};
Result<DownloaderRun> runDownloaderOnce(const std::string& stateDir, const DownloadTools& tools,
                                        const CommonArguments& head, const Message& request,
                                        const std::string& folder, StatusTicker* ticker,
                                        DownloadStatus* running, bool* ran) {
  auto started = startDownloader(stateDir, tools, head, request, folder);
  if (!started) return started.error();
  ChildProcess& child = *started;
  setTerminationGroup(child.pid);
  Cleanup forgetGroup([] { setTerminationGroup(0); });
  *ran = true;
  DownloaderOutput output;
  Cleanup joinReaders([&] { output.join(); });
  if (auto reading = readOutputs(&child, &output); !reading) return reading.error();
  const WatchEnd watched = watchDownload(child, &output.queue, ticker, stateDir, folder, running);
  output.join();
  auto ended = child.wait();
  setTerminationGroup(0);
  return DownloaderRun{std::move(ended), watched, output.said.text()};
}

// What an ended run comes to before yt-dlp's own words count: the worker's
// outcome when it was cancelled, ended by a signal, stalled or filled the
// volume (`finalStatus` set where the record says more than "Download
// failed."; a cancel is a success). Nothing when yt-dlp ended by itself.
std::optional<Status> judgeRun(const StatusTicker& ticker, const Result<ExitStatus>& ended,
                               const WatchEnd& watched, const std::string& folder,
                               DownloadStatus* finalStatus) {
  if (ticker.cancelAsked()) return endCancelled(finalStatus);
  if (terminationRequested()) return Status(Error(kDownloadSignalled));
  if (!ended) return Status(ended.error());
  if (watched.stalled) {
    finalStatus->Message = kStalledMessage;
    return Status(Error(kStalledMessage));
  }
  // Also when the downloader failed on a full volume before a tick saw it.
  if (watched.lowSpace || (!ended->success() && belowFreeSpaceMargin(folder))) {
    finalStatus->Message = kLowSpaceMessage;
    return Status(Error(kLowSpaceMessage));
  }
  return std::nullopt;
}

// yt-dlp failed by itself. Its ERROR line, when it gave one, becomes the
// record's message; on the first run a cause that a newer yt-dlp fixes asks
// for that update and waits for it beside the ticks (`heal`). Nothing when
// the download is to run once more, with the newer yt-dlp in place and the
// first run's partial files gone (the second must not resume them);
// otherwise the worker's outcome.
std::optional<Status> afterFailure(const std::string& stateDir, const std::string& program,
                                   const ExitStatus& ended, const std::string& said,
                                   const std::vector<std::string>& secrets, bool firstRun,
                                   StatusTicker* ticker, const DownloadStatus& running,
                                   const std::string& folder, HealOutcome* heal,
                                   DownloadStatus* finalStatus) {
  const Error failed("yt-dlp " + exitText(ended));
  const auto reason = explainFailure(said, {findTool(stateDir, kDenoName).ok()});
  if (!reason) return Status(failed);
  finalStatus->Message = redactSecrets(reason->message, secrets);
  const auto failedFile = programFileOf(program);
  if (firstRun && failedFile) {
    *heal = healDownloader(stateDir, reason->cause, program, *failedFile,
                           [&] { return ticker->tick(running); });
    if (ticker->cancelAsked()) return endCancelled(finalStatus);
    if (terminationRequested()) return Status(Error(kDownloadSignalled));
    if (heal->installed && emptyFolder(folder)) return std::nullopt;
  }
  finalStatus->Message = healedMessage(finalStatus->Message, *heal, false);
  return Status(failed);
}

// A site may send anything under a video's name: ffprobe's word that it is
// no media refuses it (its doubt never does), within a time limit and beside
// the ticks. Nothing when the video is to be placed.
std::optional<Status> checkMedia(const std::string& stateDir, const std::string& source,
                                 StatusTicker* ticker, const DownloadStatus& running,
                                 DownloadStatus* finalStatus) {
  auto ffprobe = findTool(stateDir, "ffprobe");
  if (!ffprobe) return std::nullopt;
  auto probing = startAsync([&] { return probeMedia(*ffprobe, source); });
  if (!probing) return Status(probing.error());
  while (probing->wait_until(ticker->next()) != std::future_status::ready) {
    (void)ticker->tick(running);
  }
  if (ticker->tickSawCancel()) return endCancelled(finalStatus);
  if (probing->get().verdict == MediaVerdict::notMedia) {
    finalStatus->Message = causeSentence(FailureCause::notAVideo);
    return Status(Error(finalStatus->Message));
  }
  return std::nullopt;
}

// Gives the video its name. Placement may copy for a long time (a big video
// onto a slow stick): it runs beside the ticks, which keep the record fresh
// and can stop it. The record of the likely outcome is written ahead: once
// the video has its name, reporting it takes one rename.
Result<std::string> placeVideo(const std::string& source, const std::string& target, int64_t size,
                               FinalRecord* record, StatusTicker* ticker,
                               const DownloadStatus& running) {
  std::atomic<bool> stopPlacement{false};
  PlacementOptions placement;
  placement.moveSource = true;  // the download is ours, in the save folder
  placement.stop = &stopPlacement;
  (void)record->prepare(doneStatus(target, size));
  auto placing = startAsync([&] { return saveVideo(source, target, size, placement); });
  if (!placing) return placing.error();
  while (placing->wait_until(ticker->next()) != std::future_status::ready) {
    if (ticker->tick(running)) stopPlacement.store(true);
  }
  return placing->get();
}

// The video yt-dlp left in `folder`, checked and given its name in the save
// folder; `*chosen` is its name in `folder` from the moment it is chosen, for
// the clean-up.
Status deliverVideo(const std::string& stateDir, const WorkerJob& job, const std::string& folder,
                    const HealOutcome& heal, std::string* chosen, FinalRecord* record,
                    StatusTicker* ticker, const DownloadStatus& running,
                    DownloadStatus* finalStatus) {
  auto video = chooseVideo(folder);
  if (!video) return video.error();
  *chosen = video->name;
  const std::string source = joinPath(folder, video->name);
  if (auto outcome = checkMedia(stateDir, source, ticker, running, finalStatus)) return *outcome;
  const std::string target = joinPath(job.request.Directory, videoName(job, video->name));
  auto placed = placeVideo(source, target, video->size, record, ticker, running);
  // Stopped before the video took its name: nothing of it is left.
  if (!placed) return ticker->tickSawCancel() ? endCancelled(finalStatus) : Status(placed.error());
  *finalStatus = doneStatus(*placed, video->size);
  if (heal.installed) finalStatus->Message = healedMessage("", heal, true);
  return okStatus();
}

}  // namespace

Status runDownload(const std::string& stateDir, const std::string& id) {
  // Logging out or "Quit" in Activity Monitor must still end in a final
  // status and the clean-ups below, not in a "running" record that goes stale.
  handleTerminationByRecording();
  // The final status is written last, after every other clean-up below. A
  // "cancel" that read the running record just before may still create its
  // marker after the first removal: it goes once the final record is there.
  DownloadStatus finalStatus = failedStatus();
  const std::string cancelFile = cancelPath(stateDir, id);
  FinalRecord record(stateDir, id);
  Cleanup writeFinal([&] {
    (void)record.land(finalStatus);
    ::unlink(cancelFile.c_str());
  });
  Cleanup removeCancel([&] { ::unlink(cancelFile.c_str()); });

  auto job = readWorkerJob(STDIN_FILENO);
  if (!job) return job.error();
  const Message* request = &job->request;
  // Room for the final record is held before anything is downloaded: a video
  // that fills the volume must not leave its download reading "running".
  if (auto reserved = record.reserve(finalStatus); !reserved) return reserved.error();

  StatusTicker ticker(statusPath(stateDir, id), cancelFile);
  auto turn = waitForTurn(stateDir, id, &ticker);
  if (!turn) return turn.error();
  // A cancel made while the slot was being taken counts as one made waiting.
  if (ticker.cancelAsked()) return endCancelled(&finalStatus);
  if (!*turn) return Error(kDownloadSignalled);
  // With its turn, the download keeps the Mac from idle sleep until the
  // worker ends, however it ends; a waiting one never does.
  auto awake = preventIdleSleep(::getpid());
  Cleanup letSleep([&] {
    if (!awake) return;
    awake->kill();
    (void)awake->wait();
  });

  auto head = prepareDownload(stateDir, *request);
  if (!head) {
    finalStatus.Message = head.error().text();
    return head.error();
  }
  Cleanup removeCookies([cookiePath = head->cookiePath] {
    if (!cookiePath.empty()) ::unlink(cookiePath.c_str());
  });
  auto folder = createUniqueFolder(request->Directory, std::string(kTempPrefix) + id + "-", 0700);
  if (!folder) {
    finalStatus.Message = "Vornelle cannot write to the selected folder.";
    return folder.error();
  }
  const std::string tempFolder = *folder;
  std::string chosenVideo;  // the video's name in the folder, once chosen
  Cleanup removeFolder([&] {
    // A placed video's second name goes first, by its name: even a folder
    // that cannot be listed then holds no link to the user's video.
    if (!chosenVideo.empty()) removeTree(joinPath(tempFolder, chosenVideo));
    removeTree(tempFolder);
  });

  auto tools = findDownloadTools(stateDir);
  if (!tools) return tools.error();
  // What yt-dlp last said on its standard error: the reason of a failure,
  // and the log that a failed download keeps for a bug report.
  std::string ytdlpSaid;
  bool ytdlpRan = false;
  const std::vector<std::string> secrets = cookieValues(*request);
  Cleanup keepLog([&] {
    if (!ytdlpRan || finalStatus.State != DownloadState::error) return;
    (void)keepDownloadLog(stateDir, {id, job->number, request->URL, finalStatus.Message}, ytdlpSaid,
                          secrets);
  });

  DownloadStatus running = runningStatus();
  HealOutcome heal;
  // A failure that a newer yt-dlp fixes runs once more with the newer one.
  for (int attempt = 0;; ++attempt) {
    auto run = runDownloaderOnce(stateDir, *tools, *head, *request, tempFolder, &ticker, &running,
                                 &ytdlpRan);
    if (!run) return run.error();
    ytdlpSaid = std::move(run->said);
    if (auto outcome = judgeRun(ticker, run->ended, run->watched, tempFolder, &finalStatus)) {
      return *outcome;
    }
    if (run->ended->success()) break;
    if (auto outcome =
            afterFailure(stateDir, tools->ytdlp, *run->ended, ytdlpSaid, secrets, attempt == 0,
                         &ticker, running, tempFolder, &heal, &finalStatus)) {
      return *outcome;
    }
  }
  // yt-dlp and its ffmpeg are done: the slot goes to the next download
  // while this one is placed.
  turn->reset();

  return deliverVideo(stateDir, *job, tempFolder, heal, &chosenVideo, &record, &ticker, running,
                      &finalStatus);
}

}  // namespace vornelle
