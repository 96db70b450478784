// A fresh folder for one test, removed with everything in it afterwards,
// and the few file helpers the placement, cookie and tool tests share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "files.h"

namespace vornelle::testing {

// Makes a uniquely named folder under the given base, or under TMPDIR or /tmp when none is given,
// and removes the whole tree in the destructor. Copying is deleted because a second owner would
// remove the same tree.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& under = "") {
    std::string base = under;
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    auto made = createUniqueFolder(base, "vn-unit-", 0700);
    // A failed creation leaves path_ empty, and the destructor then removes nothing.
    if (made) path_ = *made;
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
  }
  ~ScratchFolder() {
    if (!path_.empty()) removeTree(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The temporary stream is closed at the end of this statement, before chmod sets the mode
  // without regard to the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vornelle::testing
