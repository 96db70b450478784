/*
 * Turns the arguments into one call of rollbackTools or updateTools, and what comes back into text
 * and an exit status. Both paths keep one order: termination signals are set to be recorded, the
 * work runs, a recorded signal ends the process, and only then is the outcome printed. A run ended
 * that way therefore prints no "say" or "result" line.
 */
#include "updates/update_tools_command.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/termination.h"
#include "updates/tools_update.h"

namespace vornelle {
namespace {

void printResult(const UpdateRecord& record, UpdateSkip skipped, bool newer) {
  JsonValue v = updateRecordJson(record);
  v["busy"] = skipped == UpdateSkip::busy;
  v["notDue"] = skipped == UpdateSkip::notDue;
  v["newer"] = newer;
  std::printf("result %s\n", encodeJson(v).c_str());
}

// The sentence for a person reading the outcome.
std::string outcomeSentence(const UpdateResult& result, UpdateMode mode) {
  const UpdateRecord& r = result.record;
  const bool newer = result.newer;
  // Skips are told first, because a run that did nothing has no outcome of its own.
  if (result.skipped == UpdateSkip::busy) return "Another update of yt-dlp is running.";
  if (result.skipped == UpdateSkip::notDue) {
    return mode == UpdateMode::heal
               ? "No update of yt-dlp is due: the last check was less than an hour ago, or "
                 "less than 24 hours after a rollback."
               : "No update of yt-dlp is due: the last check was less than 24 hours ago.";
  }
  // "off" and "failed" come before the check's sentences, or a failed check would be told as
  // "current".
  if (r.outcome == "off") return r.message;
  if (r.outcome == "failed") return "The update of yt-dlp failed: " + r.message;
  if (mode == UpdateMode::check) {
    return newer ? "yt-dlp " + r.offeredVersion + " is offered (installed: " +
                       (r.installedVersion.empty() ? "none" : r.installedVersion) + ")."
                 : "yt-dlp " + r.installedVersion + " is current.";
  }
  // The same version on both sides means that only the form of the build changed. This must stand
  // before the general case, which would say "updated from" a version to itself.
  if (r.outcome == "updated" && result.replacedVersion == r.offeredVersion) {
    return "yt-dlp " + r.offeredVersion + " now runs as its directory build.";
  }
  if (r.outcome == "updated") {
    return "yt-dlp was updated from " +
           (result.replacedVersion.empty() ? std::string("none") : result.replacedVersion) +
           " to " + r.offeredVersion + ".";
  }
  return "yt-dlp " + r.installedVersion + " is current.";
}

}  // namespace

int runToolsUpdateCommand(const std::string& stateDir, const std::vector<std::string>& args) {
  bool progress = false;
  // Stays empty when no action is named. A second action, even the same one again, falls through
  // to the usage message and status 2, while --progress may stand anywhere.
  std::optional<std::string> action;
  for (const auto& arg : args) {
    if (arg == "--progress") {
      progress = true;
    } else if ((arg == "--auto" || arg == "--heal" || arg == "--check" || arg == "--rollback") &&
               !action) {
      action = arg;
    } else {
      std::fprintf(stderr,
                   "usage: update-tools [--auto | --heal | --check | --rollback] [--progress]\n");
      return 2;
    }
  }
  // Into a pipe, stdout is fully buffered by default; line buffering hands a reading program each
  // line as it is printed. It has to be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Asked to end, a run stops its children, removes its work and then ends
  // by the signal.
  handleTerminationByRecording();
  if (action == "--rollback") {
    auto version = rollbackTools(stateDir);
    // A signal that came during the rollback takes effect here, after the work has returned.
    endByRequestedSignal();
    // Filled for printing only and not written to disk here; its offered version stays empty.
    UpdateRecord record;
    record.checked = isoTimeUTC(::time(nullptr));
    record.outcome = version ? "rolledBack" : "failed";
    record.installedVersion = version ? *version : "";
    record.message = version ? "" : version.error().text();
    const std::string sentence =
        version ? "yt-dlp " + (version->empty() ? std::string("(version unknown)") : *version) +
                      " is back in place."
                : record.message;
    if (progress) {
      std::printf("say %s\n", sentence.c_str());
      printResult(record, UpdateSkip::none, false);
    } else {
      // Without --progress a failure goes to stderr; with it, the sentence goes to stdout as a
      // "say" line.
      std::fprintf(version ? stdout : stderr, "%s\n", sentence.c_str());
    }
    return version ? 0 : 1;
  }
  // An empty optional equals none of these strings, so a call without an action becomes
  // UpdateMode::now.
  const UpdateMode mode = action == "--auto"    ? UpdateMode::automatic
                          : action == "--heal"  ? UpdateMode::heal
                          : action == "--check" ? UpdateMode::check
                                                : UpdateMode::now;
  UpdateEvents events;
  if (progress) {
    events.step = [](std::string_view text) {
      // A string_view need not end in a null character, so its length is passed as the precision.
      std::printf("step %.*s\n", static_cast<int>(text.size()), text.data());
    };
    events.progress = [](uint64_t received, uint64_t total) {
      std::printf("progress %llu %llu\n", static_cast<unsigned long long>(received),
                  static_cast<unsigned long long>(total));
    };
  }
  const UpdateResult result = updateTools(stateDir, mode, events);
  endByRequestedSignal();
  // Without --progress, --auto and --heal stay silent even on failure; their exit status alone
  // tells it.
  if (progress) {
    std::printf("say %s\n", outcomeSentence(result, mode).c_str());
    printResult(result.record, result.skipped, result.newer);
  } else if (mode != UpdateMode::automatic && mode != UpdateMode::heal) {
    std::printf("%s\n", outcomeSentence(result, mode).c_str());
  }
  // A skipped run gives 0 whatever outcome its record holds; otherwise only "failed" gives 1, so
  // "off" counts as success.
  return result.skipped != UpdateSkip::none || result.record.outcome != "failed" ? 0 : 1;
}

}  // namespace vornelle
