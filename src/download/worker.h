// The download worker (`worker <id>`): waits its turn, runs yt-dlp for one
// download, turns its progress into the status file twice a second, obeys
// the cancel marker, places the finished video and writes the final status
// last.
#pragma once

#include <string>

#include "base/result.h"
#include "protocol/frame.h"
#include "protocol/message.h"

namespace vornelle {

// Reads the request from standard input. Success for "done" and "cancelled".
Status runDownload(const std::string& stateDir, const std::string& id);

// The most input a worker reads: every request the host accepts, as the
// host hands it on. Re-encoding grows a frame at worst about 32-fold: an
// empty cookie "{}," is written out with all seven of its fields (a "&",
// written as its six-byte escape, grows only six-fold).
inline constexpr size_t kWorkerInputLimit = 40 * kMaxFrame;

// What the host hands a worker on its standard input: the request as the
// host accepted it (its save folder resolved) and the download number that
// ends the video's name. On the wire the number travels in the request's
// "Filename" key, which a download request leaves unused.
struct WorkerJob {
  Message request;
  std::string number;
};
std::string encodeWorkerJob(WorkerJob job);
// The job: the first JSON document within kWorkerInputLimit bytes of `fd`.
Result<WorkerJob> readWorkerJob(int fd);

}  // namespace vornelle
