#include "download/resolve.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/output_tail.h"
#include "base/subprocess.h"
#include "base/termination.h"
#include "base/text.h"
#include "download/download_log.h"
#include "download/failure_reasons.h"
#include "download/js_runtime.h"
#include "download/secrets.h"
#include "download/tools.h"
#include "download/ytdlp_heal.h"
#include "policy/names.h"
#include "policy/url_policy.h"
#include "updates/build_use.h"
#include "updates/tools_update.h"

namespace vornelle {
namespace {

constexpr auto kResolveLimit = std::chrono::seconds(25);
constexpr const char* kResolveFailed = "Could not resolve a playable URL.";
// Before yt-dlp's own text, for a reason the table does not know.
constexpr const char* kResolveFailedText = "Could not resolve a playable URL";

// Douyin pages carry their video under a canonical address that the
// extractor understands better than the page the user is on.
void rewriteDouyinPage(Message* request) {
  auto page = videoURL(request->Referer);
  if (!page || page->host != kDouyinHost) return;
  if (!matches(Pattern::numericVideoID, request->VideoID)) return;
  const bool note = page->path.rfind("/note/", 0) == 0;
  request->URL =
      "https://" + std::string(kDouyinHost) + (note ? "/note/" : "/video/") + request->VideoID;
}

}  // namespace

Result<Response> resolveVideo(const std::string& stateDir, Message request) {
  rewriteDouyinPage(&request);
  auto ytdlp = findTool(stateDir, "yt-dlp");
  if (!ytdlp) return ytdlp.error();
  VN_TRY(makeDirs(stateDir, 0700));
  startToolsUpdateIfDue(stateDir);
  auto head = prepareDownload(stateDir, request);
  if (!head) return head.error();
  const std::string cookiePath = head->cookiePath;
  Cleanup removeCookies([&] {
    if (!cookiePath.empty()) ::unlink(cookiePath.c_str());
  });
  // The browser ends a host whose port closed with SIGTERM: the cookie file
  // and yt-dlp must not outlive it.
  std::optional<RemoveOnTermination> removeIfEnded;
  if (!cookiePath.empty()) removeIfEnded.emplace(cookiePath);

  // The build it starts stays in bin/ until it ends, whatever updates do.
  const BuildInUse build = useBuild(*ytdlp);
  ProcessOptions options;
  options.program = build.program;
  options.args = head->args;
  options.environment = ytdlpEnvironment(stateDir);
  options.args.insert(options.args.end(),
                      {"--get-url", "--format", "best[ext=mp4]/best/bestvideo", "--", request.URL});
  options.pipeStdout = true;
  // yt-dlp's one-file release unpacks itself and does its work in a child
  // process: the time-out must stop the whole group, not only the parent.
  options.newProcessGroup = true;
  // A signal between yt-dlp's start and its registration waits for it.
  HoldTermination hold;
  options.started = [&hold](pid_t group) {
    setTerminationGroup(group);
    hold.release();
  };
  // What yt-dlp says on standard error is the reason of a failure.
  options.pipeStderr = true;
  options.stderrLimit = kOutputTailLimit;
  auto run = runProcess(options, kResolveLimit);
  setTerminationGroup(0);
  hold.release();
  if (run && !run->timedOut && !run->status.success()) {
    auto reason = explainFailure(
        run->err, {findTool(stateDir, kDenoName).ok(), cookieValues(request)}, kResolveFailedText);
    if (reason) {
      // Only started: the reply never waits for an update.
      startHealingDetached(stateDir, reason->cause);
      return Error(redactSecrets(reason->message, cookieValues(request)));
    }
  }
  if (!run || run->timedOut || !run->status.success()) return Error(kResolveFailed);
  const auto fields = splitFields(run->out);
  if (fields.empty()) return Error(kResolveFailed);
  if (auto checked = videoURL(fields.front()); !checked) return checked.error();
  return Response{{"url", std::string(fields.front())}, {"silent", fields.size() >= 2}};
}

}  // namespace vornelle
