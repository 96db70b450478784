// Temporary folders and small file helpers shared by the unit and the
// integration tests. Test code only: failures throw or read as empty.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vornelle::testing {

// A fresh folder (below /tmp, or below `under`), removed with everything in
// it afterwards, also where a test took its permissions away.
class TempDir {
 public:
  explicit TempDir(const std::string& under = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readText(const std::string& path);  // "" when unreadable
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644);
bool exists(const std::string& path);                       // links not followed
std::string linkTarget(const std::string& path);            // a symbolic link's text, "" for none
mode_t modeOf(const std::string& path);                     // permission bits, 0 when missing
std::vector<std::string> listDir(const std::string& path);  // sorted names, no . and ..
// listDir's names that begin with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& path, const std::string& prefix);
void makeDirs(const std::string& path);  // with missing parents

}  // namespace vornelle::testing
