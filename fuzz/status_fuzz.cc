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
#include "state/status_flat_reader.h"
#include "state/status_reader.h"

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

std::string stateDir() { return fuzzScratchFolder(); }

bool sameStatus(const vornelle::DownloadStatus& a, const vornelle::DownloadStatus& b) {
  return a.State == b.State && a.Message == b.Message && a.Files == b.Files &&
         a.TotalBytes == b.TotalBytes && a.DownloadedBytes == b.DownloadedBytes &&
         (a.Progress == b.Progress || (std::isnan(a.Progress) && std::isnan(b.Progress)));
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
  const vornelle::StatusView view = vornelle::readStatus(dir, kId);
  const vornelle::DownloadStatus& read = view.record;
  vornelle::DownloadStatus stored;
  if (!vornelle::decodeStatus(text, &stored).ok()) {
    FUZZ_CHECK(read.State == vornelle::DownloadState::error &&
               read.Message == "Download task was not found.");
  } else {
    // The file was just written, so a running record is never stale here.
    FUZZ_CHECK(!view.Stale && read.State == stored.State && read.Message == stored.Message);
    FUZZ_CHECK(read.Files == stored.Files && read.TotalBytes == stored.TotalBytes);
  }
  // No cancel marker exists here, so a running record can always be cancelled.
  FUZZ_CHECK(view.canCancel() == view.running() && !view.cancelling());
  if (view.FilesExist) {
    // Only a real non-empty file of a finished download may be claimed to exist.
    FUZZ_CHECK(read.State == vornelle::DownloadState::done && !read.Files.empty() &&
               ::access(read.Files.front().c_str(), F_OK) == 0);
  }
  FUZZ_CHECK(view.Directory.empty());
  return 0;
}
