// Fetching one release file over HTTPS with /usr/bin/curl (every Mac has
// it), started by argument vector: HTTPS only, redirects included, HTTP
// errors are failures, with connect and total time limits and a size cap.
// Its output goes through us into a new file, so the cap and a full disk are
// noticed while it arrives. A failure is one sentence saying why.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace vornelle {

inline constexpr const char* kCurlProgram = "/usr/bin/curl";
// What an update says when the disk fills, while fetching or installing.
inline constexpr const char* kNoSpaceForUpdate = "There is not enough disk space for the update.";

struct FetchOptions {
  std::string url;
  std::string target;      // a new file, created 0600; removed again on failure
  std::string headerFile;  // where curl leaves the response headers
  size_t limit = 0;        // the most bytes accepted
  std::chrono::seconds totalLimit{600};
  // Called as bytes arrive: received, and the announced size (0: unknown).
  std::function<void(uint64_t received, uint64_t total)> progress;
};

Status fetchFile(const FetchOptions& options);

// The sentence for curl's exit status (its man page, "EXIT CODES"), given
// what it wrote to standard error.
std::string curlFailure(int code, const std::string& errorText);

}  // namespace vornelle
