// The streamed Telegram save ("receiveTelegramDownload"): the video arrives
// in 512 KiB base64 pieces on the channel, is written to a temporary file in
// the target folder, flushed, placed and recorded as a finished download.
#pragma once

#include <string>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

// Runs the whole exchange after the request frame. Success means the save
// was recorded (its {"id"} reply written) or the sender aborted or hung up;
// a failure is answered by the caller with one {"error"} reply.
Status receiveTelegram(int in, int out, const std::string& home, const std::string& stateDir,
                       const Message& request);

}  // namespace vornelle
