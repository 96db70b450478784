#include "worker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "download_progress.h"
#include "download_queue.h"
#include "files.h"
#include "final_record.h"
#include "folders.h"
#include "free_space.h"
#include "json.h"
#include "message.h"
#include "placement.h"
#include "platform.h"
#include "progress_reader.h"
#include "status_ticker.h"
#include "subprocess.h"
#include "termination.h"
#include "tools.h"

namespace vornelle {
namespace {

// Built in on purpose: a download that runs this long is stuck, not slow.
constexpr auto kDownloadLimit = std::chrono::hours(6);
constexpr char kEndedBySignal[] = "ended by a signal";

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

Result<message> readWorkerRequest(int fd) {
  auto bytes = readRequestBytes(fd);
  if (!bytes) return bytes.error();
  // The decoder accepts exactly one document; only the first one counts here.
  std::string_view text = *bytes;
  message request;
  VN_TRY(decodeMessage(text.substr(0, firstJsonValueEnd(text)), &request));
  return request;
}

namespace {

std::vector<std::string> downloaderArguments(const downloadArguments& head,
                                             const std::string& ffmpegPath,
                                             const message& request) {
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

struct videoEntry {
  std::string name;
  int64_t size = 0;
};

// The first "video.<accepted extension>" in byte order that is a non-empty
// regular file; yt-dlp's partial and intermediate files never qualify.
Result<videoEntry> chooseVideo(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return systemError("open", folder, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0) return systemError("readdir", folder, readError);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.rfind("video.", 0) != 0) continue;
    if (!matches(Pattern::videoExt, extensionOf(name))) continue;
    struct stat st;
    if (::stat(joinPath(folder, name).c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size < 1) continue;
    return videoEntry{name, static_cast<int64_t>(st.st_size)};
  }
  return Error("No video file was produced.");
}

// The name the video gets in the save folder: its title and download number.
std::string videoName(const message& request, const std::string& downloaded) {
  return downloadTitle(request.Title) + "_" + request.Filename + extensionOf(downloaded);
}

// Its turn first: at most N downloads run at once. Nothing of the run (its
// cookie file, its folder) exists before the turn comes; meanwhile the record
// stays fresh, and a cancel or a signal ends the wait. Nothing when it ended.
Result<std::optional<QueuePlace>> waitForTurn(const std::string& stateDir, const std::string& id,
                                              statusTicker* ticker) {
  return waitForSlot(stateDir, id, [ticker] { return !ticker->tick(runningStatus()); });
}

// yt-dlp for the request, run in `folder`, its output piped to us, in a
// process group of its own that a cancel or a signal kills whole.
Result<ChildProcess> startDownloader(const std::string& stateDir, const downloadArguments& head,
                                     const message& request, const std::string& folder) {
  auto ytdlp = findTool(stateDir, "yt-dlp");
  if (!ytdlp) return ytdlp.error();
  auto ffmpeg = findTool(stateDir, "ffmpeg");
  if (!ffmpeg) return ffmpeg.error();
  if (terminationRequested()) return Error(kEndedBySignal);
  ProcessOptions options;
  options.program = *ytdlp;
  options.args = downloaderArguments(head, *ffmpeg, request);
  options.environment = ytdlpEnvironment(stateDir);
  options.workingDirectory = folder;
  options.pipeStdout = true;
  options.newProcessGroup = true;
  return startProcess(options);
}

// Turns yt-dlp's progress into `running` until its output ends. A tick
// stops the download (kills its group) on a cancel or a signal, and so do the
// time limit and a save volume about to fill. True when the volume did.
bool watchDownload(const ChildProcess& child, progressQueue* queue, statusTicker* ticker,
                   const std::string& folder, downloadStatus* running) {
  // Awake time: a Mac that sleeps overnight does not use up the limit.
  const auto limitStart = awakeTime();
  downloadProgress progress;
  const std::string encodeFile = joinPath(folder, kEncodeProgressFile);
  bool lowSpace = false;
  bool groupKilled = false;
  auto killGroup = [&] {
    if (groupKilled) return;
    child.killGroup();
    groupKilled = true;
  };
  for (;;) {
    if (awakeTime() - limitStart >= kDownloadLimit || terminationRequested()) killGroup();
    if (ticker->due(statusTicker::clock::now())) {
      // A response without end must not fill the save volume.
      if (!groupKilled && belowFreeSpaceMargin(folder)) {
        lowSpace = true;
        killGroup();
      }
      progress.readEncodeFile(encodeFile);
      progress.fill(running);
      if (ticker->tick(*running)) killGroup();
    }
    std::string line;
    const auto event = queue->waitUntil(ticker->next(), &line);
    if (event == progressQueue::Event::closed) break;
    if (event == progressQueue::Event::line) progress.apply(line);
  }
  return lowSpace;
}

// What an ended run comes to when it leaves no video to place: the worker's
// outcome, `finalStatus` set where the record says more than "Download
// failed." (a cancel is a success). Nothing when the video is to be placed.
std::optional<Status> judgeRun(const statusTicker& ticker, const Result<ExitStatus>& ended,
                               bool lowSpace, const std::string& folder,
                               downloadStatus* finalStatus) {
  if (ticker.cancelled()) {
    *finalStatus = cancelledStatus();
    return okStatus();
  }
  if (terminationRequested()) return Status(Error(kEndedBySignal));
  if (!ended) return Status(ended.error());
  // Also when the downloader failed on a full volume before a tick saw it.
  if (lowSpace || (!ended->success() && belowFreeSpaceMargin(folder))) {
    finalStatus->Message = kLowSpaceMessage;
    return Status(Error(kLowSpaceMessage));
  }
  if (!ended->success()) {
    return Status(Error("yt-dlp " + exitText(*ended)));
  }
  return std::nullopt;
}

// Gives the video its name. Placement may copy for a long time (a big video
// onto a slow stick): it runs beside the ticks, which keep the record fresh
// and can stop it. The record of the likely outcome is written ahead: once
// the video has its name, reporting it takes one rename.
Result<std::string> placeVideo(const std::string& source, const std::string& target, int64_t size,
                               FinalRecord* record, statusTicker* ticker,
                               const downloadStatus& running) {
  std::atomic<bool> stopPlacement{false};
  placementOptions placement;
  placement.moveSource = true;  // the download is ours, in the save folder
  placement.stop = &stopPlacement;
  (void)record->prepare(doneStatus(target, size));
  std::future<Result<std::string>> placing;
  try {
    placing =
        std::async(std::launch::async, [&] { return saveVideo(source, target, size, placement); });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  while (placing.wait_until(ticker->next()) != std::future_status::ready) {
    if (ticker->tick(running)) stopPlacement.store(true);
  }
  return placing.get();
}

}  // namespace

Status runDownload(const std::string& stateDir, const std::string& id) {
  // Logging out or "Quit" in Activity Monitor must still end in a final
  // status and the clean-ups below, not in a "running" record that goes stale.
  recordTermination();
  // The final status is written last, after every other clean-up below. A
  // "cancel" that read the running record just before may still create its
  // marker after the first removal: it goes once the final record is there.
  downloadStatus finalStatus = failedStatus();
  const std::string cancelFile = cancelPath(stateDir, id);
  FinalRecord record(stateDir, id);
  Cleanup writeFinal([&] {
    (void)record.land(finalStatus);
    ::unlink(cancelFile.c_str());
  });
  Cleanup removeCancel([&] { ::unlink(cancelFile.c_str()); });

  auto request = readWorkerRequest(STDIN_FILENO);
  if (!request) return request.error();
  // Room for the final record is held before anything is downloaded: a video
  // that fills the volume must not leave its download reading "running".
  if (auto reserved = record.reserve(finalStatus); !reserved) return reserved.error();

  statusTicker ticker(statusPath(stateDir, id), cancelFile);
  auto turn = waitForTurn(stateDir, id, &ticker);
  if (!turn) return turn.error();
  // A cancel made while the slot was being taken counts as one made waiting.
  if (ticker.cancelled()) {
    finalStatus = cancelledStatus();
    return okStatus();
  }
  if (!*turn) return Error(kEndedBySignal);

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

  auto started = startDownloader(stateDir, *head, *request, tempFolder);
  if (!started) return started.error();
  ChildProcess& child = *started;
  setTerminationGroup(child.pid);
  Cleanup forgetGroup([] { setTerminationGroup(0); });
  progressQueue queue;
  auto reader = startProgressReader(std::move(child.stdoutPipe), &queue);
  if (!reader) {
    child.killGroup();
    (void)child.wait();
    return reader.error();
  }
  Cleanup joinReader([&] {
    if (reader->joinable()) reader->join();
  });

  downloadStatus running = runningStatus();
  const bool lowSpace = watchDownload(child, &queue, &ticker, tempFolder, &running);
  reader->join();
  auto ended = child.wait();
  setTerminationGroup(0);
  if (auto outcome = judgeRun(ticker, ended, lowSpace, tempFolder, &finalStatus)) return *outcome;

  auto video = chooseVideo(tempFolder);
  if (!video) return video.error();
  chosenVideo = video->name;
  const std::string target = joinPath(request->Directory, videoName(*request, video->name));
  auto placed =
      placeVideo(joinPath(tempFolder, video->name), target, video->size, &record, &ticker, running);
  // Stopped before the video took its name: nothing of it is left.
  if (!placed && !ticker.cancelSeen()) return placed.error();
  finalStatus = placed ? doneStatus(*placed, video->size) : cancelledStatus();
  return okStatus();
}

}  // namespace vornelle
