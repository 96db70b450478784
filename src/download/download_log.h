// What yt-dlp said before a download failed, kept for a bug report: the
// state folder's <id>.log (mode 0600, at most 64 KiB, replaced atomically,
// removed with the download's other records), read by `vornelle-client log`.
// A short header names the download, its number, its page and the reason
// shown to the user; the browser's cookies are taken out of all of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

inline constexpr size_t kDownloadLogLimit = 64 * 1024;

struct DownloadLogHeader {
  std::string id;
  std::string number;  // the download number, as the extension shows it
  std::string page;    // the page's URL (written without its query and fragment)
  std::string reason;  // the final record's message
};

// Writes <id>.log: the header, then as many of the last lines of `lines` as
// fit within kDownloadLogLimit, secrets redacted.
Status keepDownloadLog(const std::string& stateDir, const DownloadLogHeader& header,
                       std::string_view lines, const std::vector<std::string>& secrets);

// The log of `id` as written, or why there is none.
Result<std::string> readDownloadLog(const std::string& stateDir, const std::string& id);

// The download number a log's header names; nothing when it names none.
std::optional<std::string> logNumber(std::string_view log);

}  // namespace vornelle
