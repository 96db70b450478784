/*
 * Runs ffprobe on a file and turns what it prints into a verdict, the streams, the container name
 * and a duration. probeMedia starts the process with the arguments from probeArguments and hands
 * its status and both outputs to judgeProbe, which runs nothing itself. judgeProbe cuts the output
 * into lines, and readFields cuts each section's line into the pairs that fill the result. A run
 * that fails to start, times out or fails for a reason other than unreadable data leaves the
 * verdict as MediaProbe initialises it.
 */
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

int dimension(std::string_view text) {
  int value = 0;
  for (char c : text) {
    // The bound is tested before the multiplication, so value stays at or below 1000009 and cannot
    // overflow. "1920" grows as 1, 19, 192, 1920; a sign, a point or a letter gives 0.
    if (c < '0' || c > '9' || value > 100000) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "key=value|key=value…" after the section's name, into `field(key, value)`.
template <typename Field>
void readFields(std::string_view rest, Field field) {
  while (!rest.empty()) {
    const size_t end = rest.find('|');
    const std::string_view pair = rest.substr(0, end);
    // The npos case matters: end + 1 would wrap to 0 there, nothing would be removed and the loop
    // would not end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos) field(pair.substr(0, equals), pair.substr(equals + 1));
  }
}

MediaStream streamFrom(std::string_view rest) {
  MediaStream s;
  readFields(rest, [&](std::string_view key, std::string_view value) {
    // A value ffprobe reports as missing is stored as empty text. Width and height use the raw
    // value, since dimension turns both words into 0 anyway.
    const std::string text(value == "unknown" || value == "N/A" ? "" : value);
    if (key == "codec_type") s.type = text;
    if (key == "codec_name") s.codec = text;
    if (key == "codec_tag_string") s.tag = text;
    if (key == "width") s.width = dimension(value);
    if (key == "height") s.height = dimension(value);
    if (key == "pix_fmt") s.pixelFormat = text;
    if (key == "color_transfer") s.colorTransfer = text;
    if (key == "color_primaries") s.colorPrimaries = text;
    if (key == "color_space") s.colorSpace = text;
  });
  return s;
}

double durationValue(std::string_view text) {
  const std::string value(text);
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  // The whole text must be a number: "16.4" gives 16.4, while "N/A", "12x" and an empty text give
  // 0. The range check below also turns infinity and NaN into 0.
  const bool whole = end != nullptr && *end == '\0' && end != value.c_str();
  return whole && seconds > 0 && seconds < 1e9 ? seconds : 0;
}

}  // namespace

std::vector<std::string> probeArguments(const std::string& file) {
  std::vector<std::string> args = {"-v", "error"};
  const auto inputs = mediaInputOptions();
  args.insert(args.end(), inputs.begin(), inputs.end());
  // With "file:" in front, a colon in the path is not read as the end of a protocol name.
  args.insert(args.end(), {"-show_entries",
                           "format=duration,format_name:stream=codec_type,codec_name,"
                           "codec_tag_string,width,height,pix_fmt,color_transfer,"
                           "color_primaries,color_space",
                           "-of", "compact", "-i", "file:" + file});
  return args;
}

MediaProbe judgeProbe(const ExitStatus& status, bool timedOut, std::string_view out,
                      std::string_view err) {
  MediaProbe probe;
  // A run cut short may have printed some sections already; none of them is used.
  if (timedOut) return probe;
  if (!status.success()) {
    for (std::string_view words : kNotMediaErrors) {
      // The words count only when ffprobe exited by itself; after a signal the verdict stays open.
      if (status.exited && err.find(words) != std::string_view::npos) {
        probe.verdict = MediaVerdict::notMedia;
      }
    }
    return probe;
  }
  bool formatRead = false;
  bool stream = false;
  // One line a section: "stream|codec_name=h264|codec_type=video|…",
  // "format|format_name=mov,mp4,…|duration=16.4".
  while (!out.empty()) {
    const size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("stream|")) {
      probe.streams.push_back(streamFrom(line.substr(7)));
      const std::string& type = probe.streams.back().type;
      if (type == "video" || type == "audio") stream = true;
    } else if (line.starts_with("format|")) {
      formatRead = true;
      readFields(line.substr(7), [&](std::string_view key, std::string_view value) {
        if (key == "duration") probe.durationSeconds = durationValue(value);
        if (key == "format_name") probe.container = std::string(value);
      });
    }
  }
  // Output without the container's section is no verdict (not our ffprobe).
  if (stream) {
    probe.verdict = MediaVerdict::media;
  } else if (formatRead) {
    // The container was read but holds no video or audio stream, for example only subtitles.
    probe.verdict = MediaVerdict::notMedia;
  }
  return probe;
}

// The pointer leads into streams, so it lasts only while this probe lives and the vector is
// unchanged; null when no stream has the type.
const MediaStream* MediaProbe::first(std::string_view type) const {
  for (const auto& s : streams) {
    if (s.type == type) return &s;
  }
  return nullptr;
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
