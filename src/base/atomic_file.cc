/*
 * Builds replacements, JSON records and the creation probe on one helper that makes uniquely named
 * files. Once a replacement's temporary file exists, a guard unlinks it on each early return.
 */
#include "base/atomic_file.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/platform.h"

namespace vornelle {

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode, Flush flush) {
  auto temp = createUniqueFile(parentPath(path), kTempPrefix, "", mode);
  if (!temp) return temp.error();
  const std::string tempPath = temp->path;
  Cleanup removeTemp([&] { ::unlink(tempPath.c_str()); });
  VN_TRY(writeAll(temp->fd.get(), bytes, tempPath));
  if (flush == Flush::beforeRename) VN_TRY(orderedSync(temp->fd.get(), tempPath));
  // Closed by hand before the rename: an error that only close reports must still leave the old
  // target in place.
  if (int err = temp->fd.close()) return systemError("close", tempPath, err);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    return systemError("rename", tempPath + " " + path, errno);
  }
  // The temporary name no longer exists, so the guard has nothing to remove.
  removeTemp.dismiss();
  return okStatus();
}

Status writeJSON(const std::string& path, const JsonValue& value, Flush flush) {
  return writeFile(path, encodeJson(value), 0600, flush);
}

Status probeCreation(const std::string& folder) {
  auto probe = createUniqueFile(folder, kTempPrefix, ".probe", 0600);
  if (!probe) return probe.error();
  ::unlink(probe->path.c_str());
  return okStatus();
}

}  // namespace vornelle
