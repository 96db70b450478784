// Unpacking a ZIP archive (yt-dlp's directory build), or copying a folder
// that holds one, into a new folder, refusing the whole of it at the first
// entry that could reach outside or is not a plain file, folder or link:
// an absolute name, a ".." element, a symbolic link that is absolute or
// leads out of the folder (checked by its text as it arrives and, once all
// is written, by resolving it, which also catches loops and links through
// links), a device, FIFO or socket, a hard link, a name given twice or
// twice in two Unicode normalisation forms (one name on a Mac), a name
// that is not UTF-8, more entries, links or unpacked bytes than the limits
// allow (bytes counted as they are written, never taken from the archive's
// headers), and a damaged or truncated archive. Names are read as UTF-8
// whatever the locale, and the links' resolution costs each link once
// (archive_tree.h). Nothing is ever written through a symbolic link.
// Permissions are kept, without setuid, setgid or sticky bits; the owner
// may always read a file and enter, list and change a folder, so that what
// was unpacked can be read and removed again. The data streams through a
// fixed buffer: memory does not grow with the archive.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vornelle {

struct UnpackLimits {
  uint64_t entries = 0;     // files, folders and links
  uint64_t bytes = 0;       // file contents, as written
  uint64_t links = 10'000;  // symbolic links among the entries
};

// yt-dlp's directory build: some 1,000-3,000 entries and 123-143 MB
// unpacked; the limits leave room for it to grow several times over.
inline constexpr UnpackLimits kDirectoryBuildLimits{50'000, uint64_t(1) << 30};

struct UnpackOptions {
  UnpackLimits limits = kDirectoryBuildLimits;
  // Each file's data reaches storage (orderedSync) before it counts as
  // written, so that a rename that later makes the folder current cannot
  // reach the disk before its files do.
  bool flush = false;
};

// Unpacks the ZIP archive at `archive` into `target`, a folder that must not
// exist yet (its parent must); it is created with mode 0700. On failure
// `target` is removed with everything in it.
Status unpackZip(const std::string& archive, const std::string& target,
                 const UnpackOptions& options = {});

// The same for the folder `source` (links in it are copied as links, never
// followed) as the package carries it; its refusals name the folder.
Status copyFolder(const std::string& source, const std::string& target,
                  const UnpackOptions& options = {});

}  // namespace vornelle
