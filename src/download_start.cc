/*
 * Starting a download fails with one fixed error, and the download number is empty.
 */
#include "download_start.h"

namespace vornelle {

Result<response> startDownload(const std::string&, const std::string&, message) { return Error("未知操作。"); }
std::string downloadNumber(const struct tm&, const struct timespec&) { return ""; }

}  // namespace vornelle
