// What the two halves of the journal recovery hand each other (ext_recovery.cpp finds the inode
// copies and the names, ext_recovery_nodes.cpp turns them into nodes), and the inode tables'
// places, which both look blocks up in.
#pragma once

#include "fs/ext/ext2.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon {

// A folder that owned a block of which the journal holds copies.
struct ext2Class::DirectoryOwner {
  std::uint32_t folder = 0;
  std::int64_t recovered = -1;            // the folder's index in recovered_; -1 for a live one
  std::uint64_t order = ext::kJournalNow; // the transaction of the inode copy that mapped it
  bool indexRoot = false;                 // block 0 of an indexed folder: its index follows ".."
};

// One record of a directory-block copy.
struct ext2Class::JournalName {
  std::uint32_t inode = 0;
  std::uint32_t folder = 0;
  std::uint64_t order = 0; // the copy's transaction
  bool live = false;       // a record of the copy itself, not one left in its slack
  std::uint8_t type = 0;
  std::string name;
};

struct ext2Class::JournalNames {
  // Records that name a recovered inode, and records of folders (which may name a deleted folder
  // whose own inode copy is gone).
  std::vector<JournalName> records;
  // Folder -> (order, parent) from the ".." of its newest first-block copy.
  std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> dotDot;
};

namespace ext {

// The inode tables by first block, with the group each belongs to.
class InodeTables {
public:
  InodeTables(const ExtGeometry &g, const std::vector<ExtGroup> &groups);
  // The group whose table holds the block, and the block's index within the table.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint64_t>>
  find(std::uint64_t block) const;

private:
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tables_;
  std::uint64_t blocksPerTable_ = 0;
};

} // namespace ext

} // namespace quillon
