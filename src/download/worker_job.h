// What the host hands a download worker on its standard input, and how the
// worker reads it back: one JSON document, within a limit.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "protocol/frame.h"
#include "protocol/message.h"

namespace vornelle {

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
