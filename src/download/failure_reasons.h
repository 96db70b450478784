// Why yt-dlp failed, in words a user can act on. yt-dlp ends a failure with
// an "ERROR: " line on its standard error; a table of patterns, taken from
// the messages of both the releases we test with (Debian's 2023.03.04 and
// the newest), maps that line to a cause, and each cause has one sentence
// that says what happened and what to do. A line the table does not know is
// shown as yt-dlp wrote it, cleaned; without any ERROR line there is no
// reason and the caller keeps its own text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelle {

enum class FailureCause {
  unknown,  // an ERROR line the table does not know
  mediaForbidden,
  pageForbidden,
  botCheck,
  jsRuntimeMissing,
  jsChallengeFailed,
  reloadPage,
  extractorFailed,
  privateVideo,
  membersOnly,
  ageRestricted,
  loginRequired,
  geoBlocked,
  removed,
  notFound,
  gone,
  liveNotStarted,
  drm,
  unsupported,
  noFormats,
  tooManyRequests,
  serverError,
  connectionRefused,
  noNetwork,
  siteStoppedSending,  // a time-out after the video's bytes began to arrive
  folderNotWritable,
  diskFull,
  cookiesUnreadable,
  converterFailed,
  notAVideo,  // found by ffprobe, not by yt-dlp
};

// What is known about the machine beside yt-dlp's words.
struct FailureContext {
  // A JavaScript runtime (Deno) is where yt-dlp finds it: a challenge that
  // failed with one present is yt-dlp's to fix, without one it is ours.
  bool jsRuntimePresent = true;
  // The request's cookie values: taken out of every text before it is cut.
  std::vector<std::string> secrets;
  // Some of the video's bytes had arrived: a time-out then means the site
  // went silent, not that it could not be reached.
  bool bytesArrived = false;
};

struct FailureReason {
  FailureCause cause = FailureCause::unknown;
  // The cause's sentence, or for an unknown one "<prefix>: " and yt-dlp's
  // own text (cleanErrorText).
  std::string message;
};

// The reason in yt-dlp's standard error: the first ERROR line whose cause the
// table knows, else the first ERROR line as text after `unknownPrefix`
// ("Download failed"). A format that could not be had, a 403 on the media or
// an unknown line are read together with the warnings before them: a
// JavaScript challenge that failed is their cause. Nothing without an ERROR line.
std::optional<FailureReason> explainFailure(std::string_view stderrText,
                                            const FailureContext& context,
                                            std::string_view unknownPrefix = "Download failed");

std::string_view causeSentence(FailureCause cause);
// Causes that a newer yt-dlp release is what fixes: the site changed.
bool fixedByNewerYtdlp(FailureCause cause);

// yt-dlp's ERROR text made fit to show: the "ERROR:" tag, the extractor and
// video ID before the message, its advice for command-line users and its
// "caused by" chain dropped, the query and fragment of every URL removed,
// control characters and terminal colours taken out, white space trimmed,
// and cut to at most 200 characters (code points), ending in a full stop;
// each of `secrets` (cookie values) is redacted before anything is cut.
std::string cleanErrorText(std::string_view line, const std::vector<std::string>& secrets = {});

}  // namespace vornelle
