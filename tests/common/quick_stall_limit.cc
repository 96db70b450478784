// The stall limit of the test host that checks a site which stops sending
// (stall_watch.h): short for a test, still longer than yt-dlp takes to start
// and reach the site on a loaded machine.
#include "download/stall_watch.h"

namespace vornelle {

std::chrono::seconds stallLimit() { return std::chrono::seconds(10); }

}  // namespace vornelle
