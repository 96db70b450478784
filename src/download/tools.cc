#include "download/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "download/cookies.h"
#include "policy/names.h"
#include "policy/url_policy.h"

extern char** environ;

namespace vornelle {
namespace {

constexpr size_t kUserAgentLimit = 512;

Error toolMissing(const std::string& name) {
  return Error("Vornelle could not find " + name +
               ". Run install.command from the complete Mac package.");
}

// Only the mode bits count here: the installer's copies are ours to run.
bool hasExecutableBits(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool userMayExecute(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Some systems lack the effective-ID form; the real IDs are the same for us.
  if (errno == EINVAL || errno == ENOSYS) return ::access(path.c_str(), X_OK) == 0;
  return false;
}

// The shell's search along PATH, where an empty entry means the current
// folder. A hit in a relative entry depends on where we were started from,
// so it ends the search as a failure instead of being run.
Result<std::string> searchPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view list = env == nullptr ? "" : env;
  if (list.empty()) return toolMissing(name);
  for (;;) {
    size_t colon = list.find(':');
    std::string_view entry = list.substr(0, colon);
    std::string candidate = joinPath(entry.empty() ? "." : entry, name);
    if (userMayExecute(candidate)) {
      if (candidate.front() != '/') return toolMissing(name);
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return toolMissing(name);
}

// ffmpeg's demuxer names (ffmpeg -demuxers) of the containers yt-dlp saves
// and the videos we keep: MP4/M4A/MOV/3GP, Matroska/WebM, MPEG-TS (HLS),
// MPEG-PS, AVI, FLV, ASF/WMV, Ogg, and MP3 and AAC audio. None of them opens
// another file (MOV's external references are off unless asked for).
constexpr std::string_view kMediaDemuxers = "mov,matroska,mpegts,mpeg,avi,flv,asf,ogg,mp3,aac";

// The post-processors that run ffmpeg. yt-dlp passes "NAME+ffmpeg_i" options
// to each input of that post-processor only; a bare "ffmpeg_i" reaches none.
constexpr std::array<std::string_view, 9> kFfmpegPostProcessors = {
    "Merger",         "VideoConvertor", "FixupStretched",     "FixupM4a", "FixupM3u8",
    "FixupTimestamp", "FixupDuration",  "FixupDuplicateMoov", "Concat"};

// What the system's programs search when PATH is not set at all.
std::string defaultSearchPath() {
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/usr/bin:/bin";
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

}  // namespace

std::vector<std::string> ytdlpEnvironment(const std::string& stateDir) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  const std::string bin = joinPath(stateDir, "bin");
  if (bin.find(':') != std::string::npos) return env;
  std::string inherited;
  bool found = false;
  for (auto it = env.begin(); it != env.end();) {
    if (it->rfind("PATH=", 0) != 0) {
      ++it;
      continue;
    }
    // The first one is the one programs see; a second would only confuse.
    if (!found) inherited = it->substr(5);
    found = true;
    it = env.erase(it);
  }
  if (!found) inherited = defaultSearchPath();
  env.push_back("PATH=" + (inherited.empty() ? bin : bin + ":" + inherited));
  return env;
}

std::vector<std::string> mediaInputOptions() {
  return {"-protocol_whitelist", "file", "-format_whitelist", std::string(kMediaDemuxers)};
}

std::vector<std::string> mediaInputArguments() {
  std::string options;
  for (const auto& option : mediaInputOptions()) options += (options.empty() ? "" : " ") + option;
  std::vector<std::string> args;
  for (std::string_view processor : kFfmpegPostProcessors) {
    args.insert(args.end(),
                {"--postprocessor-args", std::string(processor) + "+ffmpeg_i:" + options});
  }
  return args;
}

Result<std::string> findTool(const std::string& stateDir, const std::string& name) {
  // A name with a path in it would leave the folders searched.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return toolMissing(name);
  }
  const std::string own = joinPath(joinPath(stateDir, "bin"), name);
  if (hasExecutableBits(own)) return own;
  for (std::string_view folder : kSystemToolFolders) {
    std::string candidate = joinPath(folder, name);
    if (hasExecutableBits(candidate)) return candidate;
  }
  return searchPath(name);
}

Result<CommonArguments> prepareDownload(const std::string& stateDir, const Message& request) {
  auto page = videoURL(request.URL);
  if (!page) return page.error();
  const std::string& referrer = request.Referer.empty() ? request.URL : request.Referer;
  auto checkedReferrer = videoURL(referrer);
  if (!checkedReferrer) return checkedReferrer.error();

  CommonArguments out;
  out.args = {"--ignore-config", "--no-playlist", "--socket-timeout", "20", "--referer", referrer};
  const std::string& agent = request.UserAgent;
  // A doubtful agent is dropped rather than refused: yt-dlp has its own.
  if (!agent.empty() && agent.size() < kUserAgentLimit && !containsControlCharacter(agent)) {
    out.args.insert(out.args.end(), {"--user-agent", agent});
  }

  auto cookies = cookieFile(stateDir, lowerASCII(page->host), request.EdgeSiteCookies);
  if (!cookies) return cookies.error();
  if (!cookies->path.empty()) {
    out.args.insert(out.args.end(), {"--cookies", cookies->path});
    out.cookiePath = std::move(cookies->path);
    out.cookieLock = std::move(cookies->fd);
  }
  return out;
}

}  // namespace vornelle
