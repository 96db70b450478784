// A small exFAT file system on a loop device, mounted with exfat-fuse: like
// a FAT or exFAT stick (or an SMB share) on a Mac it refuses hard links
// (EPERM) and renames that must not replace (EINVAL). Needs root, a free loop
// device, FUSE and Debian's exfatprogs and exfat-fuse; where any is missing
// the volume is not mounted and why() says so.
#pragma once

#include <string>

#include "test_files.h"

namespace vornelle::testing {

class NoLinkVolume {
 public:
  explicit NoLinkVolume(int mebibytes);
  ~NoLinkVolume();
  NoLinkVolume(const NoLinkVolume&) = delete;
  NoLinkVolume& operator=(const NoLinkVolume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mountPoint_; }
  std::string operator/(const std::string& name) const { return mountPoint_ + "/" + name; }

 private:
  TempDir scratch_;
  std::string image_, mountPoint_, loop_;
  bool mounted_ = false;
  std::string why_;
};

// The test skips itself, with the reason, where the volume cannot be made.
#define REQUIRE_NO_LINK_VOLUME(volume) \
  if (!(volume).mounted()) GTEST_SKIP() << "no exFAT volume here: " << (volume).why()

// A small tmpfs mounted over `path` (Linux, root), unmounted when the object goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Takes every byte that is left, so the next block anyone asks for fails.
  void fill() const;
  // Takes all but about `bytes` of what is left, with a hidden file.
  void fillLeaving(long long bytes) const;

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

#define REQUIRE_MOUNTED(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (root needed): " << (disk).why()

}  // namespace vornelle::testing
