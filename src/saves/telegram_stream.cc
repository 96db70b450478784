#include "saves/telegram_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/termination.h"
#include "policy/names.h"
#include "protocol/frame.h"
#include "saves/placement.h"
#include "saves/telegram_target.h"
#include "state/download_status.h"
#include "state/state_store.h"

namespace vornelle {
namespace {

constexpr int64_t kPieceBytes = 524288;

bool validRequest(const Message& request) {
  return matches(Pattern::id, request.ID) && !request.Directory.empty() && request.TotalBytes > 0 &&
         validTelegramNames(request) && matches(Pattern::videoExt, extensionOf(request.Filename));
}

Response reply(const char* key, JsonValue value) {
  Response r;
  r[key] = std::move(value);
  return r;
}

// Flush and close are both attempted; a failure of either is reported, two
// failures as their texts on two lines.
Status syncAndClose(UniqueFd& fd, const std::string& path) {
  Status synced = fullSync(fd.get(), path);
  int closeError = fd.close();
  if (closeError == 0) return synced;
  Error closed = systemError("close", path, closeError);
  if (synced.ok()) return closed;
  return Error(synced.error().text() + "\n" + closed.text());
}

}  // namespace

Status receiveTelegram(int in, int out, const std::string& home, const std::string& stateDir,
                       const Message& request) {
  if (!validRequest(request)) {
    return Error("Invalid Telegram download filename or destination.");
  }
  // Claimed before the temporary file is made, so that the lock is released
  // after the temporary file is closed and removed.
  auto claim = claimTelegramSave(home, stateDir, request);
  if (!claim) return claim.error();
  const std::string& folder = claim->folder;

  const std::string status = statusPath(stateDir, request.ID);
  struct stat st;
  if (::lstat(status.c_str(), &st) == 0 || errno != ENOENT) {
    return Error("This Telegram download has already been recorded.");
  }

  auto temp = createUniqueFile(folder, kTempPrefix, ".partial", 0600);
  if (!temp) return temp.error();
  UniqueFd& file = temp->fd;
  const std::string tempPath = temp->path;
  // Guards run in reverse order: the descriptor is closed, then the name
  // removed, tried again where that fails: after a placement by hard link it
  // is the video's second name.
  Cleanup removeTemp([&tempPath] { removeTree(tempPath); });
  Cleanup closeTemp([&file] { (void)file.close(); });
  // Ended by a signal instead of a hang-up, the save is dropped the same way.
  const RemoveOnTermination removeIfEnded(tempPath);

  // With the channel's usual 64 KiB, the sender waits while a piece is
  // decoded and written; a 1 MiB buffer takes the next piece meanwhile.
  raisePipeBuffer(in, 1 << 20);
  VN_TRY(writeReply(out, reply("ready", true)));

  int64_t missing = request.TotalBytes;
  ChunkMessage chunk;  // both keep their storage from piece to piece
  std::string frame;
  for (;;) {
    Status read = readMessage(in, &chunk, &frame);
    if (!read.ok()) {
      // The browser hung up: the save is dropped without a word.
      if (read.error().isEndOfInput()) return okStatus();
      return read.error();
    }
    if (chunk.Abort) return okStatus();
    if (chunk.Finish) break;
    const int64_t expected = missing < kPieceBytes ? missing : kPieceBytes;
    if (chunk.Chunk.empty() || static_cast<int64_t>(chunk.Chunk.size()) != expected) {
      return Error("The Telegram video is incomplete.");
    }
    VN_TRY(writeAll(file.get(), chunk.Chunk, tempPath));
    missing -= expected;
    VN_TRY(writeReply(out, reply("ok", true)));
  }
  if (missing != 0) return Error("The Telegram video is incomplete.");
  VN_TRY(syncAndClose(file, tempPath));

  // The received file is ours and already flushed: where no hard link can be
  // made it is moved, never copied.
  PlacementOptions placement;
  placement.moveSource = true;
  placement.sourceFlushed = true;
  bool plain = false;
  auto placed =
      placeTelegramVideo(tempPath, folder, request.Filename, request.TotalBytes, placement, &plain);
  if (!placed) return placed.error();
  VN_TRY(recordTelegramSave(stateDir, request.ID, folder, *placed, request.TotalBytes,
                            plainNamesMessage(claim->plainFolder, plain)));
  return writeReply(out, reply("id", request.ID));
}

}  // namespace vornelle
