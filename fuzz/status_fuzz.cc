// A status file as another process left it: decodeStatus round-trips what it
// accepts, and readStatus on the real file reports what is stored (or the
// not-found record) and derives the rest only from the file system.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/files.h"
#include "check.h"
#include "state/download_status.h"
#include "state/state_store.h"
#include "state/status_reader.h"

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

std::string stateDir() { return fuzzScratchFolder(); }

bool sameStatus(const vornelle::DownloadStatus& a, const vornelle::DownloadStatus& b) {
  return a.State == b.State && a.Message == b.Message && a.Files == b.Files &&
         a.FilesExist == b.FilesExist && a.TotalBytes == b.TotalBytes &&
         a.DownloadedBytes == b.DownloadedBytes &&
         (a.Progress == b.Progress || (std::isnan(a.Progress) && std::isnan(b.Progress))) &&
         a.CanCancel == b.CanCancel && a.Cancelling == b.Cancelling;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  vornelle::DownloadStatus decoded;
  if (vornelle::decodeStatus(text, &decoded).ok()) {
    const std::string encoded = vornelle::encodeJson(vornelle::statusJson(decoded));
    vornelle::DownloadStatus again;
    FUZZ_CHECK(vornelle::decodeStatus(encoded, &again).ok());
    FUZZ_CHECK(sameStatus(decoded, again));
  }

  const std::string dir = stateDir();
  FUZZ_CHECK(vornelle::writeFile(vornelle::statusPath(dir, kId), text, 0600).ok());
  const vornelle::DownloadStatus read = vornelle::readStatus(dir, kId);
  vornelle::DownloadStatus stored;
  if (!vornelle::decodeStatus(text, &stored).ok()) {
    FUZZ_CHECK(read.State == "error" && read.Message == "Download task was not found.");
  } else {
    // The file was just written, so a running record is never stale here.
    FUZZ_CHECK(read.State == stored.State && read.Message == stored.Message);
    FUZZ_CHECK(read.Files == stored.Files && read.TotalBytes == stored.TotalBytes);
  }
  if (read.State == "running") {
    // No cancel marker exists here, so a running record can always be cancelled.
    FUZZ_CHECK(read.CanCancel && !read.Cancelling);
  }
  if (read.State == "done" && !read.Files.empty() && read.FilesExist) {
    // Only a real non-empty file may be claimed to exist.
    FUZZ_CHECK(::access(read.Files.front().c_str(), F_OK) == 0);
  }
  FUZZ_CHECK(read.Directory.empty());
  return 0;
}
