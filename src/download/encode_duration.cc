/*
 * Picks the file a running re-encode reads and has ffprobe measure it in the background. One tick
 * of serve launches the probe, a later tick collects its result, and started_ and probe_ carry the
 * state between them.
 */
#include "download/encode_duration.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include "base/files.h"
#include "base/threads.h"
#include "download/tools.h"
#include "policy/names.h"

namespace vornelle {

std::string encodeSource(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return "";
  Cleanup closeDir([dir] { ::closedir(dir); });
  std::string best;
  int64_t bestSize = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("video.") || name.find(".temp.") != std::string_view::npos) continue;
    if (!matches(Pattern::videoExt, extensionOf(name))) continue;
    struct stat st;
    const std::string path = joinPath(folder, name);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Strictly larger than a start of 0: an empty file is never chosen, and of two equal sizes the
    // first one read stays.
    if (static_cast<int64_t>(st.st_size) > bestSize) {
      bestSize = static_cast<int64_t>(st.st_size);
      best = path;
    }
  }
  return best;
}

void DurationProbe::serve(DownloadProgress* progress) {
  if (!started_) {
    if (!progress->encodingWithoutDuration()) return;
    // Set before the lookups, so that a missing ffprobe or source ends the attempt instead of
    // repeating it at each tick.
    started_ = true;
    auto ffprobe = findTool(stateDir_, "ffprobe");
    const std::string source = encodeSource(folder_);
    if (!ffprobe || source.empty()) return;
    // Without a thread the figure holds, as it did before.
    auto probe = startAsync([program = *ffprobe, source] { return probeMedia(program, source); });
    if (probe) probe_ = std::move(*probe);
    return;
  }
  // get() leaves probe_ invalid, so later ticks stop at valid() and the duration is handed over
  // once.
  if (probe_.valid() && probe_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    progress->setDuration(probe_.get().durationSeconds);
  }
}

}  // namespace vornelle
