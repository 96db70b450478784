/*
 * Answers every call with one fixed error, reading no argument.
 */
#include "telegram_staged.h"

namespace vornelle {

Result<response> saveTelegram(const std::string&, const std::string&, const message&) { return Error("未知操作。"); }

}  // namespace vornelle
