/*
 * Returns the same fixed error whatever arguments it is given.
 */
#include "telegram_stream.h"

namespace vornelle {

Status receiveTelegram(int, int, const std::string&, const std::string&, const message&) {
  return Error("未知操作。");
}

}  // namespace vornelle
