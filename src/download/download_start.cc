#include "download/download_start.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/subprocess.h"
#include "download/download_queue.h"
#include "download/tools.h"
#include "download/worker_job.h"
#include "policy/names.h"
#include "policy/url_policy.h"
#include "state/download_status.h"
#include "state/state_store.h"
#include "updates/tools_update.h"

namespace vornelle {
namespace {

constexpr const char* kWorkerStartFailed = "Could not start the macOS download worker.";

// Starts `worker <id>` detached: its own process group, no channel of ours,
// the request as its whole standard input. The child is never waited for.
Status launchWorker(const std::string& id, WorkerJob job) {
  auto program = executablePath();
  if (!program) return program.error();
  const std::string input = encodeWorkerJob(std::move(job));

  ProcessOptions options;
  options.program = *program;
  options.args = {"worker", id};
  options.pipeStdin = true;
  options.newProcessGroup = true;
  auto started = startProcess(options);
  if (!started) return started.error();
  // Whatever the write gives, the pipe closes here and ends the worker's input.
  UniqueFd input_pipe = std::move(started->stdinPipe);
  return writeAll(input_pipe.get(), input, "worker input");
}

}  // namespace

std::string downloadNumber(const struct tm& localDate, const struct timespec& now) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d", localDate.tm_year + 1900, localDate.tm_mon + 1,
                localDate.tm_mday);
  // The nanosecond clock as an unsigned 64-bit count; only its last ten digits are kept.
  const uint64_t nanoseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  char number[64];
  std::snprintf(number, sizeof number, "%s-%010" PRIu64, date, nanoseconds % 10000000000u);
  return number;
}

Result<Response> startDownload(const std::string& home, const std::string& stateDir,
                               Message request) {
  if (auto checked = videoURL(request.URL); !checked) return checked.error();
  if (!request.Referer.empty()) {
    if (auto checked = videoURL(request.Referer); !checked) return checked.error();
  }
  // The worker looks up only yt-dlp and ffmpeg, but yt-dlp needs ffprobe beside them.
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe"}) {
    if (auto found = findTool(stateDir, tool); !found) return found.error();
  }
  const std::vector<std::string> subFolders =
      request.AuthorFolder ? *request.AuthorFolder : std::vector<std::string>{};
  if (request.Action == "downloadAuthorItem" && subFolders.size() != 2 && subFolders.size() != 3) {
    return Error("Invalid creator download folder.");
  }
  if (subFolders.size() > kMaxCreatorSegments ||
      !std::all_of(subFolders.begin(), subFolders.end(),
                   [](const std::string& s) { return creatorSegment(s); })) {
    return Error("Invalid creator download folder.");
  }
  auto folder = downloadDirectory(home, request.Directory, subFolders);
  if (!folder) return folder.error();
  request.Directory = *folder;

  VN_TRY(makeDirs(stateDir, 0700));
  // Refused before anything is recorded or started.
  if (lineIsFull(stateDir)) return Error(kTooManyWaiting);
  auto id = randomHex(16);
  if (!id) return id.error();

  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm localDate;
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &localDate);
  const std::string number = downloadNumber(localDate, now);

  const std::string statusFile = statusPath(stateDir, *id);
  const std::string directoryFile = directoryPath(stateDir, *id);
  VN_TRY(writeFile(directoryFile, request.Directory, 0600));
  VN_TRY(writeJSON(statusFile, statusJson(runningStatus())));

  if (!launchWorker(*id, {request, number}).ok()) {
    // A worker that did start before a failed write is left to itself; its
    // record is gone, so the extension never follows it.
    ::unlink(statusFile.c_str());
    ::unlink(directoryFile.c_str());
    return Error(kWorkerStartFailed);
  }
  startToolsUpdateIfDue(stateDir);
  return Response{{"id", *id}, {"number", number}};
}

}  // namespace vornelle
