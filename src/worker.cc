#include "worker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "download_log.h"
#include "download_progress.h"
#include "download_queue.h"
#include "encode_duration.h"
#include "failure_reasons.h"
#include "files.h"
#include "final_record.h"
#include "folders.h"
#include "free_space.h"
#include "js_runtime.h"
#include "media_probe.h"
#include "message.h"
#include "output_tail.h"
#include "placement.h"
#include "platform.h"
#include "stall_watch.h"
#include "subprocess.h"
#include "termination.h"
#include "tools.h"
#include "ytdlp_heal.h"

namespace vornelle {
namespace {

constexpr size_t kReadBuffer = 4096;
// A downloader that flushes every progress line would wake the reader (and
// through the queue the main loop) once a line, thousands of times a second.
// After reading all there was, the reader lets output gather for this long:
// the status file is written only every tick, far longer than this, and the
// pipe holds far more than this much output, so the downloader never blocks.
constexpr auto kReadPause = std::chrono::milliseconds(20);
// Built in on purpose: a download that runs this long is stuck, not slow.
constexpr auto kDownloadLimit = std::chrono::hours(6);
constexpr char kEndedBySignal[] = "ended by a signal";

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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

// Removes everything in the folder; true when it is empty.
bool emptyFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  bool emptied = true;
  for (const auto& name : names) emptied = removeTree(joinPath(folder, name)) && emptied;
  return emptied;
}

}  // namespace

bool progressQueue::offer(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || lines_.size() >= kQueueLines || bytes_ + line.size() > kQueueBytes) return false;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  changed_.notify_one();
  return true;
}

void progressQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_one();
}

progressQueue::Event progressQueue::waitUntil(std::chrono::steady_clock::time_point until,
                                              std::string* line) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, until, [this] { return !lines_.empty() || closed_; });
  if (!lines_.empty()) {
    *line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line->size();
    return Event::line;
  }
  return closed_ ? Event::closed : Event::timeout;
}

void readProgressLines(UniqueFd fd, progressQueue* queue) {
  char buffer[kReadBuffer];
  // Only a line that still may be a progress line is kept; others are
  // skipped up to their line end without being stored.
  std::string line;
  bool skipping = false;
  auto keep = [&](std::string_view piece) {
    if (skipping) return;
    line.append(piece);
    const size_t checked = std::min(line.size(), kProgressMarker.size());
    if (line.compare(0, checked, kProgressMarker.substr(0, checked)) != 0) {
      skipping = true;
      line.clear();
    }
  };
  auto finish = [&] {
    if (!skipping && isProgressLine(line)) queue->offer(std::move(line));
    line.clear();
    skipping = false;
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t end = chunk.find('\n');
      if (end == std::string_view::npos) {
        keep(chunk);
        break;
      }
      keep(chunk.substr(0, end + 1));
      finish();
      chunk.remove_prefix(end + 1);
    }
    if (static_cast<size_t>(n) < sizeof buffer) std::this_thread::sleep_for(kReadPause);
  }
  finish();
  // Closing our end first: a downloader still writing then gets a broken
  // pipe instead of blocking the final wait.
  fd.reset();
  queue->close();
}

size_t firstJsonValueEnd(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && isJsonSpace(text[at])) ++at;
  if (at == text.size()) return text.size();
  auto skipString = [&](size_t from) -> size_t {  // `from` is at the opening quote
    for (size_t i = from + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  };
  const char first = text[at];
  if (first == '"') return skipString(at);
  if (first == '{' || first == '[') {
    size_t depth = 0;
    for (size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = skipString(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  // A bare literal or number ends at the first delimiter.
  size_t end = at;
  constexpr std::string_view kDelimiters = ",:[]{}\"";
  while (end < text.size() && !isJsonSpace(text[end]) &&
         kDelimiters.find(text[end]) == std::string_view::npos) {
    ++end;
  }
  return end;
}

Status runDownload(const std::string& stateDir, const std::string& id) {
  // Logging out or "Quit" in Activity Monitor must still end in a final
  // status and the clean-ups below, not in a "running" record that goes stale.
  recordTermination();
  // The final status is written last, after every other clean-up below. A
  // "cancel" that read the running record just before may still create its
  // marker after the first removal: it goes once the final record is there.
  downloadStatus finalStatus = failedStatus();
  const std::string statusFile = statusPath(stateDir, id);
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

  // Its turn first: at most N downloads run at once. Nothing of the run (its
  // cookie file, its folder) exists before the turn comes; meanwhile the
  // record stays fresh, and a cancel or a signal ends the wait.
  bool cancelledWaiting = false;
  auto turn = waitForSlot(stateDir, id, [&] {
    cancelledWaiting = fileExists(cancelFile);
    if (cancelledWaiting || terminationRequested()) return false;
    (void)writeJSON(statusFile, statusJson(runningStatus()));
    return true;
  });
  if (!turn) return turn.error();
  // A cancel made while the slot was being taken counts as one made waiting.
  if (cancelledWaiting || fileExists(cancelFile)) {
    finalStatus = cancelledStatus();
    return okStatus();
  }
  if (!*turn) return Error(kEndedBySignal);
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
  const std::string cookiePath = head->cookiePath;
  Cleanup removeCookies([&] {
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

  auto ytdlp = findTool(stateDir, "yt-dlp");
  if (!ytdlp) return ytdlp.error();
  auto ffmpeg = findTool(stateDir, "ffmpeg");
  if (!ffmpeg) return ffmpeg.error();
  if (terminationRequested()) return Error(kEndedBySignal);

  // What yt-dlp last said on its standard error: the reason of a failure,
  // and the log that a failed download keeps for a bug report.
  std::string ytdlpSaid;
  bool ytdlpRan = false;
  const std::vector<std::string> secrets = cookieValues(*request);
  Cleanup keepLog([&] {
    if (!ytdlpRan || finalStatus.State != "error") return;
    (void)keepDownloadLog(stateDir, {id, request->Filename, request->URL, finalStatus.Message},
                          ytdlpSaid, secrets);
  });

  downloadStatus running = runningStatus();
  bool cancelSeen = false;
  // One tick: a cancel marker or a signal stops the work (`stop`), and the
  // running status is rewritten either way, so that it never goes stale.
  auto tick = [&](const std::function<void()>& stop) {
    const bool marked = fileExists(cancelFile);
    if (marked || terminationRequested()) stop();
    (void)writeJSON(statusFile, statusJson(running));
    if (marked) cancelSeen = true;
  };
  auto nextTick = std::chrono::steady_clock::now() + kStatusTick;
  // Ticks missed while busy are dropped, not made up in a burst.
  auto skipMissedTicks = [&] {
    const auto now = std::chrono::steady_clock::now();
    while (nextTick <= now) nextTick += kStatusTick;
  };
  const std::string encodeFile = joinPath(tempFolder, kEncodeProgressFile);
  std::string program = *ytdlp;
  healOutcome heal;
  // A failure that a newer yt-dlp fixes runs once more with the newer one.
  for (int attempt = 0;; ++attempt) {
    ProcessOptions options;
    options.program = program;
    options.args = downloaderArguments(*head, *ffmpeg, *request);
    options.environment = ytdlpEnvironment(stateDir);
    options.workingDirectory = tempFolder;
    options.pipeStdout = true;
    options.pipeStderr = true;
    options.newProcessGroup = true;
    // Awake time: a Mac that sleeps overnight does not use up the limit.
    const auto limitStart = awakeTime();
    auto started = startProcess(options);
    if (!started) return started.error();
    ChildProcess& child = *started;
    setTerminationGroup(child.pid);
    Cleanup forgetGroup([] { setTerminationGroup(0); });
    ytdlpRan = true;

    // Standard error is drained by a thread of its own, so that yt-dlp never
    // waits on it and the progress reading stays as it is.
    progressQueue queue;
    outputTail said;
    std::thread reader, errorReader;
    Cleanup joinReaders([&] {
      if (reader.joinable()) reader.join();
      if (errorReader.joinable()) errorReader.join();
    });
    try {
      reader = std::thread(readProgressLines, std::move(child.stdoutPipe), &queue);
      errorReader = std::thread(readOutputTail, std::move(child.stderrPipe), &said);
    } catch (const std::system_error& e) {
      child.killGroup();
      (void)child.wait();
      return Error(e.what());
    }

    downloadProgress progress;
    // The figure never goes back, not even for a second run.
    const double shownBefore = running.Progress;
    durationProbe duration(stateDir, tempFolder);
    bool lowSpace = false;
    StallWatch stall(tempFolder, stallLimit(), limitStart);
    bool stalled = false;
    bool groupKilled = false;
    auto killGroup = [&] {
      if (groupKilled) return;
      child.killGroup();
      groupKilled = true;
    };
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (awakeTime() - limitStart >= kDownloadLimit || terminationRequested()) killGroup();
      if (now >= nextTick) {
        // A response without end must not fill the save volume.
        if (!groupKilled && belowFreeSpaceMargin(tempFolder)) {
          lowSpace = true;
          killGroup();
        }
        progress.readEncodeFile(encodeFile);
        duration.serve(&progress);
        // A site that stopped sending must not hold a slot others wait for.
        if (!groupKilled &&
            stall.stalled(progress.downloadedBytes(), progress.encodedMicros(), awakeTime())) {
          stalled = true;
          killGroup();
        }
        progress.fill(&running);
        running.Progress = std::max(running.Progress, shownBefore);
        tick(killGroup);
        skipMissedTicks();
      }
      std::string line;
      const auto event = queue.waitUntil(nextTick, &line);
      if (event == progressQueue::Event::closed) break;
      if (event == progressQueue::Event::line) progress.apply(line);
    }
    reader.join();
    errorReader.join();
    auto ended = child.wait();
    setTerminationGroup(0);
    ytdlpSaid = said.text();

    if (cancelSeen || fileExists(cancelFile)) {
      finalStatus = cancelledStatus();
      return okStatus();
    }
    if (terminationRequested()) return Error(kEndedBySignal);
    if (!ended) return ended.error();
    if (stalled) {
      finalStatus.Message = kStalledMessage;
      return Error(kStalledMessage);
    }
    // Also when the downloader failed on a full volume before a tick saw it.
    if (lowSpace || (!ended->success() && belowFreeSpaceMargin(tempFolder))) {
      finalStatus.Message = kLowSpaceMessage;
      return Error(kLowSpaceMessage);
    }
    if (ended->success()) break;
    const std::string exitText = ended->exited
                                     ? "yt-dlp exited with status " + std::to_string(ended->code)
                                     : "yt-dlp was killed by signal " + std::to_string(ended->code);
    const auto reason = explainFailure(ytdlpSaid, {findTool(stateDir, kDenoName).ok()});
    if (!reason) return Error(exitText);
    finalStatus.Message = redactSecrets(reason->message, secrets);
    const auto failedFile = programFileOf(program);
    if (attempt == 0 && failedFile) {
      heal = healDownloader(stateDir, reason->cause, program, *failedFile, [&] {
        bool stop = false;
        tick([&] { stop = true; });
        return stop;
      });
      skipMissedTicks();
      if (cancelSeen || fileExists(cancelFile)) {
        finalStatus = cancelledStatus();
        return okStatus();
      }
      if (terminationRequested()) return Error(kEndedBySignal);
      // The first run's partial files must not be resumed by the second.
      if (heal.installed && emptyFolder(tempFolder)) continue;
    }
    finalStatus.Message = healedMessage(finalStatus.Message, heal, false);
    return Error(exitText);
  }

  // yt-dlp and its ffmpeg are done: the slot goes to the next download
  // while this one is placed.
  turn->reset();

  auto video = chooseVideo(tempFolder);
  if (!video) return video.error();
  chosenVideo = video->name;
  const std::string source = joinPath(tempFolder, video->name);
  // A site may send anything under a video's name; ffprobe's word that it
  // is no media refuses it (its doubt never does), within a time limit and
  // beside the ticks.
  if (auto ffprobe = findTool(stateDir, "ffprobe")) {
    std::future<mediaProbe> probing;
    try {
      probing = std::async(std::launch::async, [&] { return probeMedia(*ffprobe, source); });
    } catch (const std::system_error& e) {
      return Error(e.what());
    }
    while (probing.wait_until(nextTick) != std::future_status::ready) {
      tick([] {});
      skipMissedTicks();
    }
    if (cancelSeen) {
      finalStatus = cancelledStatus();
      return okStatus();
    }
    if (probing.get().verdict == mediaVerdict::notMedia) {
      finalStatus.Message = causeSentence(failureCause::notAVideo);
      return Error(finalStatus.Message);
    }
  }
  const std::string finalName =
      downloadTitle(request->Title) + "_" + request->Filename + extensionOf(video->name);

  // Placement may copy for a long time (a big video onto a slow stick): it
  // runs beside the ticks, which keep the status fresh and can stop it.
  std::atomic<bool> stopPlacement{false};
  placementOptions placement;
  placement.moveSource = true;  // the download is ours, in the save folder
  placement.stop = &stopPlacement;
  const std::string target = joinPath(request->Directory, finalName);
  const int64_t size = video->size;
  // The record of the likely outcome is written ahead: once the video has
  // its name, reporting it takes one rename.
  (void)record.prepare(doneStatus(target, size));
  std::future<Result<std::string>> placing;
  try {
    placing =
        std::async(std::launch::async, [&] { return saveVideo(source, target, size, placement); });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  while (placing.wait_until(nextTick) != std::future_status::ready) {
    tick([&] { stopPlacement.store(true); });
    skipMissedTicks();
  }
  auto placed = placing.get();
  if (!placed) {
    // Stopped before the video took its name: nothing of it is left.
    if (cancelSeen) finalStatus = cancelledStatus();
    return cancelSeen ? okStatus() : Status(placed.error());
  }

  finalStatus = doneStatus(*placed, video->size);
  if (heal.installed) finalStatus.Message = healedMessage("", heal, true);
  return okStatus();
}

}  // namespace vornelle
