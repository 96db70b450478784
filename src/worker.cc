#include "worker.h"

namespace vornelle {

Status runDownload(const std::string&, const std::string&) { return Error("Download failed."); }
bool isProgressLine(std::string_view) { return false; }
void applyProgressLine(std::string_view, downloadStatus*) {}

}  // namespace vornelle
