// The one linker of every file system: turns where each record of a table belongs into
// first-child / next-sibling chains, with one rule for parent chains that loop and one value
// that ends a chain. The file systems decide where a record belongs (under the folder its parent
// reference names, in front of a folder's chain, or nowhere); nothing here knows a file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillon {

// A link to a record: its key in its file system's table (a table index, a node key or a
// catalog node ID). kNoLink stands for no first child and ends a chain.
using LinkKey = std::int64_t;
inline constexpr LinkKey kNoLink = -1;

struct TreeLinks {
  LinkKey firstChild = kNoLink;
  LinkKey nextSibling = kNoLink;
};

// Where one record goes. Records are given by position: 0 .. n - 1, which is also the order in
// which they are visited.
struct Placement {
  enum class Kind : std::uint8_t {
    None,  // not linked (a root, a record without a name, a parent that cannot be used)
    Child, // under the folder its parent reference names, in the chain order of the rules
    Front, // in front of the folder's chain, whatever the chain order (an orphan folder, or a
           // folder chosen by disk order)
  };
  Kind kind = Kind::None;
  std::size_t folder = 0; // position of the folder, for Child and Front

  [[nodiscard]] static Placement none() { return {}; }
  [[nodiscard]] static Placement childOf(std::size_t folder) { return {Kind::Child, folder}; }
  [[nodiscard]] static Placement inFront(std::size_t folder) { return {Kind::Front, folder}; }
};

enum class ChildOrder : std::uint8_t {
  Visit,   // a folder's children in the order they are visited
  Reverse, // a folder's children in reverse visiting order
};

struct LinkRules {
  ChildOrder order = ChildOrder::Visit;
  // Where a record that closes a loop of folders goes (in front of its chain). Without one, or
  // when the orphan folder itself lies below a loop, the record stays unlinked, and so does
  // everything below it.
  std::optional<std::size_t> orphanFolder;
  // Called with each position before its record is placed; false stops linking there, and the
  // records not yet placed stay unlinked.
  std::function<bool(std::size_t)> visit;
};

struct LinkedTree {
  std::vector<TreeLinks> links; // by position; the links name positions
  std::vector<bool> cut;        // the record closed a loop and was taken out of it
};

// Links the records. The loop rule: following each record's folder upwards, in visiting order,
// a walk that meets a record already on its own path has found a loop; that record is cut out
// of it and goes to the orphan folder, and the rest of the loop stays below it. A record that
// names itself is a loop of one. A folder position outside the table counts as None. The links
// never loop, so every chain ends.
[[nodiscard]] LinkedTree linkTree(std::span<const Placement> placements, const LinkRules &rules);

// The keys along a chain from first: it ends at kNoLink, at a key next() does not know (nullopt),
// at a key met before, or after bound keys. next(key) gives the record's next sibling.
template <typename Next>
[[nodiscard]] std::vector<LinkKey> chainKeys(LinkKey first, std::size_t bound, Next next) {
  std::vector<LinkKey> keys;
  std::unordered_set<LinkKey> seen;
  for (LinkKey key = first; key != kNoLink && keys.size() < bound && seen.insert(key).second;) {
    const std::optional<LinkKey> following = next(key);
    if (!following) {
      break;
    }
    keys.push_back(key);
    key = *following;
  }
  return keys;
}

// Links a table whose record 0 is the root folder and whose other records name their folder by
// table index (parentIndex): children in table order, record 0 nobody's child, a parent index
// outside the table not linked. Each record gets firstChild and nextSibling (table indexes).
template <typename Entry>
void linkIndexedTable(std::vector<Entry> &entries, std::function<bool(std::size_t)> visit = {}) {
  std::vector<Placement> placements(entries.size());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].parentIndex < entries.size()) {
      placements[i] = Placement::childOf(entries[i].parentIndex);
    }
  }
  LinkRules rules;
  rules.visit = std::move(visit);
  const LinkedTree tree = linkTree(placements, rules);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].firstChild = tree.links[i].firstChild;
    entries[i].nextSibling = tree.links[i].nextSibling;
  }
}

// The children of a record of such a table, in chain order; bounded by the table's size.
template <typename Entry>
[[nodiscard]] std::vector<LinkKey> tableChildren(const std::vector<Entry> &entries,
                                                 std::size_t folder) {
  if (folder >= entries.size()) {
    return {};
  }
  return chainKeys(entries[folder].firstChild, entries.size(),
                   [&](LinkKey key) -> std::optional<LinkKey> {
                     if (key < 0 || static_cast<std::uint64_t>(key) >= entries.size()) {
                       return std::nullopt;
                     }
                     return entries[static_cast<std::size_t>(key)].nextSibling;
                   });
}

} // namespace quillon
