/*
 * Gives fixed answers whatever the input: the three predicates are false, the title is "video",
 * and the functions that return a Result fail, each with a set text.
 */
#include "folders.h"

namespace vornelle {

bool matches(Pattern, std::string_view) { return false; }
bool containsControlCharacter(std::string_view) { return false; }
bool cleanSegment(std::string_view) { return false; }
Result<std::string> downloadDirectory(const std::string&, const std::string&, const std::vector<std::string>&) { return Error("Enter an absolute macOS folder path."); }
std::string downloadTitle(std::string_view) { return "video"; }
Result<response> chooseDirectory(const std::string&) { return Error("未知操作。"); }
Result<response> validateDirectory(const std::string&, const message&) { return Error("未知操作。"); }

}  // namespace vornelle
