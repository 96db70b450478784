#include "updates/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>  // newlocale, uselocale
#endif
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/platform.h"
#include "updates/archive_tree.h"

namespace vornelle {
namespace {

constexpr size_t kNameLimit = 1024;
constexpr size_t kBufferSize = 64 << 10;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

Error refused(std::string_view name, const std::string& why) { return archiveRefusal(name, why); }

std::string libraryError(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The path elements of an entry's name, "." elements and empty ones (a
// trailing "/") dropped; empty for the top folder itself.
Result<std::vector<std::string>> elementsOf(std::string_view name) {
  if (name.size() > kNameLimit) return refused(name, "has too long a name.");
  if (!name.empty() && name.front() == '/') return refused(name, "is an absolute path.");
  std::vector<std::string> out;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    if (element == "..") return refused(name, "climbs out of the folder with \"..\".");
    if (!element.empty() && element != ".") out.emplace_back(element);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
  }
  return out;
}

// Whether a link's text, read from the folder `depth` elements below the
// top, stays inside the top folder.
bool staysInside(std::string_view target, size_t depth) {
  if (target.empty() || target.size() > kNameLimit || target.front() == '/') return false;
  size_t level = depth;
  while (!target.empty()) {
    const size_t slash = target.find('/');
    const std::string_view element = target.substr(0, slash);
    if (element == "..") {
      if (level == 0) return false;
      --level;
    } else if (!element.empty() && element != ".") {
      ++level;
    }
    target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
  }
  return true;
}

// The folder at `path` below `dirFd`, opened without following a link at
// any step (Linux's openat2 with RESOLVE_NO_SYMLINKS, macOS 11's
// O_NOFOLLOW_ANY); invalid when it is not there, is no folder, goes through
// a link, or the system has no such call.
UniqueFd openFolderBeneath(int dirFd, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how)));
#elif defined(O_NOFOLLOW_ANY)
  return UniqueFd(::openat(dirFd, path.c_str(), kFlags | O_NOFOLLOW_ANY));
#else
  (void)dirFd;
  (void)path;
  return UniqueFd();
#endif
}

std::string joined(const std::vector<std::string>& elements, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i == 0 ? "" : "/") + elements[i];
  return out;
}

// Writes the entries of one archive below a new top folder.
class Unpacker {
 public:
  Unpacker(std::string root, UniqueFd rootFd, const UnpackOptions& options)
      : root_(std::move(root)),
        rootFd_(std::move(rootFd)),
        options_(options),
        tree_(options.limits.links) {}

  // An entry: its name below the top and, for a link, its text, both as
  // the archive gives them (UTF-8).
  Status add(struct archive* source, struct archive_entry* entry, std::string_view name,
             const char* linkText) {
    auto elements = elementsOf(name);
    if (!elements) return elements.error();
    if (++entries_ > options_.limits.entries) {
      return Error("The archive was refused: it holds more than " +
                   std::to_string(options_.limits.entries) + " entries.");
    }
    if (archive_entry_hardlink(entry) != nullptr) return refused(name, "is a hard link.");
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        VN_TRY(addFolder(*elements, archive_entry_perm(entry)));
        return tree_.add(*elements, ArchiveTree::Kind::folder);
      case AE_IFREG:
        if (elements->empty()) return refused(name, "names no file.");
        VN_TRY(addFile(source, name, *elements, archive_entry_perm(entry)));
        return tree_.add(*elements, ArchiveTree::Kind::file);
      case AE_IFLNK:
        if (elements->empty()) return refused(name, "names no link.");
        VN_TRY(addLink(name, *elements, linkText));
        return tree_.add(*elements, ArchiveTree::Kind::link, linkText);
      case AE_IFCHR:
      case AE_IFBLK:
        return refused(name, "is a device.");
      case AE_IFIFO:
        return refused(name, "is a FIFO.");
      default:
        return refused(name, "is neither a file, a folder nor a link.");
    }
  }

  // Every link resolved now that all is written: it must lead to something
  // inside the top folder. This catches what the text alone cannot: links
  // that lead out through other links, and loops (archive_tree.h).
  Status finish() { return tree_.checkLinks(); }

 private:
  // The folder of the first `count` elements, made (0700) where missing;
  // never entered through a link.
  Result<UniqueFd> folder(const std::vector<std::string>& elements, size_t count) const {
    // A folder already made is opened in one call that follows no link
    // anywhere on its path: a deep archive must not cost its depth in
    // system calls for every entry. The walk below makes what is missing
    // and tells what is in the way.
    if (count > 0) {
      UniqueFd whole = openFolderBeneath(rootFd_.get(), joined(elements, count));
      if (whole.valid()) return whole;
    }
    UniqueFd current(::dup(rootFd_.get()));
    if (!current.valid()) return systemError("dup", root_, errno);
    for (size_t i = 0; i < count; ++i) {
      const char* name = elements[i].c_str();
      if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) {
        return systemError("mkdir", joinPath(root_, joined(elements, i + 1)), errno);
      }
      UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) {
        if (errno == ELOOP || errno == ENOTDIR) {
          return refused(joined(elements, i + 1),
                         "is a link or file that other entries go through.");
        }
        return systemError("open", joinPath(root_, joined(elements, i + 1)), errno);
      }
      current = std::move(next);
    }
    return current;
  }

  Status addFolder(const std::vector<std::string>& elements, mode_t mode) {
    if (elements.empty()) return okStatus();  // the top keeps its 0700
    auto made = folder(elements, elements.size());
    if (!made) return made.error();
    // The owner keeps every right on it, so that it can be filled and removed.
    if (::fchmod(made->get(), (mode & 0777) | 0700) != 0) {
      return systemError("chmod", joinPath(root_, joined(elements, elements.size())), errno);
    }
    return okStatus();
  }

  Status addFile(struct archive* source, std::string_view name,
                 const std::vector<std::string>& elements, mode_t mode) {
    auto parent = folder(elements, elements.size() - 1);
    if (!parent) return parent.error();
    const std::string path = joinPath(root_, joined(elements, elements.size()));
    UniqueFd out(::openat(parent->get(), elements.back().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
      if (errno == EEXIST) return refused(name, "is given twice.");
      return systemError("open", path, errno);
    }
    std::vector<char> buffer(kBufferSize);
    for (;;) {
      const la_ssize_t n = archive_read_data(source, buffer.data(), buffer.size());
      if (n < 0) return refused(name, "cannot be read: " + libraryError(source));
      if (n == 0) break;
      bytes_ += static_cast<uint64_t>(n);
      if (bytes_ > options_.limits.bytes) {
        return Error("The archive was refused: it unpacks to more than " +
                     std::to_string(options_.limits.bytes) + " bytes.");
      }
      VN_TRY(writeAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), path));
    }
    if (::fchmod(out.get(), (mode & 0777) | 0400) != 0) return systemError("chmod", path, errno);
    if (options_.flush) VN_TRY(orderedSync(out.get(), path));
    if (const int err = out.close(); err != 0) return systemError("close", path, err);
    return okStatus();
  }

  Status addLink(std::string_view name, const std::vector<std::string>& elements,
                 const char* target) {
    if (target == nullptr || !staysInside(target, elements.size() - 1)) {
      return refused(name, "is a link that is absolute or leads out of the folder.");
    }
    auto parent = folder(elements, elements.size() - 1);
    if (!parent) return parent.error();
    if (::symlinkat(target, parent->get(), elements.back().c_str()) != 0) {
      if (errno == EEXIST) return refused(name, "is given twice.");
      return systemError("symlink", joinPath(root_, joined(elements, elements.size())), errno);
    }
    return okStatus();
  }

  std::string root_;
  UniqueFd rootFd_;
  UnpackOptions options_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
  ArchiveTree tree_;
};

// The new top folder, 0700, and its descriptor.
Result<UniqueFd> makeTop(const std::string& target) {
  if (::mkdir(target.c_str(), 0700) != 0) return systemError("mkdir", target, errno);
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return systemError("open", target, errno);
  return fd;
}

// libarchive gives names in the charset of the thread's locale, the C
// locale's ASCII in the host. Within this guard that is UTF-8 for this
// thread alone; where no UTF-8 locale exists, names come through
// archive_entry_pathname_utf8 instead. From UTF-8 to UTF-8 libarchive
// normalises a name: to NFD on a Mac, as HFS+ stores names, to NFC
// elsewhere (archive_string.c, create_sconv_object), so the two forms of
// one name arrive as one name, and the second is "given twice".
class Utf8Names {
 public:
  Utf8Names() {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"}) {
      made_ = ::newlocale(LC_CTYPE_MASK, name, nullptr);
      if (made_ != nullptr) break;
    }
    if (made_ != nullptr) before_ = ::uselocale(made_);
  }
  ~Utf8Names() {
    if (made_ == nullptr) return;
    ::uselocale(before_);
    ::freelocale(made_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t made_ = nullptr;
  locale_t before_ = nullptr;
};

// libarchive's warning that a UTF-8 name has no form in the current
// locale: the host runs in the C locale, and the name is read as UTF-8.
bool onlyNotInLocale(struct archive* reader) {
  const std::string text = libraryError(reader);
  return text.ends_with("cannot be converted from UTF-8 to current locale.");
}

// Reads every entry of an opened reader into `target`, the new top folder
// open as `top`; `nameOf` gives an entry's name below the top ("" for the
// top itself), or fails. `utf8Names`: the archive's names are UTF-8 (a
// ZIP's), not bytes of the file system (a folder's).
template <typename NameOf>
Status unpackAll(struct archive* reader, const std::string& target, UniqueFd top,
                 const UnpackOptions& options, bool utf8Names, NameOf nameOf) {
  Unpacker into(target, std::move(top), options);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader, &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK && !(read == ARCHIVE_WARN && onlyNotInLocale(reader))) {
      return Error("The archive was refused: it is damaged: " + libraryError(reader));
    }
    const char* raw = utf8Names ? archive_entry_pathname_utf8(entry) : nullptr;
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    if (raw == nullptr) return Error("The archive was refused: an entry's name cannot be read.");
    const char* link = utf8Names ? archive_entry_symlink_utf8(entry) : nullptr;
    if (link == nullptr) link = archive_entry_symlink(entry);
    auto name = nameOf(raw);
    if (!name) return name.error();
    VN_TRY(into.add(reader, entry, *name, link));
  }
  return into.finish();
}

}  // namespace

Status unpackZip(const std::string& archive, const std::string& target,
                 const UnpackOptions& options) {
  const Utf8Names utf8;  // before the reader, which keeps the charset it finds
  ArchivePtr reader(archive_read_new());
  if (!reader) return Error("The archive library cannot start.");
  // The central directory, which every ZIP reader goes by, decides what is in it.
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), archive.c_str(), kBufferSize) != ARCHIVE_OK) {
    return Error("The archive was refused: it is damaged or no ZIP archive: " +
                 libraryError(reader.get()));
  }
  auto top = makeTop(target);
  if (!top) return top.error();
  Cleanup removeOnFailure([&] { removeTree(target); });
  VN_TRY(unpackAll(reader.get(), target, std::move(*top), options, true,
                   [](std::string_view name) -> Result<std::string> { return std::string(name); }));
  removeOnFailure.dismiss();
  return okStatus();
}

Status copyFolder(const std::string& source, const std::string& target,
                  const UnpackOptions& options) {
  const Utf8Names utf8;
  ArchivePtr reader(archive_read_disk_new());
  if (!reader) return Error("The archive library cannot start.");
  // The folder named may be a link; nothing below it is followed.
  archive_read_disk_set_symlink_hybrid(reader.get());
  archive_read_disk_set_behavior(reader.get(), ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL |
                                                   ARCHIVE_READDISK_NO_FFLAGS);
  const std::string top = cleanPath(source);
  if (archive_read_disk_open(reader.get(), top.c_str()) != ARCHIVE_OK) {
    return Error("The folder " + top + " cannot be read: " + libraryError(reader.get()));
  }
  auto made = makeTop(target);
  if (!made) return made.error();
  Cleanup removeOnFailure([&] { removeTree(target); });
  struct archive* disk = reader.get();
  auto nameOf = [&](std::string_view name) -> Result<std::string> {
    // Folders are walked into as they come; the reader names everything
    // below the folder it was opened on.
    if (archive_read_disk_can_descend(disk)) archive_read_disk_descend(disk);
    if (name == top) return std::string();
    if (!name.starts_with(top + "/")) return refused(name, "is not inside " + top + ".");
    return std::string(name.substr(top.size() + 1));
  };
  auto copied = unpackAll(disk, target, std::move(*made), options, false, nameOf);
  if (!copied) {
    // The same refusals, said of the folder.
    constexpr std::string_view kArchive = "The archive was refused: ";
    const std::string& text = copied.error().text();
    if (!text.starts_with(kArchive)) return copied.error();
    return Error("The folder " + top + " was refused: " + text.substr(kArchive.size()));
  }
  removeOnFailure.dismiss();
  return okStatus();
}

}  // namespace vornelle
