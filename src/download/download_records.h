// The downloads recorded in the state directory, each read as the
// extension's polling reads it (the stale-worker rule included). The client's
// list and doctor and the uninstaller go by the same records.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "state/download_status.h"
#include "state/status_reader.h"

namespace vornelle {

struct DownloadEntry {
  std::string id;
  StatusView status;              // readStatus's view, Directory included
  time_t changed = 0;             // the status file's last change
  std::optional<time_t> started;  // the directory file's time: when the download began
  bool waiting = false;           // "running", but still waiting for its turn in the queue
};

// Every "<id>.status" with a well-formed ID, most recently changed first. A
// missing state directory holds no downloads; one that cannot be listed is a
// failure.
Result<std::vector<DownloadEntry>> readDownloads(const std::string& stateDir);

// A "running" record that is not stale: its worker has written it lately.
bool isRunning(const DownloadEntry& entry);

}  // namespace vornelle
