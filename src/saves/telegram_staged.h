// The staged Telegram save ("saveTelegramDownload"): adopt a file the browser
// downloaded into a "Quendra-Telegram" folder, and record it.
#pragma once

#include <string>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

Result<Response> saveTelegram(const std::string& home, const std::string& stateDir,
                              const Message& request);

}  // namespace vornelle
