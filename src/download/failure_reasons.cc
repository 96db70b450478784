#include "download/failure_reasons.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <vector>

#include "base/text.h"
#include "download/download_progress.h"
#include "download/free_space.h"
#include "download/secrets.h"
#include "download/stall_watch.h"

namespace vornelle {
namespace {

constexpr size_t kShownLimit = 200;

struct CauseText {
  FailureCause cause;
  bool newerYtdlpFixes;
  const char* sentence;
};

// Where a newer yt-dlp is the fix, the worker asks for one at once; the
// sentence is what remains when none was to be had yet.
constexpr CauseText kSentences[] = {
    {FailureCause::unknown, false, "Download failed."},
    {FailureCause::mediaForbidden, true,
     "The site refused to send the video (HTTP 403), which a newer yt-dlp usually fixes: "
     "Vornelle installs it as soon as it is out, so try again later."},
    {FailureCause::pageForbidden, false,
     "The site refused access to this page (HTTP 403): check that the video plays in your "
     "browser, then try again."},
    {FailureCause::botCheck, false,
     "The site wants to confirm that you are not a bot: sign in to it in your browser, then try "
     "again."},
    {FailureCause::jsRuntimeMissing, false,
     "The site's player needs the JavaScript runtime Deno, which is missing: run install.command "
     "from the Vornelle package again."},
    {FailureCause::jsChallengeFailed, true,
     "yt-dlp could not solve the site's player challenge, which a newer yt-dlp usually fixes: "
     "Vornelle installs it as soon as it is out, so try again later."},
    {FailureCause::reloadPage, true,
     "The site answered that the page needs to be reloaded, which only a newer yt-dlp fixes: "
     "Vornelle installs it as soon as it is out, so try again later."},
    {FailureCause::extractorFailed, true,
     "yt-dlp could not read this page, most likely because the site changed: Vornelle installs "
     "a fixed yt-dlp as soon as it is out, so try again later."},
    {FailureCause::privateVideo, false,
     "This video is private: sign in in your browser with an account that may watch it, then "
     "try again."},
    {FailureCause::membersOnly, false,
     "This video is for the channel's members only: sign in in your browser with a member's "
     "account, then try again."},
    {FailureCause::ageRestricted, false,
     "This video is age-restricted: sign in to the site in your browser with an adult's account, "
     "then try again."},
    {FailureCause::loginRequired, false,
     "This video is only for signed-in users: sign in to the site in your browser, then try "
     "again."},
    {FailureCause::geoBlocked, false,
     "This video is not available in your country, so it cannot be saved from here."},
    {FailureCause::removed, false,
     "This video is no longer available: it was removed or made unavailable, so it cannot be "
     "saved."},
    {FailureCause::notFound, false,
     "The site has nothing at this address (HTTP 404 Not Found): open the video's page again "
     "and save it from there."},
    {FailureCause::gone, false,
     "The site says this video is gone for good (HTTP 410 Gone), so it cannot be saved any more."},
    {FailureCause::liveNotStarted, false,
     "This live event has not started yet: try again once it is live."},
    {FailureCause::drm, false,
     "This video is protected by DRM (copy protection), which Vornelle cannot save."},
    {FailureCause::unsupported, false,
     "No video was found on this page: open the video itself, then try again."},
    {FailureCause::noFormats, false,
     "yt-dlp found no format of this video that it can download: check that it plays in your "
     "browser, then try again later."},
    {FailureCause::tooManyRequests, false,
     "The site is limiting requests from this computer (HTTP 429 Too Many Requests): wait a "
     "while, then try again."},
    {FailureCause::serverError, false,
     "The site's server had a problem of its own (HTTP 5xx): try again later."},
    {FailureCause::connectionRefused, false,
     "The site's server refused the connection and may be down: try again later."},
    {FailureCause::noNetwork, false,
     "The site could not be reached: check the internet connection, then try again."},
    {FailureCause::siteStoppedSending, false, kStalledMessage},
    {FailureCause::folderNotWritable, false,
     "Vornelle cannot write to the selected folder: choose another folder, or allow access to it "
     "in System Settings > Privacy & Security."},
    {FailureCause::diskFull, false, kLowSpaceMessage},
    {FailureCause::cookiesUnreadable, false,
     "yt-dlp could not read the browser's cookies for this site: reload the page in your "
     "browser, then try again."},
    {FailureCause::converterFailed, false,
     "The converter ffmpeg failed on this video: try again, and if it fails again, run "
     "install.command from the Vornelle package again."},
    {FailureCause::notAVideo, false, "The site sent a file that is not a video."},
};

struct CausePattern {
  FailureCause cause;
  const char* pattern;  // RE2, case-insensitive, searched in the ERROR text
};

// In order: the first match decides. The forms are yt-dlp's own
// (extractor/common.py, YoutubeDL.py, downloader/, postprocessor/ffmpeg.py,
// networking/) or the site's reason that an extractor passes on, as
// 2023.03.04 and the newest release print them.
constexpr CausePattern kPatterns[] = {
    {FailureCause::drm, R"(DRM protected|known to use DRM)"},
    {FailureCause::botCheck, R"(not a bot)"},
    {FailureCause::reloadPage, R"(page needs to be reloaded)"},
    {FailureCause::ageRestricted,
     R"(confirm your age|age[- ]restricted|inappropriate for some users|age verification)"},
    {FailureCause::privateVideo, R"(private video|video is private)"},
    {FailureCause::membersOnly, R"(members[- ]only|channel's members|join this channel)"},
    {FailureCause::liveNotStarted,
     R"(live event will begin|premieres in|live event has not started|stream has not started)"},
    {FailureCause::geoBlocked,
     R"(geo[- ]?restrict|not available (in|from) your (country|location)|)"
     R"(not made this video available in your country)"},
    {FailureCause::removed,
     R"(video unavailable|no longer available|has been removed|has been terminated|)"
     R"(video has been deleted|video does not exist)"},
    {FailureCause::jsRuntimeMissing, R"(no supported JavaScript runtime)"},
    {FailureCause::jsChallengeFailed,
     R"((n challenge|signature|nsig) (solving|extraction) failed)"},
    {FailureCause::loginRequired,
     R"(only available for registered users|need to log ?in|log ?in required|)"
     R"(login details are needed|requires? (login|authentication|an account)|HTTP Error 401)"},
    {FailureCause::cookiesUnreadable, R"(cookies? file|Netscape format)"},
    {FailureCause::diskFull, R"(No space left on device|Disk quota exceeded|Errno 28\b)"},
    {FailureCause::folderNotWritable,
     R"(Operation not permitted|Permission denied|Read-only file system|)"
     R"(unable to open for writing)"},
    {FailureCause::converterFailed,
     R"(^Postprocessing:|ffmpeg (not found|exited)|ffprobe and ffmpeg not found|)"
     R"(Conversion failed|unable to merge|Error opening (input|output) files?)"},
    {FailureCause::tooManyRequests, R"(HTTP Error 429|Too Many Requests)"},
    {FailureCause::mediaForbidden, R"((unable to download video data|Got error): HTTP Error 403)"},
    {FailureCause::pageForbidden, R"(HTTP Error 403)"},
    {FailureCause::gone, R"(HTTP Error 410)"},
    {FailureCause::notFound, R"(HTTP Error 404)"},
    {FailureCause::serverError, R"(HTTP Error 5[0-9][0-9])"},
    {FailureCause::connectionRefused, R"(Connection refused|Errno (111|61)\b)"},
    {FailureCause::noNetwork,
     R"(Failed to resolve|Name or service not known|nodename nor servname|)"
     R"(Temporary failure in name resolution|getaddrinfo failed|Network is unreachable|)"
     R"(No route to host|timed out|Errno (-2|-3|8|50|51|65|101|113)\b)"},
    {FailureCause::extractorFailed, R"(Unable to extract|Failed to parse JSON)"},
    {FailureCause::unsupported, R"(Unsupported URL|No media found|no video could be found)"},
    {FailureCause::noFormats,
     R"(No video formats found|Requested format is not available|Only images are available)"},
};

// What the warnings before the ERROR line say about a JavaScript challenge.
constexpr CausePattern kWarningPatterns[] = {
    {FailureCause::jsRuntimeMissing, R"(No supported JavaScript runtime)"},
    {FailureCause::jsChallengeFailed,
     R"((n challenge|signature|nsig) (solving|extraction) failed)"},
};

struct CompiledPattern {
  FailureCause cause;
  std::unique_ptr<RE2> re;
};

template <size_t N>
std::vector<CompiledPattern> compile(const CausePattern (&table)[N]) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  std::vector<CompiledPattern> out;
  for (const auto& entry : table) {
    out.push_back({entry.cause, std::make_unique<RE2>(entry.pattern, options)});
  }
  return out;
}

// Compiled on first use, then only read: threads may share them.
const std::vector<CompiledPattern>& errorPatterns() {
  static const auto patterns = compile(kPatterns);
  return patterns;
}
const std::vector<CompiledPattern>& warningPatterns() {
  static const auto patterns = compile(kWarningPatterns);
  return patterns;
}

std::optional<FailureCause> match(const std::vector<CompiledPattern>& patterns,
                                  std::string_view text) {
  for (const auto& p : patterns) {
    if (RE2::PartialMatch(text, *p.re)) return p.cause;
  }
  return std::nullopt;
}

void trim(std::string* text) {
  const size_t first = text->find_first_not_of(" \t");
  if (first == std::string::npos) {
    text->clear();
    return;
  }
  text->erase(0, first);
  text->erase(text->find_last_not_of(" \t") + 1);
}

std::string trimmed(std::string text) {
  trim(&text);
  return text;
}

struct TaggedLines {
  std::vector<std::string> errors;    // the text after "ERROR: "
  std::vector<std::string> warnings;  // before the first ERROR line
};

TaggedLines splitTagged(std::string_view text) {
  TaggedLines out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Terminal codes and carriage returns (yt-dlp starts some of its ERROR
    // lines with "\r") out: what remains is one visible line.
    const std::string line = withoutControls(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("WARNING:")) {
      if (out.errors.empty()) out.warnings.push_back(trimmed(line.substr(8)));
      continue;
    }
    // 2023.03.04 glues its post-processing progress records, without a line
    // end, in front of what it says next: an ERROR may follow one.
    const size_t tag = line.find("ERROR:");
    const bool glued = tag != std::string::npos && line.starts_with(kProgressMarker);
    if (tag == 0 || glued) out.errors.push_back(trimmed(line.substr(tag + 6)));
  }
  return out;
}

// Whether the first ERROR line that names a network cause is a time-out.
bool timedOut(const std::vector<std::string>& errors) {
  static const RE2 timeout(R"((?i)timed out|time-?out)");
  for (const auto& line : errors) {
    if (match(errorPatterns(), line) == FailureCause::noNetwork) {
      return RE2::PartialMatch(line, timeout);
    }
  }
  return false;
}

bool refinedByWarnings(FailureCause cause) {
  return cause == FailureCause::unknown || cause == FailureCause::noFormats ||
         cause == FailureCause::mediaForbidden;
}

// Drops every match of `pattern` from `text`.
void drop(std::string* text, const char* pattern) {
  const RE2 re(pattern);
  RE2::GlobalReplace(text, re, "");
}

// At most `limit` code points; a cut text ends in "…" within them.
std::string cutToCodePoints(const std::string& text, size_t limit) {
  size_t points = 0;
  size_t cutAt = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;  // a continuation byte
    if (points == limit - 1) cutAt = i;
    if (++points > limit) return text.substr(0, cutAt) + "\xe2\x80\xa6";
  }
  return text;
}

}  // namespace

std::string_view causeSentence(FailureCause cause) {
  for (const auto& entry : kSentences) {
    if (entry.cause == cause) return entry.sentence;
  }
  return kSentences[0].sentence;
}

bool fixedByNewerYtdlp(FailureCause cause) {
  for (const auto& entry : kSentences) {
    if (entry.cause == cause) return entry.newerYtdlpFixes;
  }
  return false;
}

std::string cleanErrorText(std::string_view line, const std::vector<std::string>& secrets) {
  // Secrets out first, in the raw line and once more without its escapes
  // (which could split one), and before anything is cut: a cut never leaves
  // part of one behind.
  std::string text =
      redactSecrets(withoutControls(redactSecrets(std::string(line), secrets)), secrets);
  if (text.starts_with("ERROR:")) text.erase(0, 6);
  trim(&text);
  // "[generic] None: ", "[youtube] dQw4w9WgXcQ: ": whose message it is.
  drop(&text, R"(^\[[^\]\s]+\] (?:[^\s:]+: )?)");
  // Advice for command-line users, and yt-dlp's own bug-report request.
  drop(&text, R"(;? *please report this issue on .*$)");
  drop(&text, R"(\.? *(?:Use|Confirm you are on the latest version using) +(?:--|yt-dlp ).*$)");
  drop(&text, R"( *\(caused by .*\)$)");
  // Query strings and fragments carry tokens and session IDs.
  text = withoutUrlSecrets(std::move(text));
  trim(&text);
  if (text.empty()) return text;
  text = cutToCodePoints(text, kShownLimit);
  const char last = text.back();
  if (last != '.' && last != '!' && last != '?' && !text.ends_with("\xe2\x80\xa6")) {
    text = cutToCodePoints(text, kShownLimit - 1);
    if (!text.ends_with("\xe2\x80\xa6")) text += '.';
  }
  return text;
}

std::optional<FailureReason> explainFailure(std::string_view stderrText,
                                            const FailureContext& context,
                                            std::string_view unknownPrefix) {
  const TaggedLines lines = splitTagged(stderrText);
  if (lines.errors.empty()) return std::nullopt;
  FailureCause cause = FailureCause::unknown;
  for (const auto& line : lines.errors) {
    if (auto known = match(errorPatterns(), line)) {
      cause = *known;
      break;
    }
  }
  if (refinedByWarnings(cause)) {
    for (const auto& line : lines.warnings) {
      if (auto js = match(warningPatterns(), line)) {
        cause = *js;
        break;
      }
    }
  }
  // A challenge fails for want of a runtime as well as for an outdated yt-dlp.
  if (cause == FailureCause::jsChallengeFailed && !context.jsRuntimePresent) {
    cause = FailureCause::jsRuntimeMissing;
  }
  // yt-dlp tells a read time-out from a connect time-out by neither its
  // words nor its errno ("timed out" both): the bytes that came first do.
  if (cause == FailureCause::noNetwork && context.bytesArrived && timedOut(lines.errors)) {
    cause = FailureCause::siteStoppedSending;
  }
  FailureReason reason;
  reason.cause = cause;
  if (cause != FailureCause::unknown) {
    reason.message = causeSentence(cause);
    return reason;
  }
  const std::string text = cleanErrorText(lines.errors.front(), context.secrets);
  reason.message =
      text.empty() ? std::string(unknownPrefix) + "." : std::string(unknownPrefix) + ": " + text;
  return reason;
}

}  // namespace vornelle
