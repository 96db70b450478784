#include "download/status_actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "download/download_queue.h"
#include "policy/names.h"
#include "protocol/frame.h"
#include "state/download_status.h"
#include "state/state_store.h"
#include "state/status_reader.h"

namespace vornelle {
namespace {
constexpr size_t kMaxStatusIDs = 250;
// The statuses' share of the reply frame: the rest of the reply is short.
constexpr size_t kStatusBudget = kMaxFrame - 4096;
}  // namespace

Result<std::string> statusBatchFrame(const std::string& stateDir, const Message& request) {
  const size_t asked = request.IDs ? request.IDs->size() : 0;
  if (asked > kMaxStatusIDs) return Error("Too many download IDs.");
  // The IDs in key order, each once, as a map's keys are written.
  std::vector<std::string_view> ids;
  if (request.IDs) {
    ids.reserve(asked);
    for (const auto& id : *request.IDs) {
      if (isDownloadId(id)) ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // The reply's text, keys in order, written once into the frame: each status
  // as soon as it is read, without a document.
  std::string frame = startFrame(ids.size() * 200 + 256);  // a typical status is shorter
  frame += "{\"statuses\":{";
  if (!ids.empty()) {
    const StatusReader reader(stateDir);
    std::string id;
    for (size_t i = 0; i < ids.size(); ++i) {
      id.assign(ids[i]);
      StatusView view = reader.read(id, /*withDirectory=*/false);
      boundForReply(&view);
      const size_t before = frame.size();
      if (i > 0) frame += ',';
      frame += '"';
      frame += id;
      frame += "\":";
      appendStatusViewJson(view, &frame);
      // Records that would not fit in the frame are left out, in key order
      // from the end: the reply always goes out, and the extension asks for
      // those again with its next poll, as for any ID without an answer.
      if (frame.size() > kStatusBudget) {
        frame.resize(before);
        break;
      }
    }
  }
  frame +=
      "},\"telegramBotSave\":true,\"telegramDirectSave\":true,\"telegramSave\":true,"
      "\"telegramStableFolder\":true";
  if (asked == 0) {
    frame += ",\"version\":";
    appendJsonString(kHostVersion, &frame);
  }
  frame += '}';
  VN_TRY(finishFrame(&frame));
  return frame;
}

Status cancelById(const std::string& stateDir, const std::string& id) {
  const StatusView status = readStatus(stateDir, id);
  if (status.record.State == DownloadState::cancelled) return okStatus();
  if (!status.canCancel()) return Error("This download cannot be canceled.");
  const std::string markerPath = cancelPath(stateDir, id);
  auto marker = openFile(markerPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!marker || marker->close() != 0) return Error("Could not cancel this download.");
  // The worker may have written its final status since the read above, after
  // its last look for a marker: nobody would remove this one then.
  if (!readStatus(stateDir, id).running()) ::unlink(markerPath.c_str());
  // A download waiting its turn sleeps until something wakes it.
  ringWaiting(stateDir, id);
  return okStatus();
}

Result<Response> cancelDownload(const std::string& stateDir, const Message& request) {
  if (!matches(Pattern::id, request.ID)) return Error("Invalid download ID.");
  VN_TRY(cancelById(stateDir, request.ID));
  return Response{{"ok", true}};
}

Result<Response> revealDownload(const std::string& stateDir, const Message& request) {
  if (!matches(Pattern::id, request.ID)) return Error("Invalid download ID.");
  const StatusView status = readStatus(stateDir, request.ID);
  const std::vector<std::string>& files = status.record.Files;
  ProcessOptions open;
  open.program = std::string(config::kOpenProgram);
  // "-R" shows the entry selected in its folder; a plain open of a folder
  // that Finder takes for an application would run it.
  open.args = {"-R", status.FilesExist && !files.empty() ? files.front() : status.Directory};
  const Error failure("Could not open the download location in Finder.");
  if (open.args.back().empty()) return failure;
  auto finished = runProcess(open);
  if (!finished || !finished->status.success()) return failure;
  return Response{{"ok", true}};
}

}  // namespace vornelle
