// What an archive's entries make, kept beside their unpacking
// (archive_extract.h) to judge what the file system alone cannot:
//   - names as a Mac sees them. macOS takes the Unicode normalisation forms
//     of a name for one name (base/unicode_fold.h), so two entries whose
//     paths differ only so would be one file there: refused. Names are
//     written exactly as given; a name that is not UTF-8 is refused.
//   - where each link leads, resolved by the rules of the kernel's own
//     lookup (a ".." after a link goes up from what it names) but in memory,
//     each link once: its end and the number of links followed to reach it
//     are kept, so the whole costs at most the links' text, never
//     links × chains × depth. Past 32 links in one resolution (macOS's
//     MAXSYMLINKS; Linux allows 40) a link counts as a loop, as the system
//     would find it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace vornelle {

// "The archive was refused: "<name>" <why>", the name shown as printable ASCII.
Error archiveRefusal(std::string_view name, const std::string& why);

class ArchiveTree {
 public:
  enum class Kind { folder, file, link };
  explicit ArchiveTree(uint64_t linkLimit);

  // An entry, below the top, once it is written; a link with its text.
  Status add(const std::vector<std::string>& elements, Kind kind, std::string_view target = {});
  // Every link leads to a file or folder inside the top.
  Status checkLinks();

 private:
  struct Node {
    size_t parent = 0;
    Kind kind = Kind::folder;
    std::string name;                                  // as given
    std::string target;                                // a link's text
    std::unordered_map<std::string, size_t> children;  // by folded name
  };
  struct Resolution {
    enum class State : uint8_t { open, resolving, done } state = State::open;
    size_t end = 0;         // the node it leads to
    uint32_t followed = 0;  // links followed on the way, itself included
  };
  // Where the link at `node` leads, or why it leads nowhere.
  Result<size_t> resolve(size_t node, uint32_t* followed);
  std::string pathOf(size_t node) const;

  uint64_t linkLimit_;
  uint64_t links_ = 0;
  std::vector<Node> nodes_;
  std::vector<Resolution> resolutions_;
};

}  // namespace vornelle
