/*
 * Builds a tree of an archive's entries in memory and judges names and links on it, without
 * touching the file system. Nodes sit in one vector and refer to each other by index, so growth of
 * the vector does not break the tree. The unpacker calls add() after writing each entry and
 * checkLinks() once at the end, because a link may name an entry that arrives later. checkLinks()
 * runs resolve() on each link, which calls itself for links met on the way and shares its results
 * through resolutions_.
 */
#include "updates/archive_tree.h"

#include "base/unicode_fold.h"

namespace vornelle {
namespace {

constexpr uint32_t kLinksPerLookup = 32;

// The link's own refusals; resolve() passes them up unchanged.
constexpr const char* kLoop = "is a link loop.";
constexpr const char* kNowhere = "is a link that leads nowhere.";
constexpr const char* kOut = "is a link that leads out of the folder.";

std::string shownName(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 200)) out += c >= 0x20 && c < 0x7f ? c : '?';
  return name.size() > 200 ? out + "..." : out;
}

}  // namespace

Error archiveRefusal(std::string_view name, const std::string& why) {
  return Error("The archive was refused: \"" + shownName(name) + "\" " + why);
}

// Node 0 is the top folder and exists from the start; it has no name, and index 0 as a parent ends
// the walk in pathOf().
ArchiveTree::ArchiveTree(uint64_t linkLimit) : linkLimit_(linkLimit), nodes_(1) {}

std::string ArchiveTree::pathOf(size_t node) const {
  std::string path;
  for (; node != 0; node = nodes_[node].parent) {
    path = nodes_[node].name + (path.empty() ? "" : "/") + path;
  }
  return path;
}

Status ArchiveTree::add(const std::vector<std::string>& elements, Kind kind,
                        std::string_view target) {
  size_t at = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    const bool last = i + 1 == elements.size();
    // Made only for a refusal: a deep archive must not cost depth² here.
    auto path = [&] { return pathOf(at) + (at == 0 ? "" : "/") + elements[i]; };
    auto folded = canonicalFold(elements[i]);
    if (!folded) return archiveRefusal(path(), "has a name that is not UTF-8.");
    auto found = nodes_[at].children.find(*folded);
    if (found != nodes_[at].children.end()) {
      const Node& other = nodes_[found->second];
      if (other.name != elements[i]) {
        return archiveRefusal(path(), "and \"" + shownName(pathOf(found->second)) +
                                          "\" would be one name on a Mac: they differ only in "
                                          "Unicode normalisation.");
      }
      // A folder may come again, for instance after "a/b" has already made "a"; any other repeat
      // is refused.
      if (last && (kind != Kind::folder || other.kind != Kind::folder)) {
        return archiveRefusal(path(), "is given twice.");
      }
      at = found->second;
      continue;
    }
    Node node;
    node.parent = at;
    node.kind = last ? kind : Kind::folder;
    node.name = elements[i];
    if (last && kind == Kind::link) {
      if (++links_ > linkLimit_) {
        return Error("The archive was refused: it holds more than " + std::to_string(linkLimit_) +
                     " links.");
      }
      if (!isUtf8(target)) return archiveRefusal(path(), "is a link whose text is not UTF-8.");
      node.target = std::string(target);
    }
    nodes_.push_back(std::move(node));
    // Looked up by index after push_back, which may have moved the nodes and left older references
    // dangling.
    nodes_[at].children.emplace(std::move(*folded), nodes_.size() - 1);
    at = nodes_.size() - 1;
  }
  return okStatus();
}

Result<size_t> ArchiveTree::resolve(size_t link, uint32_t* followed) {
  Resolution& mine = resolutions_[link];
  // Still being resolved further up this recursion, as when a leads to b and b back to a.
  if (mine.state == Resolution::State::resolving) return Error(kLoop);
  if (mine.state == Resolution::State::done) {
    *followed += mine.followed;
    if (*followed > kLinksPerLookup) return Error(kLoop);
    return mine.end;
  }
  mine.state = Resolution::State::resolving;
  uint32_t count = 1;
  size_t at = nodes_[link].parent;
  std::string_view text = nodes_[link].target;
  while (!text.empty()) {
    const size_t slash = text.find('/');
    const std::string_view element = text.substr(0, slash);
    text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Reached even when the link's text looked harmless: with a/s leading to "..", the text
      // "a/s/.." goes to a, then to the top, then above it.
      if (at == 0) return Error(kOut);
      at = nodes_[at].parent;
      continue;
    }
    if (nodes_[at].kind != Kind::folder) return Error(kNowhere);
    auto folded = canonicalFold(element);
    if (!folded) return Error(kNowhere);
    auto found = nodes_[at].children.find(*folded);
    if (found == nodes_[at].children.end()) return Error(kNowhere);
    at = found->second;
    if (nodes_[at].kind == Kind::link) {
      // Adds the inner link's count to this one: x to y to a file gives y 1 and x 2. The result is
      // a file or folder, never a link.
      auto end = resolve(at, &count);
      if (!end) return end.error();
      at = *end;
    }
  }
  if (count > kLinksPerLookup) return Error(kLoop);
  // resolutions_ may not grow meanwhile: its reference is still good.
  mine.state = Resolution::State::done;
  mine.end = at;
  mine.followed = count;
  *followed += count;
  if (*followed > kLinksPerLookup) return Error(kLoop);
  return at;
}

Status ArchiveTree::checkLinks() {
  resolutions_.assign(nodes_.size(), Resolution{});
  for (size_t node = 1; node < nodes_.size(); ++node) {
    if (nodes_[node].kind != Kind::link) continue;
    uint32_t followed = 0;
    auto end = resolve(node, &followed);
    // Names the link the check began with, even if one it goes through is at fault.
    if (!end) return archiveRefusal(pathOf(node), end.error().text());
  }
  return okStatus();
}

}  // namespace vornelle
