#include "download/media_probe.h"

#include <cstdlib>

#include "base/output_tail.h"
#include "download/tools.h"

namespace vornelle {
namespace {

// ffprobe's words (libavutil's AVERROR_INVALIDDATA, libavformat's whitelist
// check) for bytes that are not a container it may read.
constexpr std::string_view kNotMediaErrors[] = {"Invalid data found when processing input",
                                                "Format not on whitelist"};

double durationValue(std::string_view text) {
  const std::string value(text);
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  const bool whole = end != nullptr && *end == '\0' && end != value.c_str();
  return whole && seconds > 0 && seconds < 1e9 ? seconds : 0;
}

}  // namespace

std::vector<std::string> probeArguments(const std::string& file) {
  std::vector<std::string> args = {"-v", "error"};
  const auto inputs = mediaInputOptions();
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"-show_entries", "format=duration:stream=codec_type", "-of",
                           "default=noprint_wrappers=1", "-i", "file:" + file});
  return args;
}

MediaProbe judgeProbe(const ExitStatus& status, bool timedOut, std::string_view out,
                      std::string_view err) {
  MediaProbe probe;
  if (timedOut) return probe;
  if (!status.success()) {
    for (std::string_view words : kNotMediaErrors) {
      if (status.exited && err.find(words) != std::string_view::npos) {
        probe.verdict = MediaVerdict::notMedia;
      }
    }
    return probe;
  }
  bool formatRead = false;
  bool stream = false;
  while (!out.empty()) {
    const size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "codec_type=video" || line == "codec_type=audio") stream = true;
    if (line.starts_with("duration=")) {
      formatRead = true;
      probe.durationSeconds = durationValue(line.substr(9));
    }
  }
  // Output without the container's section is no verdict (not our ffprobe).
  if (stream) {
    probe.verdict = MediaVerdict::media;
  } else if (formatRead) {
    probe.verdict = MediaVerdict::notMedia;
  }
  return probe;
}

MediaProbe probeMedia(const std::string& ffprobe, const std::string& file,
                      std::chrono::milliseconds limit) {
  ProcessOptions options;
  options.program = ffprobe;
  options.args = probeArguments(file);
  options.pipeStdout = true;
  options.pipeStderr = true;
  options.stderrLimit = kOutputTailLimit;
  options.newProcessGroup = true;
  auto run = runProcess(options, limit);
  if (!run) return {};
  return judgeProbe(run->status, run->timedOut, run->out, run->err);
}

}  // namespace vornelle
