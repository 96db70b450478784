#include "download/download_command.h"

#include "base/files.h"
#include "download/download_progress.h"
#include "download/tools.h"
#include "updates/tool_version.h"
#include "updates/ytdlp_layout.h"

namespace vornelle {

// yt-dlp's order of formats: first what a Mac plays without conversion
// (yt-dlp's own choice for MP4: H.264, then AAC), or with "best" the
// highest resolution first, whatever its codec, to be converted after.
std::string formatOrder(PictureQuality quality) {
  return quality == PictureQuality::best ? "res,vcodec:h264,lang,quality,fps,hdr:12,acodec:aac"
                                         : "vcodec:h264,lang,quality,res,fps,hdr:12,acodec:aac";
}

// The first yt-dlp release with --progress-delta. Without it, yt-dlp fills
// in the progress template for every block it reads: for a 30-second
// 1080p download that was about a tenth of its whole time.
constexpr std::string_view kProgressDeltaSince = "2024.04.09";

// yt-dlp's whole argument list for the download: the common arguments, then
// ffmpeg's place, the progress records, the output name and the formats.
// yt-dlp only downloads and merges; what a Mac would not play is converted
// after the check, by the worker's own ffmpeg run (playable.h).
std::vector<std::string> downloadCommandLine(const CommonArguments& head,
                                             const std::string& ffmpegPath, const Message& request,
                                             PictureQuality quality,
                                             const std::string& ytdlpVersion) {
  std::vector<std::string> args = head.args;
  args.insert(args.end(), {"--ffmpeg-location", parentPath(ffmpegPath)});
  const auto progress = progressArguments();
  args.insert(args.end(), progress.begin(), progress.end());
  // Four times a second is still twice a status tick (download_status.h).
  if (!ytdlpVersion.empty() && compareVersions(ytdlpVersion, kProgressDeltaSince) >= 0) {
    args.insert(args.end(), {"--progress-delta", "0.25"});
  }
  args.insert(args.end(), {"--output", "video.%(ext)s", "-S", formatOrder(quality)});
  if (request.Kind == "video-only") {
    args.insert(args.end(), {"--format", "bestvideo/best"});
  } else {
    args.insert(args.end(), {"--merge-output-format", "mp4/webm/mkv"});
  }
  const auto inputs = mediaInputArguments();
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"--", request.URL});
  return args;
}

Result<ChildProcess> startDownloader(const std::string& stateDir, const std::string& ytdlp,
                                     const std::string& ffmpeg, const CommonArguments& head,
                                     const Message& request, const std::string& folder) {
  ProcessOptions options;
  options.program = ytdlp;
  options.args =
      downloadCommandLine(head, ffmpeg, request, pictureQuality(stateDir), buildVersion(ytdlp));
  options.environment = ytdlpEnvironment(stateDir);
  options.workingDirectory = folder;
  options.pipeStdout = true;
  options.pipeStderr = true;
  options.newProcessGroup = true;
  return startProcess(options);
}

}  // namespace vornelle
