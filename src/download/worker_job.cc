#include "download/worker_job.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace vornelle {
namespace {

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

}  // namespace vornelle
