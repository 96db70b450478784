// The updater's Mach-O check, on one file in a build's _internal/. Whatever
// the bytes, it answers; a thin arm64 file it accepts is refused once one
// byte follows its signature, which must end the file.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files.h"
#include "check.h"
#include "updates/macho_check.h"

namespace {

using namespace vornelle;

bool checkedWith(const std::string& build, const std::string& bytes) {
  auto fd = openFile(build + "/_internal/lib.dylib", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd.ok());
  FUZZ_CHECK(writeAll(fd->get(), bytes, "lib.dylib").ok());
  fd->reset();
  return checkMachOFiles(build, "yt-dlp_macos").ok();
}

bool thinArm64(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.substr(0, 4) == std::string_view("\xcf\xfa\xed\xfe", 4) &&
         bytes.substr(4, 4) == std::string_view("\x0c\x00\x00\x01", 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string build = [] {
    const std::string folder = fuzzScratchFolder() + "/build";
    FUZZ_CHECK(makeDirs(folder + "/_internal", 0700).ok());
    return folder;
  }();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (checkedWith(build, bytes) && thinArm64(bytes)) {
    FUZZ_CHECK(!checkedWith(build, bytes + '\0'));
  }
  return 0;
}
