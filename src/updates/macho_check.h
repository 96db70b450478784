// What macOS asks of every Mach-O file in a directory build before it lets
// yt-dlp load it, checked on the unpacked files before the build becomes
// current: macOS kills a process that loads arm64 code whose signature does
// not match its bytes, which for a library in _internal/ means the first
// time yt-dlp imports it, mid-download. So every Mach-O file in the folder
// (thin or universal) must have an arm64 slice whose code signature holds,
// page by page (ad hoc is enough); the program itself may be of one
// architecture, as yt-dlp has shipped it, but an arm64 slice it has must be
// signed the same way. No Mach-O file may load a library (LC_LOAD_DYLIB and
// its kin) or look for one (LC_RPATH) outside the build, but in /usr/lib
// and /System/Library, which every Mac has. Files that are not Mach-O (the
// Linux build, Python's own files) pass; links are left to
// archive_extract.h, which has refused any leading out.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle {

// Checks every regular file under `folder`; `program` is the name of the
// build's program at its top. The first problem found fails, naming the
// file by its path inside the folder.
Status checkMachOFiles(const std::string& folder, std::string_view program);

}  // namespace vornelle
