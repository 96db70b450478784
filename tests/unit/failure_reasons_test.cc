// yt-dlp's ERROR lines, as 2023.03.04 and the newest release print them (or
// as their extractors pass on a site's reason), and the cause each one means.
#include "download/failure_reasons.h"

#include <gtest/gtest.h>

#include <string>

namespace vornelle {
namespace {

// Begins with a semicolon because it is glued straight onto the end of an error text, as old403
// does. The rows that carry it expect the same causes as rows without it, and the "2023 form with
// the report request" row expects it to be gone from the message shown.
constexpr const char* kReport =
    "; please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the "
    "appropriate issue template. Confirm you are on the latest version using  yt-dlp -U";
// Several rows with different causes end in this same hint: bot check, private, age and registered
// users. Its words about cookies and authentication therefore must not decide the cause, and must
// not be taken for the unreadable cookie file in the OnThisMachine table.
constexpr const char* kCookieHint =
    ". Use --cookies-from-browser or --cookies for the authentication. See  "
    "https://github.com/yt-dlp/yt-dlp/wiki/FAQ#how-do-i-pass-cookies-to-yt-dlp  for how to "
    "manually pass cookies";

// One row of the tables below. stderrText may hold several lines, warnings included, since some
// causes depend on what was printed before the ERROR line.
struct ErrorLineCase {
  std::string name;
  std::string stderrText;
  FailureCause cause;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ErrorLineCase. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const ErrorLineCase& c, std::ostream* os) { *os << c.name; }

// Empty, as it only fixes the parameter type. The plain TEST(ErrorLines, ...) cases further down
// form a separate suite, because the parameterised ones are registered with their table's prefix,
// such as Http/ErrorLines. A filter of ErrorLines.* therefore runs just the plain ones.
class ErrorLines : public ::testing::TestWithParam<ErrorLineCase> {};

// Runs once per row of the five tables that name this fixture, with a default context, so the
// cause has to come from the text alone.
TEST_P(ErrorLines, MapToTheirCause) {
  const ErrorLineCase& c = GetParam();
  auto reason = explainFailure(c.stderrText, {});
  // An ASSERT, since the lines below dereference the optional. On failure it prints the stderr
  // text that was not recognised.
  ASSERT_TRUE(reason.has_value()) << c.stderrText;
  // Cast to int so that a mismatch prints as two plain numbers; the message streamed after it
  // shows which sentence was chosen instead.
  EXPECT_EQ(static_cast<int>(reason->cause), static_cast<int>(c.cause)) << reason->message;
  // For a known cause the message is exactly the fixed sentence, with nothing of yt-dlp's own
  // wording mixed in.
  EXPECT_EQ(reason->message, causeSentence(c.cause));
}

// Takes any status code, not just 403. The code and reason both appear twice, the second time with
// the reason in quotes: old403(404, "Not Found") gives "HTTP Error 404: Not Found (caused by
// <HTTPError 404: 'Not Found'>)" and then the report request.
std::string old403(int code, const char* reason) {
  return "ERROR: [generic] None: Unable to download webpage: HTTP Error " + std::to_string(code) +
         ": " + reason + " (caused by <HTTPError " + std::to_string(code) + ": '" + reason + "'>)" +
         kReport + "\n";
}
// Differs from old403 in three ways that the mapping must not depend on: the id is "v" instead of
// "None", the repeated reason has no quotes, and no report request follows.
std::string new403(int code, const char* reason) {
  return "ERROR: [generic] v: Unable to download webpage: HTTP Error " + std::to_string(code) +
         ": " + reason + " (caused by <HTTPError " + std::to_string(code) + ": " + reason + ">)\n";
}

// A 403 has two causes, told apart by the words around it: on a web page it is pageForbidden, on
// the video data or during [download] it is mediaForbidden. The difference matters because
// fixedByNewerYtdlp says yes to the second and no to the first. The retries row also puts a
// carriage return and a [download] tag between "ERROR: " and the text.
INSTANTIATE_TEST_SUITE_P(
    Http, ErrorLines,
    ::testing::Values(
        ErrorLineCase{"403 page 2023", old403(403, "Forbidden"), FailureCause::pageForbidden},
        ErrorLineCase{"403 page newest", new403(403, "Forbidden"), FailureCause::pageForbidden},
        ErrorLineCase{"404 2023", old403(404, "Not Found"), FailureCause::notFound},
        ErrorLineCase{"404 newest", new403(404, "Not Found"), FailureCause::notFound},
        ErrorLineCase{"410 2023", old403(410, "Gone"), FailureCause::gone},
        ErrorLineCase{"410 newest", new403(410, "Gone"), FailureCause::gone},
        ErrorLineCase{"429 2023", old403(429, "Too Many Requests"), FailureCause::tooManyRequests},
        ErrorLineCase{"429 newest", new403(429, "Too Many Requests"),
                      FailureCause::tooManyRequests},
        ErrorLineCase{"502", new403(502, "Bad Gateway"), FailureCause::serverError},
        ErrorLineCase{"401", new403(401, "Unauthorized"), FailureCause::loginRequired},
        ErrorLineCase{"403 on the media",
                      "ERROR: unable to download video data: HTTP Error 403: Forbidden\n",
                      FailureCause::mediaForbidden},
        ErrorLineCase{"403 on the media after retries",
                      "ERROR: \r[download] Got error: HTTP Error 403: Forbidden. Giving up after "
                      "10 retries\n",
                      FailureCause::mediaForbidden},
        ErrorLineCase{"429 on an API page",
                      "ERROR: [youtube] abc: Unable to download API page: HTTP Error 429: Too Many "
                      "Requests (caused by <HTTPError 429: Too Many Requests>)\n",
                      FailureCause::tooManyRequests}));

// Refused connections carry errno 111 on Linux and 61 on a Mac, and failed name look-ups are -2 or
// 8, so one system's number is not enough to recognise them. A refusal is kept apart from
// noNetwork because some machine did answer.
INSTANTIATE_TEST_SUITE_P(
    Network, ErrorLines,
    ::testing::Values(
        ErrorLineCase{
            "closed port 2023",
            "ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno 111] "
            "Connection refused> (caused by URLError(ConnectionRefusedError(111, 'Connection "
            "refused')))\n",
            FailureCause::connectionRefused},
        ErrorLineCase{
            "closed port newest",
            "ERROR: [generic] v: Unable to download webpage: [Errno 111] Connection refused "
            "(caused by TransportError('[Errno 111] Connection refused'))\n",
            FailureCause::connectionRefused},
        ErrorLineCase{
            "closed port on a Mac",
            "ERROR: [generic] v: Unable to download webpage: [Errno 61] Connection refused\n",
            FailureCause::connectionRefused},
        ErrorLineCase{
            "no name 2023",
            "ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno -2] Name "
            "or service not known> (caused by URLError(gaierror(-2, 'Name or service not "
            "known')))\n",
            FailureCause::noNetwork},
        ErrorLineCase{
            "no name newest",
            "ERROR: [generic] v: Unable to download webpage: [Errno -2] Name or service not "
            "known (caused by TransportError('[Errno -2] Name or service not known'))\n",
            FailureCause::noNetwork},
        ErrorLineCase{
            "no name on a Mac",
            "ERROR: [youtube] abc: Unable to download webpage: Failed to resolve "
            "'www.youtube.com' ([Errno 8] nodename nor servname provided, or not known)\n",
            FailureCause::noNetwork},
        ErrorLineCase{
            "offline Mac",
            "ERROR: [generic] v: Unable to download webpage: [Errno 51] Network is unreachable\n",
            FailureCause::noNetwork}));

// Many of these lines share their opening words, so the later words must decide. "Video
// unavailable." leads to geoBlocked or removed, "Sign in to confirm" leads to botCheck or
// ageRestricted, and "not available" appears for both a blocked country and a missing format. The
// bot check row spells its apostrophe as the three UTF-8 bytes of a curly quote, so a pattern with
// a plain one would not match it. The first row has a warning in front that must not hide the
// error.
INSTANTIATE_TEST_SUITE_P(
    Sites, ErrorLines,
    ::testing::Values(
        ErrorLineCase{"no video on the page",
                      "WARNING: [generic] Falling back on generic information extractor\n"
                      "ERROR: Unsupported URL: http://127.0.0.1:8000/page.html\n",
                      FailureCause::unsupported},
        ErrorLineCase{
            "bot check",
            std::string(
                "ERROR: [youtube] dQw4w9WgXcQ: Sign in to confirm you\xe2\x80\x99re not a bot") +
                kCookieHint + "\n",
            FailureCause::botCheck},
        ErrorLineCase{"reload page", "ERROR: [youtube] abc: The page needs to be reloaded.\n",
                      FailureCause::reloadPage},
        ErrorLineCase{"private",
                      std::string("ERROR: [youtube] abc: Private video. Sign in if you've been "
                                  "granted access to this video") +
                          kCookieHint + "\n",
                      FailureCause::privateVideo},
        ErrorLineCase{
            "members only",
            "ERROR: [youtube] abc: Join this channel to get access to members-only content like "
            "this video, and other exclusive perks.\n",
            FailureCause::membersOnly},
        ErrorLineCase{
            "age",
            std::string("ERROR: [youtube] abc: Sign in to confirm your age. This video may be "
                        "inappropriate for some users.") +
                kCookieHint + "\n",
            FailureCause::ageRestricted},
        ErrorLineCase{
            "registered users",
            std::string("ERROR: [vimeo] 1: This video is only available for registered users") +
                kCookieHint + "\n",
            FailureCause::loginRequired},
        ErrorLineCase{
            "geo default",
            "ERROR: [generic] abc: This video is not available from your location due to geo "
            "restriction. You might want to use a VPN or a proxy server (with --proxy) to "
            "workaround.\n",
            FailureCause::geoBlocked},
        ErrorLineCase{
            "geo by the uploader",
            "ERROR: [youtube] abc: Video unavailable. The uploader has not made this video "
            "available in your country\n",
            FailureCause::geoBlocked},
        ErrorLineCase{"removed",
                      "ERROR: [youtube] abc: Video unavailable. This video has been removed by the "
                      "uploader\n",
                      FailureCause::removed},
        ErrorLineCase{"live later",
                      "ERROR: [youtube] abc: This live event will begin in 3 hours.\n",
                      FailureCause::liveNotStarted},
        ErrorLineCase{"premiere", "ERROR: [youtube] abc: Premieres in 2 hours\n",
                      FailureCause::liveNotStarted},
        ErrorLineCase{"drm", "ERROR: [youtube] abc: This video is DRM protected\n",
                      FailureCause::drm},
        ErrorLineCase{
            "drm site",
            "ERROR: [generic] abc: The requested site is known to use DRM protection. It will "
            "NOT be supported.\n",
            FailureCause::drm},
        ErrorLineCase{
            "extractor broke",
            std::string("ERROR: [youtube] abc: Unable to extract initial player response") +
                kReport + "\n",
            FailureCause::extractorFailed},
        ErrorLineCase{"no formats",
                      "ERROR: [vimeo] 1: No video formats found!" + std::string(kReport) + "\n",
                      FailureCause::noFormats},
        ErrorLineCase{
            "format not available",
            "ERROR: [youtube] abc: Requested format is not available. Use --list-formats for a "
            "list of available formats\n",
            FailureCause::noFormats}));

// Here an earlier warning outranks the ERROR line. "Requested format is not available" alone is
// noFormats in the Sites table, and a 403 on the video data alone is mediaForbidden, but after a
// failed challenge or signature both become jsChallengeFailed. The first row's warning also
// mentions a "supported JavaScript runtime" and is still a failed challenge, so that phrase by
// itself must not select jsRuntimeMissing.
INSTANTIATE_TEST_SUITE_P(
    JavaScript, ErrorLines,
    ::testing::Values(
        ErrorLineCase{
            "challenge failed, then no format",
            "WARNING: [youtube] abc: n challenge solving failed: Some formats may be missing. "
            "Ensure you have a supported JavaScript runtime and challenge solver script "
            "distribution installed.\n"
            "ERROR: [youtube] abc: Requested format is not available. Use --list-formats for a "
            "list of available formats\n",
            FailureCause::jsChallengeFailed},
        ErrorLineCase{
            "signature failed, then 403",
            "WARNING: [youtube] abc: Signature solving failed: Some formats may be missing.\n"
            "ERROR: unable to download video data: HTTP Error 403: Forbidden\n",
            FailureCause::jsChallengeFailed},
        ErrorLineCase{
            "2023's nsig warning",
            "WARNING: [youtube] abc: nsig extraction failed: You may experience throttling for "
            "some formats\nERROR: [youtube] abc: Requested format is not available\n",
            FailureCause::jsChallengeFailed},
        ErrorLineCase{
            "no runtime",
            "WARNING: [youtube] No supported JavaScript runtime could be found. Only deno is "
            "enabled by default\nERROR: [youtube] abc: Requested format is not available\n",
            FailureCause::jsRuntimeMissing}));

// The last rows are about finding the marker. Colour codes may surround "ERROR:", and a progress
// record without a line break may stand directly before it, so requiring the marker at the start
// of a line would miss both. A missing converter and a failed conversion share one cause.
INSTANTIATE_TEST_SUITE_P(
    OnThisMachine, ErrorLines,
    ::testing::Values(
        ErrorLineCase{"folder refused",
                      "ERROR: unable to open for writing: [Errno 1] Operation not permitted: "
                      "'video.mp4.part'\n",
                      FailureCause::folderNotWritable},
        ErrorLineCase{"disk full",
                      "ERROR: unable to write data: [Errno 28] No space left on device\n",
                      FailureCause::diskFull},
        ErrorLineCase{"cookie file",
                      "ERROR: '/tmp/cookies-1' does not look like a Netscape format cookies file\n",
                      FailureCause::cookiesUnreadable},
        ErrorLineCase{"conversion", "ERROR: Postprocessing: Conversion failed!\n",
                      FailureCause::converterFailed},
        ErrorLineCase{
            "converter missing",
            "ERROR: Postprocessing: ffprobe and ffmpeg not found. Please install or provide "
            "the path using --ffmpeg-location\n",
            FailureCause::converterFailed},
        ErrorLineCase{"coloured", "\x1b[0;31mERROR:\x1b[0m Postprocessing: Conversion failed!\n",
                      FailureCause::converterFailed},
        ErrorLineCase{
            "2023's progress record glued in front",
            "VN_PROGRESS post started VideoConvertor .ERROR: Postprocessing: file:video.webm: "
            "Invalid data found when processing input\n",
            FailureCause::converterFailed},
        ErrorLineCase{"the newest's, its progress record on a line of its own",
                      "VN_PROGRESS post started VideoConvertor .\nERROR: Postprocessing: "
                      "file:video.webm: Invalid data found when processing input\n",
                      FailureCause::converterFailed}));

// The text holds an unknown error, a 404 and a failed conversion, in that order. The unknown one
// is passed over and the 404 wins. Taking the first line regardless would give unknown, and taking
// the last would give converterFailed.
TEST(ErrorLines, TheFirstKnownErrorDecides) {
  auto reason = explainFailure(
      "ERROR: something odd\nERROR: [generic] v: HTTP Error 404: Not Found\n"
      "ERROR: Postprocessing: Conversion failed!\n",
      {});
  // Guards the dereference on the next line.
  ASSERT_TRUE(reason);
  EXPECT_EQ(static_cast<int>(reason->cause), static_cast<int>(FailureCause::notFound));
}

// The same text is explained twice and only the context changes, which shows that what is known
// about the machine can override what the line says.
TEST(ErrorLines, AChallengeWithoutARuntimeAsksForTheRuntime) {
  const std::string text = "ERROR: [youtube] abc: n challenge solving failed\n";
  // Only jsRuntimePresent is changed; the other fields keep their defaults.
  FailureContext noRuntime;
  noRuntime.jsRuntimePresent = false;
  // With a default context the failure is put down to the challenge, so the default must not claim
  // that the runtime is missing.
  EXPECT_EQ(static_cast<int>(explainFailure(text, {})->cause),
            static_cast<int>(FailureCause::jsChallengeFailed));
  EXPECT_EQ(static_cast<int>(explainFailure(text, noRuntime)->cause),
            static_cast<int>(FailureCause::jsRuntimeMissing));
  // This is why the two causes are kept apart: a failed challenge counts as fixable by a newer
  // yt-dlp, a missing runtime does not.
  EXPECT_FALSE(fixedByNewerYtdlp(FailureCause::jsRuntimeMissing));
}

// A time-out once the video's bytes had begun to arrive is the site going
// silent (as the stall rule says), not a machine off the network; connect
// failures and name look-ups keep their own sentences whatever came before.
TEST(ErrorLines, ATimeOutAfterTheFirstBytesIsTheSiteGoingSilent) {
  // The second and third rows have identical text and differ only in bytesArrived, so the flag
  // alone moves the cause from siteStoppedSending to noNetwork. The last two rows set the flag and
  // still expect their usual causes, which keeps it from affecting anything but time-outs.
  const struct {
    const char* name;
    const char* text;
    bool bytesArrived;
    FailureCause cause;
  } cases[] = {
      {"read time-out over TLS, bytes came",
       "ERROR: \r[download] Got error: The read operation timed out. Giving up after 10 retries\n",
       true, FailureCause::siteStoppedSending},
      {"read time-out, bytes came",
       "ERROR: \r[download] Got error: timed out. Giving up after 10 retries\n", true,
       FailureCause::siteStoppedSending},
      {"read time-out, no byte yet",
       "ERROR: \r[download] Got error: timed out. Giving up after 10 retries\n", false,
       FailureCause::noNetwork},
      {"connect time-out before anything",
       "ERROR: [generic] v: Unable to download webpage: timed out (caused by "
       "TransportError('timed out'))\n",
       false, FailureCause::noNetwork},
      {"name look-up after bytes",
       "ERROR: \r[download] Got error: [Errno -3] Temporary failure in name resolution. Giving up "
       "after 10 retries\n",
       true, FailureCause::noNetwork},
      {"refused after bytes",
       "ERROR: \r[download] Got error: [Errno 111] Connection refused. Giving up after 10 "
       "retries\n",
       true, FailureCause::connectionRefused},
  };
  for (const auto& c : cases) {
    // A fresh context for each row, so no flag carries over from the one before.
    FailureContext context;
    context.bytesArrived = c.bytesArrived;
    const auto reason = explainFailure(c.text, context);
    // Ends the whole test at the first row without a reason, because the checks below dereference
    // it. The row's name is streamed since a plain loop, unlike the parameterised tables, does not
    // report which row failed.
    ASSERT_TRUE(reason) << c.name;
    EXPECT_EQ(static_cast<int>(reason->cause), static_cast<int>(c.cause)) << c.name;
    EXPECT_EQ(reason->message, causeSentence(c.cause)) << c.name;
  }
  // Pins the wording itself. The comparison in the loop has causeSentence on its right-hand side,
  // so it would still pass if the sentence were changed.
  EXPECT_EQ(causeSentence(FailureCause::siteStoppedSending), "The site stopped sending the video.");
  EXPECT_FALSE(fixedByNewerYtdlp(FailureCause::siteStoppedSending));
}

// Checks a sample from each side, not the whole enum, so a new cause has to be added to one of
// these lists to be covered.
TEST(ErrorLines, OnlyTheSiteChangingIsLeftToANewerYtDlp) {
  for (FailureCause cause : {FailureCause::mediaForbidden, FailureCause::reloadPage,
                             FailureCause::extractorFailed, FailureCause::jsChallengeFailed}) {
    EXPECT_TRUE(fixedByNewerYtdlp(cause)) << causeSentence(cause);
  }
  // Errors that were not recognised belong here too: unknown does not count as something a newer
  // yt-dlp would fix.
  for (FailureCause cause :
       {FailureCause::unknown, FailureCause::pageForbidden, FailureCause::notFound,
        FailureCause::botCheck, FailureCause::tooManyRequests, FailureCause::notAVideo}) {
    EXPECT_FALSE(fixedByNewerYtdlp(cause)) << causeSentence(cause);
  }
}

// An empty optional means that no ERROR line was found. An ERROR line that is not recognised still
// yields a reason, with the cause unknown.
TEST(ErrorLines, WithoutAnErrorLineThereIsNoReason) {
  EXPECT_FALSE(explainFailure("", {}));
  // The marker stands inside a warning and must not count. Together with the progress record row,
  // where "ERROR:" also comes mid-line but does count, this rules out both a plain search for the
  // word and a test for the start of the line.
  EXPECT_FALSE(explainFailure("WARNING: [generic] ERROR: is only quoted here\n", {}));
  // A traceback without an ERROR line gives no reason either.
  EXPECT_FALSE(
      explainFailure("WARNING: [generic] Falling back on generic information extractor\n"
                     "[download] Destination: video.mp4\nTraceback (most recent call last):\n",
                     {}));
}

// Every sentence says what happened and what to do, and ends in a full stop.
TEST(ErrorLines, SentencesAreSentences) {
  // Walks the enum by number, so it relies on the values running from 0 without gaps and on
  // notAVideo being the last. A cause placed after notAVideo would go unchecked until this bound
  // is moved.
  for (int i = 0; i <= static_cast<int>(FailureCause::notAVideo); ++i) {
    const std::string_view sentence = causeSentence(static_cast<FailureCause>(i));
    EXPECT_FALSE(sentence.empty()) << i;
    EXPECT_EQ(sentence.back(), '.') << sentence;
    // size() counts bytes, so a curly quote or an ellipsis in a sentence uses three of the 199
    // allowed.
    EXPECT_LT(sentence.size(), 200u) << sentence;
  }
}

// Holds the expected message as literal text, because for an unknown cause the message is built
// from the line and cannot be looked up with causeSentence.
struct UnknownCase {
  std::string name;
  std::string line;
  std::string message;
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

// A fixture of its own is needed because TestWithParam takes a single parameter type and these
// rows are not ErrorLineCase.
class UnknownErrorLines : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownErrorLines, AreShownCleaned) {
  const UnknownCase& c = GetParam();
  auto reason = explainFailure(c.line, {});
  ASSERT_TRUE(reason);
  // Also guards the table: if one of its lines later becomes a known cause, its row fails here and
  // needs a different example.
  EXPECT_EQ(static_cast<int>(reason->cause), static_cast<int>(FailureCause::unknown));
  EXPECT_EQ(reason->message, c.message);
}

// Each row shows one step of the cleaning. The "[generic] v:" prefix, the "(caused by ...)" part
// and the report request are dropped, and a full stop is added. Addresses lose everything from the
// question mark on, fragment included, so a token in a query is not shown. With nothing left, the
// colon goes too: "Download failed." A text of 300 letters becomes 199 plus an ellipsis, 200
// characters without counting "Download failed: ", and gets no full stop after the ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Table, UnknownErrorLines,
    ::testing::Values(
        UnknownCase{"newest form",
                    "ERROR: [generic] v: Unable to download webpage: HTTP Error 418: I'm a teapot "
                    "(caused by <HTTPError 418: I'm a teapot>)\n",
                    "Download failed: Unable to download webpage: HTTP Error 418: I'm a teapot."},
        UnknownCase{"2023 form with the report request",
                    "ERROR: [generic] None: Unable to download webpage: HTTP Error 418: I'm a "
                    "teapot (caused by <HTTPError 418: 'I'm a teapot'>)" +
                        std::string(kReport) + "\n",
                    "Download failed: Unable to download webpage: HTTP Error 418: I'm a teapot."},
        UnknownCase{"query strings go",
                    "ERROR: [x] 1: Bad answer from https://cdn.example/v.mp4?token=s3cr3t&e=1#t=3 "
                    "and http://a.example/?q\n",
                    "Download failed: Bad answer from https://cdn.example/v.mp4 and "
                    "http://a.example/."},
        UnknownCase{"white space", "ERROR:    something broke   \n",
                    "Download failed: something broke."},
        UnknownCase{"nothing said", "ERROR: \n", "Download failed."},
        UnknownCase{"long", "ERROR: " + std::string(300, 'x') + "\n",
                    "Download failed: " + std::string(199, 'x') + "\xe2\x80\xa6"},
        UnknownCase{"long in two-byte letters",
                    "ERROR: " +
                        [] {
                          // Built in a loop because std::string(300, c) can repeat only a single
                          // byte, and this letter takes two in UTF-8.
                          std::string s;
                          for (int i = 0; i < 300; ++i) s += "\xc3\xa9";
                          return s;
                        }() +
                        "\n",
                    "Download failed: " +
                        [] {
                          std::string s;
                          // 199 letters are 398 bytes here, yet the cut falls at the same count as
                          // for the plain x's. The limit is therefore counted in characters, and a
                          // cut by bytes would keep fewer letters and could split one in half.
                          for (int i = 0; i < 199; ++i) s += "\xc3\xa9";
                          return s + "\xe2\x80\xa6";
                        }()}));

// The third argument takes the place of "Download failed" at the start of the message; the
// cleaning and the closing full stop stay the same.
TEST(UnknownErrorLines, ResolveNamesItsOwnFailure) {
  auto reason = explainFailure("ERROR: odd\n", {}, "Could not resolve a playable URL");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->message, "Could not resolve a playable URL: odd.");
}

}  // namespace
}  // namespace vornelle
