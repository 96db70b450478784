// Putting a finished video into its folder under the wanted name or the
// first free variant "name (2).ext", "name (3).ext"…, never overwriting:
// a hard link where possible (of the user's own file only), else a move of our own temporary file
// or a streamed copy. A name only ever appears on complete, flushed content, and the call returns
// once the video and its folder entry are on stable storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace vornelle {

struct PlacementOptions {
  // The source is a temporary file of ours on the target's volume: where no
  // hard link can be made it is renamed into place instead of copied, so the
  // volume needs room for the video only once.
  bool moveSource = false;
  // The source was flushed to stable storage already.
  bool sourceFlushed = false;
  // When the folder's entry cannot be flushed, the video stays under its
  // name (the caller's source is gone or about to be: a download's only
  // copy) instead of being taken back.
  bool keepUnconfirmed = false;
  // Set by another thread to abandon the placement before the video takes
  // its name: a partial copy is removed and the call fails with
  // kPlacementStopped. Checked between copy blocks and before naming.
  const std::atomic<bool>* stop = nullptr;
};

inline constexpr char kPlacementStopped[] = "The video was not placed: stopped.";

// The failure's sentence when the video took its name at `placed` but its
// folder would not flush.
std::string unconfirmedSentence(const std::string& placed);

// Returns the path used. Fails with "Could not open the completed video.",
// "Could not write the video to the selected folder." or "Could not save the
// complete video." (or kPlacementStopped); nothing new is left behind on
// any failure. When the folder's entry cannot be flushed (EIO, ENOSPC:
// answers other than a volume's "cannot flush folders") and the options say
// keepUnconfirmed, the video instead stays under its new name and the call
// fails with unconfirmedSentence. A name the volume refused keeps
// the errno of the refusal: EILSEQ where APFS does not know one of its code points (a new emoji).
// The source is never changed, but a moved source is gone once placed.
Result<std::string> saveVideo(const std::string& source, const std::string& target,
                              int64_t expectedSize, const PlacementOptions& options = {});

}  // namespace vornelle
