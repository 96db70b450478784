/*
 * Builds the tests' archives by handing the work to zip_tool.py: both functions turn their
 * arguments into a command line for one shared runner, which throws std::runtime_error when the
 * script cannot be run or does not succeed.
 */
#include "test_zip.h"

#include <stdexcept>
#include <string_view>

#include "base/subprocess.h"

namespace vornelle::testing {
namespace {

void runZipTool(const std::vector<std::string>& args, std::string_view input = {}) {
  ProcessOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(VORNELLE_TEST_COMMON_DIR) + "/zip_tool.py"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.pipeStderr = true;
  // Only makeZip passes input; zipFolder's run asks for no pipe.
  options.pipeStdin = !input.empty();
  auto run = runProcess(options, std::nullopt, input);
  if (!run || !run->status.success()) {
    throw std::runtime_error("zip_tool.py failed: " + (run ? run->err : run.error().text()));
  }
}

}  // namespace

void makeZip(const std::string& out, const nlohmann::json& entries) {
  // On standard input: a file's content may be longer than an argument may.
  runZipTool({"entries", out, "-"}, entries.dump());
}

void zipFolder(const std::string& out, const std::string& folder) {
  runZipTool({"folder", out, folder});
}

}  // namespace vornelle::testing
