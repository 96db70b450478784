/*
 * Walks an unpacked build folder without following the links it lists and tests each regular file
 * that starts like a Mach-O. checkMachOFiles hands an open file to checkFile, which lets slicesOf
 * find the thin images, readSlice gather each one's library names, rpaths and signature position,
 * checkLibraries judge the names, and checkSignature hash the arm64 pages. Offsets taken from a
 * file are checked against the bytes they point into before use, since those bytes may be damaged.
 * Errors on the way are sentence fragments such as "is cut short"; checkMachOFiles puts the file's
 * name in front.
 */
#include "updates/macho_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "updates/digest.h"

namespace vornelle {
namespace {

// Compared with a big-endian read of the first word, because a universal header is stored
// big-endian; the thin magics below are compared with a little-endian read.
constexpr uint32_t kFatMagic = 0xCAFEBABE, kFatMagic64 = 0xCAFEBABF;
constexpr uint32_t kMagic = 0xFEEDFACE, kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuArm64 = 0x0100000C, kSubtypeArm64e = 2;
constexpr uint32_t kLcRpath = 0x8000001C, kLcCodeSignature = 0x1D;
// LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
// LC_LOAD_UPWARD_DYLIB: every way a file makes dyld load another.
constexpr uint32_t kLoadCommands[] = {0xC, 0x80000018, 0x8000001F, 0x20, 0x80000023};
constexpr uint32_t kSuperBlob = 0xFADE0CC0, kCodeDirectory = 0xFADE0C02;
constexpr uint32_t kHashSha1 = 1, kHashSha256 = 2;
// Far above any real file's: a header that claims more is damaged.
constexpr uint32_t kMaxSlices = 64;
// Caps on what one read may allocate for sizes a header claims: 16 MiB of load commands, 64 MiB of
// signature.
constexpr uint64_t kMaxCommandBytes = 16 << 20, kMaxSignatureBytes = 64 << 20;
constexpr size_t kChunk = 1 << 20;
// The closing slash matters: without it "/usr/libexec/x" would pass as a path in /usr/lib.
constexpr std::string_view kSystemFolders[] = {"/usr/lib/", "/System/Library/"};

// The casts through uint8_t keep a byte of 0x80 or more from being sign-extended over the higher
// ones. Like its siblings it checks no bounds; the caller must have made sure of the bytes at
// `at`.
uint32_t big32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}
uint64_t big64(std::string_view b, size_t at) {
  return uint64_t(big32(b, at)) << 32 | big32(b, at + 4);
}
uint32_t little32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// One file open for reading by ranges; a range past its end is an error.
struct OpenFile {
  UniqueFd fd;
  uint64_t size = 0;

  // Reads exactly `count` bytes or fails, so callers can index the result without looking at its
  // length again.
  Result<std::string> read(uint64_t offset, uint64_t count) const {
    // Subtracting instead of adding offset and count keeps a huge pair from wrapping past the
    // test. It also comes before the allocation, so a false count cannot ask for more memory than
    // the file's size.
    if (offset > size || count > size - offset) return Error("is cut short");
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
      const ssize_t n =
          ::pread(fd.get(), bytes.data() + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes before `count` is reached means the file became shorter after its size was
      // taken.
      if (n <= 0) return Error(n < 0 ? "cannot be read" : "is cut short");
      done += static_cast<size_t>(n);
    }
    return bytes;
  }
};

struct Slice {
  uint64_t offset = 0, size = 0;
};

// The thin images of a Mach-O file; nullopt when the file is no Mach-O.
Result<std::optional<std::vector<Slice>>> slicesOf(const OpenFile& file) {
  if (file.size < 8) return std::optional<std::vector<Slice>>();
  auto head = file.read(0, 8);
  if (!head) return head.error();
  // In a universal file the second word is the number of slices; for a thin file `count` is not
  // used.
  const uint32_t magic = big32(*head, 0), count = big32(*head, 4);
  if (magic == kFatMagic || magic == kFatMagic64) {
    // Java class files share the magic; their second word is far larger.
    if (count == 0 || count >= kMaxSlices) return std::optional<std::vector<Slice>>();
    // An entry has 32-bit or 64-bit offset and size fields, hence the two widths. With two slices
    // the 32-bit table is 2 * 20 = 40 bytes, right after the 8-byte header. The offsets it yields
    // are still unchecked; checkFile compares them with the file's size.
    const size_t entry = magic == kFatMagic ? 20 : 32;
    auto table = file.read(8, count * entry);
    if (!table) return table.error();
    std::vector<Slice> slices;
    for (size_t at = 0; at < table->size(); at += entry) {
      slices.push_back(magic == kFatMagic ? Slice{big32(*table, at + 8), big32(*table, at + 12)}
                                          : Slice{big64(*table, at + 8), big64(*table, at + 16)});
    }
    return std::optional(std::move(slices));
  }
  const uint32_t thin = little32(*head, 0);
  if (thin != kMagic && thin != kMagic64) return std::optional<std::vector<Slice>>();
  // A thin file is treated as a universal one with a single slice that spans it, so the callers
  // need one path only.
  return std::optional(std::vector<Slice>{{0, file.size}});
}

struct SliceInfo {
  bool arm64 = false;
  std::vector<std::string> libraries, rpaths;
  std::optional<std::pair<uint32_t, uint32_t>> signature;  // offset and size in the slice
};

// The C string a load command carries at the offset its word at `at` gives.
std::string commandString(std::string_view command, size_t at) {
  const uint32_t offset = little32(command, at);
  // The offset counts from the start of the command, not of the string. One past the command gives
  // an empty name, and a string without a closing NUL ends with the command.
  if (offset >= command.size()) return "";
  const std::string_view rest = command.substr(offset);
  return std::string(rest.substr(0, rest.find('\0')));
}

Result<SliceInfo> readSlice(const OpenFile& file, const Slice& slice) {
  auto header = file.read(slice.offset, 32);
  if (!header) return header.error();
  const uint32_t magic = little32(*header, 0);
  if (magic != kMagic && magic != kMagic64) return Error("has a slice without a Mach-O header");
  SliceInfo info;
  // Only the low byte of the subtype is compared, as the high bits carry flags. An arm64e slice
  // does not count as arm64 here, so a file with no other slice fails in checkFile unless it is
  // the program.
  info.arm64 = little32(*header, 4) == kCpuArm64 && (little32(*header, 8) & 0xFF) != kSubtypeArm64e;
  const uint32_t ncmds = little32(*header, 16), sizeofcmds = little32(*header, 20);
  // The 64-bit header has one more word than the 32-bit one, so its commands start four bytes
  // later.
  const uint64_t start = magic == kMagic64 ? 32 : 28;
  if (sizeofcmds > kMaxCommandBytes || start + sizeofcmds > slice.size) {
    return Error("has load commands past its end");
  }
  auto commands = file.read(slice.offset + start, sizeofcmds);
  if (!commands) return commands.error();
  size_t at = 0;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (at + 8 > commands->size()) return Error("has load commands past its end");
    const uint32_t cmd = little32(*commands, at), size = little32(*commands, at + 4);
    // A size below 8 could not even hold the command's own two words, and a size of 0 would leave
    // `at` on the same command for every further round. The upper bound is what lets the substr
    // below return a full `size` bytes.
    if (size < 8 || size > commands->size() - at) return Error("has a broken load command");
    const std::string_view command = std::string_view(*commands).substr(at, size);
    for (uint32_t load : kLoadCommands) {
      // The string's offset is the word at 8, so a command needs at least 12 bytes to have one.
      if (cmd == load && size >= 12) info.libraries.push_back(commandString(command, 8));
    }
    if (cmd == kLcRpath && size >= 12) info.rpaths.push_back(commandString(command, 8));
    if (cmd == kLcCodeSignature && size >= 16) {
      // emplace replaces an earlier value, so the last signature command in the slice is the one
      // that counts.
      info.signature.emplace(little32(command, 8), little32(command, 12));
    }
    at += size;
  }
  return info;
}

struct Directory {
  uint32_t hashType;
  // Held in 64 bits, so that adding the directory's own position in readDirectory cannot wrap.
  uint64_t hashOffset;  // from the signature's start
  uint32_t slots, pageShift, hashSize;
  uint64_t codeLimit;
};

Result<Directory> readDirectory(std::string_view blob, uint32_t at) {
  // The fixed fields read below end at byte 39, within the 44 asked for here.
  if (at > blob.size() || blob.size() - at < 44) return Error("a CodeDirectory is cut short");
  Directory d{uint8_t(blob[at + 37]), big32(blob, at + 16),   big32(blob, at + 28),
              uint8_t(blob[at + 39]), uint8_t(blob[at + 36]), big32(blob, at + 32)};
  const uint32_t version = big32(blob, at + 8);
  // Newer directories carry a 64-bit code limit at byte 56, which replaces the 32-bit one when it
  // is not zero. Both the version and the remaining length must allow for it, or the read would
  // take other data for a limit.
  if (version >= 0x20300 && blob.size() - at >= 64 && big64(blob, at + 56) != 0) {
    d.codeLimit = big64(blob, at + 56);
  }
  // Type and size must agree as a pair: checkPages steps through the hash list by hashSize and
  // compares that many bytes with a digest of the type, so a mixed pair could never match.
  if ((d.hashType != kHashSha1 || d.hashSize != 20) &&
      (d.hashType != kHashSha256 || d.hashSize != 32)) {
    return Error("a CodeDirectory uses an unknown hash");
  }
  // Keeps the shift in checkPages well defined and a page at 16 MiB or less.
  if (d.pageShift > 24) return Error("a CodeDirectory has a page size past any real one");
  d.hashOffset += at;
  return d;
}

// Each page's hash against the one the directory lists.
Status checkPages(const OpenFile& file, const Slice& slice, const Directory& d,
                  std::string_view blob) {
  // A shift of 0 means one page that covers all the code. Otherwise, with a shift of 12 and a code
  // limit of 10000, a page is 4096 bytes and the rounding up gives (10000 + 4095) / 4096 = 3
  // pages.
  const uint64_t page = d.pageShift != 0 ? uint64_t(1) << d.pageShift : d.codeLimit;
  const uint64_t pages = page == 0 ? 0 : (d.codeLimit + page - 1) / page;
  // Exact equality, so no page can go without a hash and no hash without a page.
  if (d.slots != pages) return Error("its CodeDirectory lists the wrong number of pages");
  // Dividing the room that is left, instead of multiplying pages by hashSize, avoids overflow.
  if (d.hashOffset > blob.size() || (blob.size() - d.hashOffset) / d.hashSize < pages) {
    return Error("its CodeDirectory is cut short");
  }
  const mbedtls_md_type_t type = d.hashType == kHashSha256 ? MBEDTLS_MD_SHA256 : MBEDTLS_MD_SHA1;
  // Small pages are read together to save system calls: with 4096-byte pages one read of 1 MiB
  // brings 256 of them. A page of 1 MiB or more is read alone.
  const uint64_t perChunk = page >= kChunk ? 1 : kChunk / page;
  for (uint64_t first = 0; first < pages; first += perChunk) {
    const uint64_t from = first * page, to = std::min(d.codeLimit, (first + perChunk) * page);
    auto bytes = file.read(slice.offset + from, to - from);
    if (!bytes) return bytes.error();
    for (uint64_t n = first; n < pages && n < first + perChunk; ++n) {
      // The last page may be short and is hashed at its real length: in the example of 10000
      // bytes, page 2 has 10000 - 8192 = 1808.
      const std::string_view piece = std::string_view(*bytes).substr(
          (n - first) * page, std::min(page, d.codeLimit - n * page));
      auto hash = digestOf(type, {piece});
      if (!hash) return hash.error();
      if (*hash != blob.substr(d.hashOffset + n * d.hashSize, d.hashSize)) {
        return Error("page " + std::to_string(n) + " does not match its hash in the signature");
      }
    }
  }
  return okStatus();
}

// The arm64 slice's embedded signature: every CodeDirectory covers the
// slice up to the signature, which ends it, and every page matches.
Status checkSignature(const OpenFile& file, const Slice& slice, const SliceInfo& info) {
  if (!info.signature) return Error("has no code signature for arm64");
  const auto [offset, size] = *info.signature;
  // The sum is made in 64 bits, as two 32-bit values could wrap and match by accident. The minimum
  // of 12 covers the magic, length and count words read next.
  if (uint64_t(offset) + size != slice.size || size > kMaxSignatureBytes || size < 12) {
    return Error("has bytes after its arm64 code signature, or one cut short");
  }
  auto blob = file.read(slice.offset + offset, size);
  if (!blob) return blob.error();
  if (big32(*blob, 0) != kSuperBlob) return Error("has an arm64 code signature of no known form");
  const uint32_t count = big32(*blob, 8);
  // Each index entry takes 8 bytes after those 12, so the whole index is known to fit before the
  // loop reads it.
  if (count > kMaxSlices || 12 + uint64_t(count) * 8 > blob->size()) {
    return Error("has a damaged arm64 code signature");
  }
  bool sha256 = false;
  for (uint32_t i = 0; i < count; ++i) {
    // An entry is a type and then an offset, and only the offset is used; for i = 1 it is the word
    // at 12 + 8 + 4 = 24. What lies there is told by its own magic, and blobs other than
    // CodeDirectories are skipped.
    const uint32_t at = big32(*blob, 12 + i * 8 + 4);
    if (at > blob->size() - 4 || big32(*blob, at) != kCodeDirectory) continue;
    auto directory = readDirectory(*blob, at);
    if (!directory) return Error("has an arm64 code signature where " + directory.error().text());
    // Together with the test that the signature ends the slice, this leaves no byte before the
    // signature outside the hashed pages.
    if (directory->codeLimit != offset) {
      return Error("has an arm64 code signature that does not cover the slice");
    }
    if (auto pages = checkPages(file, slice, *directory, *blob); !pages) {
      return Error("has an arm64 code signature where " + pages.error().text());
    }
    // SHA-1 directories must match too, but they do not suffice: at least one SHA-256 directory
    // has to be among them.
    sha256 = sha256 || directory->hashType == kHashSha256;
  }
  if (!sha256) return Error("has no SHA-256 code signature for arm64");
  return okStatus();
}

// A name as an error shows it: printable ASCII, shortened.
std::string printableName(std::string_view name) {
  std::string out;
  // Names come from the file being checked, so control characters and non-ASCII bytes become
  // question marks before they reach a message.
  for (char c : name.substr(0, 200)) out += c >= 0x20 && c < 0x7f ? c : '?';
  return name.size() > 200 ? out + "..." : out;
}

// Lexically, whether `path` (absolute) lies inside `top`.
bool inside(const std::string& top, const std::string& path) {
  const std::string clean = cleanPath(path);
  // The added slash keeps "/a/build2" from counting as inside "/a/build".
  return clean == top || clean.starts_with(top + "/");
}

bool allowedPlace(const std::string& top, const std::string& path) {
  for (std::string_view system : kSystemFolders) {
    // Both forms must start with the system folder: "/usr/lib/../../tmp/x" passes the first test
    // but not the second, once its dots are resolved.
    if (path.starts_with(system) && cleanPath(path).starts_with(system)) return true;
  }
  return inside(top, path);
}

// A name as dyld resolves @loader_path and @executable_path (the build's
// top, where the program is); @rpath is resolved by the caller.
std::string placed(const std::string& name, const std::string& top, const std::string& folder) {
  const std::pair<std::string_view, std::string_view> prefixes[] = {{"@loader_path", folder},
                                                                    {"@executable_path", top}};
  for (const auto& [prefix, base] : prefixes) {
    if (name == prefix) return std::string(base);
    // The slash test keeps a longer word that merely begins with the prefix from being replaced.
    // For a file in /b/_internal, "@loader_path/../x" becomes "/b/_internal/../x", which
    // allowedPlace then cleans to "/b/x". The index is in range, since a name equal to the prefix
    // has already returned.
    if (name.starts_with(prefix) && name[prefix.size()] == '/') {
      return std::string(base) + name.substr(prefix.size());
    }
  }
  return name;
}

Status checkLibraries(const SliceInfo& info, const std::string& top, const std::string& folder) {
  std::vector<std::string> rpaths;
  // Each rpath is judged even when no library here uses it, because libraries loaded later can be
  // searched for through it.
  for (const std::string& rpath : info.rpaths) {
    rpaths.push_back(placed(rpath, top, folder));
    if (!allowedPlace(top, rpaths.back())) {
      return Error("looks for libraries in \"" + printableName(rpath) + "\", outside the build");
    }
  }
  constexpr std::string_view kRpath = "@rpath/";
  for (const std::string& library : info.libraries) {
    std::vector<std::string> places;
    if (library.starts_with(kRpath)) {
      // dyld takes the first rpath that has the library, which is not known here, so every
      // combination must be allowed.
      for (const std::string& rpath : rpaths)
        places.push_back(rpath + "/" + library.substr(kRpath.size()));
    } else {
      places.push_back(placed(library, top, folder));
    }
    for (const std::string& place : places) {
      if (!allowedPlace(top, place))
        return Error("loads \"" + printableName(library) + "\" from outside the build");
    }
  }
  return okStatus();
}

// One Mach-O file (or none); `relative` is its path inside the build.
Status checkFile(OpenFile file, const std::string& top, const std::string& relative,
                 bool isProgram) {
  auto slices = slicesOf(file);
  if (!slices) return slices.error();
  if (!*slices) return okStatus();
  bool arm64 = false;
  const std::string folder = parentPath(joinPath(top, relative));
  for (const Slice& slice : **slices) {
    // Comes before readSlice, whose own bounds are relative to the slice. It is written as a
    // subtraction because a 64-bit table could hold an offset and size whose sum wraps.
    if (slice.offset > file.size || slice.size > file.size - slice.offset) {
      return Error("has a slice past its end");
    }
    auto info = readSlice(file, slice);
    if (!info) return info.error();
    // Runs for slices of every architecture, while the signature is examined for arm64 alone.
    VN_TRY(checkLibraries(*info, top, folder));
    if (!info->arm64) continue;
    arm64 = true;
    VN_TRY(checkSignature(file, slice, *info));
  }
  if (!arm64 && !isProgram) return Error("has no arm64 slice, so Apple Silicon cannot load it");
  return okStatus();
}

}  // namespace

Status checkMachOFiles(const std::string& folder, std::string_view program) {
  const std::string top = cleanPath(folder);
  auto topFd = openFile(top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!topFd) return topFd.error();
  // Folders still to read, by their paths inside the build: one descriptor
  // is open at a time, however many folders wait.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    // The path is moved out before pop_back destroys the element. Taking from the back makes the
    // walk depth first.
    const std::string relativeDir = std::move(pending.back());
    pending.pop_back();
    const std::string at = relativeDir.empty() ? "." : relativeDir;
    UniqueFd dir(
        ::openat(topFd->get(), at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return systemError("open", joinPath(top, relativeDir), errno);
    auto names = folderNamesAt(dir.get(), joinPath(top, relativeDir));
    if (!names) return names.error();
    for (const std::string& name : *names) {
      const std::string relative = relativeDir.empty() ? name : relativeDir + "/" + name;
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return systemError("fstatat", joinPath(top, relative), errno);
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(relative);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links: their targets are read as files
      auto fd = openRegularFile(name, dir.get(), &st);
      if (!fd) return fd.error();
      OpenFile file{std::move(*fd), static_cast<uint64_t>(st.st_size)};
      // Only a file at the top has a `relative` without a folder, so a file of the program's name
      // deeper down gets no exemption.
      if (auto checked = checkFile(std::move(file), top, relative, relative == program); !checked) {
        return Error("The new yt-dlp would not run on a Mac: " + printableName(relative) + " " +
                     checked.error().text() + ".");
      }
    }
  }
  return okStatus();
}

}  // namespace vornelle
