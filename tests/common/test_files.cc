/*
 * Creates and removes scratch folders and wraps small file-system calls, so that a test can
 * inspect a tree without handling errors itself. The lookups go through lstat and readlink: a
 * symbolic link is seen as itself, and a dangling one still counts as present. listDir is the
 * shared base, since namesStartingWith filters its result and the teardown of a TempDir walks the
 * tree with it before deleting.
 */
#include "test_files.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vornelle::testing {
namespace {

// Gives the owner every right on each folder below `path` (links not
// followed), so that the whole tree can then be removed.
void makeRemovable(const std::string& path) {
  struct stat st;
  // A link to a folder fails S_ISDIR here, so the walk stays inside the tree and chmod, which
  // follows links, is not applied to a link's target.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(path.c_str(), st.st_mode | S_IRWXU);
  // Comes after the chmod because a folder without read permission lists as empty, and its
  // children would be skipped.
  for (const std::string& name : listDir(path)) makeRemovable(path + "/" + name);
}

}  // namespace

TempDir::TempDir(const std::string& under) {
  std::string pattern = under + "/vornelle-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the created folder's name from here on.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + under);
  // The real path: on macOS /tmp is a link to /private/tmp, and the host
  // reports the paths it resolved.
  std::error_code error;
  path_ = std::filesystem::canonical(pattern, error).string();
  if (error) path_ = pattern;
}

TempDir::~TempDir() {
  makeRemovable(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  {
    // The inner block closes and flushes the stream before the mode changes. The chmod is needed
    // because the umask can take bits from a new file and an existing file keeps its old mode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> namesStartingWith(const std::string& path, const std::string& prefix) {
  std::vector<std::string> names = listDir(path);
  std::erase_if(names, [&](const std::string& name) { return name.rfind(prefix, 0) != 0; });
  return names;
}

void makeDirs(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw std::runtime_error("mkdir failed: " + path + ": " + error.message());
}

}  // namespace vornelle::testing
