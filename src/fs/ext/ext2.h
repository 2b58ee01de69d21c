// ext2Class: the parser of one ext2, ext3 or ext4 volume. It finds the superblock, reads the
// group descriptors (32- or 64-byte) and the used part of every inode table once, names the
// inodes from the live directory entries, adds the names that deleted entries left in the slack
// of directory records and the files and folders the journal shows were deleted, and links
// everything into first-child / next-sibling chains below ROOT. A file's data is read through
// its block map or extent tree, with holes as zeros.
//
// Files: ext_superblock.cpp (superblock search, geometry, group descriptors), ext_inode.cpp
// (inode fields, inode tables), ext_block_map.cpp (block maps, extent trees, inline data),
// ext_directory.cpp (directory records, live and deleted names), ext_journal.cpp (the journal's
// format and index), ext_journal_view.cpp (the journal file, its copies, allocation bitmaps),
// ext_recovery.cpp (deleted files and folders from the journal), ext_tree.cpp (node map,
// linking, tree, scan steps), ext_data.cpp (list texts, the description of a file's data).
#pragma once

#include "disk/volume_view.h"
#include "fs/ext/ext_journal.h"

#include "core/byte_order.h"
#include "core/file_data.h"
#include "core/item_tree.h"
#include "fs/common/tree_links.h"
#include "volumes/volume_record.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillon {

class Progress;
class WorkerControl;
class readWriteInterface;

// Layout of the volume, from the superblock in use.
struct ExtGeometry {
  std::uint64_t volumeSize = 0;       // bytes, from the volume record
  std::uint64_t superblockOffset = 0; // byte offset of the superblock copy in use
  std::uint32_t groupCount = 0;
  std::uint32_t inodeCount = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t blocksPerGroup = 0;
  std::uint64_t groupSize = 0; // bytes
  std::uint32_t inodeSize = 0;
  std::uint32_t inodesPerGroup = 0;
  bool hasFileTypes = false; // entries carry an 8-bit name length and a file-type byte

  std::uint64_t blocksCount = 0;
  std::uint32_t firstDataBlock = 0;
  std::uint32_t firstInode = 11; // first inode that is not reserved
  std::uint32_t descriptorSize = 32;
  std::uint32_t featureCompat = 0;
  std::uint32_t featureIncompat = 0;
  std::uint32_t featureRoCompat = 0;
  std::uint32_t firstMetaGroup = 0; // meta_bg: first descriptor block stored in its meta group
  std::array<std::uint32_t, 2> backupGroups{}; // sparse_super2: the groups with backups
  std::uint32_t clusterRatio = 1;              // blocks per allocation-bitmap bit (bigalloc)
  std::uint32_t journalInode = 0;              // s_journal_inum of a volume with a journal
  bool externalJournal = false;                // the journal lies on another device
  // Block numbers below this lie on the volume and on the disk; larger ones are never read.
  std::uint64_t readableBlocks = 0;

  [[nodiscard]] bool has64BitBlocks() const { return (featureIncompat & 0x80) != 0; }
  [[nodiscard]] bool hasMetaGroups() const { return (featureIncompat & 0x10) != 0; }
  // Group descriptors carry trustworthy "never initialised" flags and unused-inode counts.
  [[nodiscard]] bool hasGroupChecksums() const { return (featureRoCompat & 0x410) != 0; }
  [[nodiscard]] bool validBlock(std::uint64_t block) const {
    return block != 0 && block < readableBlocks;
  }
};

// What readGroupDescriptors keeps of one group.
struct ExtGroup {
  std::uint64_t inodeTable = 0;
  std::uint64_t blockBitmap = 0;
  std::uint64_t inodeBitmap = 0;
  std::uint16_t flags = 0;
  std::uint32_t unusedInodes = 0; // inodes at the end of the table never used
};

// A time as the inode records it: seconds (with the epoch bits of the extra field) and
// nanoseconds.
struct ExtTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// One inode that a directory entry may name, or one deleted name. Live nodes have the key
// inode - 1; deleted names found in directory slack get keys from kExtDeletedKeyBase on, so
// they never take the place of a live node.
struct ExtNode {
  std::string name; // UTF-8
  bool named = false;
  std::int64_t key = -1;
  std::int64_t parentKey = -1;
  std::uint16_t mode = 0;      // i_mode, or 0x4000 / 0x8000 from the entry's file type
  std::uint16_t inodeMode = 0; // i_mode as stored (the permission text)
  std::uint64_t size = 0;
  std::uint64_t inodeTableBlock = 0;
  std::uint32_t indexInGroup = 0;
  std::int64_t firstChildKey = kNoLink; // set by linkChildren
  std::int64_t nextSiblingKey = kNoLink;

  std::uint32_t inode = 0;      // the inode holding the data; 0 when there is none to read
  std::uint32_t entryInode = 0; // the inode the directory entry names (orders the children)
  bool deleted = false;         // a name found in the slack of a directory record
  bool inUse = false;           // the inode has links and no deletion time
  // A deleted file or folder the journal gave back: its inode copy (ext2Class::recoveredInode);
  // -1 for every other node.
  std::int32_t journalCopy = -1;
  ExtTime accessed;
  ExtTime changed; // i_ctime, shown as the creation time
  ExtTime modified;

  [[nodiscard]] bool isFolder() const { return (mode & 0xF000) == 0x4000; }
  // Regular files and symbolic links; devices, FIFOs and sockets are neither.
  [[nodiscard]] bool isFile() const {
    return (mode & 0xF000) == 0x8000 || (mode & 0xF000) == 0xA000;
  }
};

inline constexpr std::int64_t kExtRootKey = 2;
inline constexpr std::int64_t kExtDeletedKeyBase = std::int64_t{1} << 32;
// The folder that gathers what the journal gave back without a known folder. No inode has its key.
inline constexpr std::int64_t kExtOrphanKey = kExtDeletedKeyBase - 1;
inline constexpr char kExtOrphanName[] = "ORPHAN_ENTRY";

namespace ext {

// A run of a file's logical blocks: physical blocks, or zeros (an uninitialised extent).
struct Extent {
  std::uint64_t logical = 0;
  std::uint64_t physical = 0;
  std::uint64_t count = 0;
  bool zeros = false;
};

// Where an inode's data lies: runs sorted by logical block that never overlap (the gaps are
// holes), or bytes held in the inode itself (inline data, fast symbolic links).
struct DataMap {
  std::vector<Extent> extents;
  bool inlineData = false;
  std::vector<std::uint8_t> inlineBytes;
};

// A deleted inode as a journal copy of its inode-table block holds it.
struct RecoveredInode {
  std::uint32_t inode = 0;
  std::uint64_t order = 0; // the copy's transaction (JournalCopy::order)
  std::vector<std::uint8_t> bytes;
};

} // namespace ext

class ext2Class {
public:
  ext2Class(readWriteInterface &reader, Progress &progress, WorkerControl &control,
            VolumeRecord volume);

  // --- scan steps, in the order the scan runs them ---
  // Sets the reader's base offset to the volume start; false when the reader cannot seek there.
  bool attachReader();
  // Searches the volume for a superblock from byte 1024 on in 512-byte steps; true when one was
  // found and the geometry taken from it.
  bool findSuperblock();
  // Reads the group descriptors; false when they cannot be read or describe no group.
  bool readGroupDescriptors();
  // Reads the used part of every group's inode table once into the node table.
  void readInodeTables();
  // Names the nodes from the entries of every live directory and adds the deleted names found
  // in record slack; true when the node table is not empty.
  bool parseDirectories();
  // Reads the journal and adds the files and folders it shows were deleted: for every inode free
  // now, its newest copy that still has a block map, named from the journal's copies of
  // directory blocks, under its folder (or ORPHAN_ENTRY). The live nodes do not change.
  void recoverFromJournal();
  // Moves the named nodes into the node map, with ROOT under key 2.
  void buildNodeMap();
  // Chains every node under its parent, children in descending inode order.
  void linkChildren();
  // The scan up to the linked node map, with the scan's status texts. False when the volume
  // was refused (no superblock, or no readable group descriptors).
  bool standardScan();
  // What the scan page shows when the scan ends: "Processing done..." and "done..".
  void reportScanEnd();
  // The blocks the block bitmaps mark free, added to out in volume order (finds the superblock
  // and reads the group descriptors first); false with why when they cannot be read.
  bool freeRanges(class RangeList &out, std::string &why);

  // --- lookups over the node map ---
  [[nodiscard]] const ExtNode *findNode(std::int64_t key) const;
  [[nodiscard]] ExtNode *findNode(std::int64_t key);
  [[nodiscard]] const ExtNode *firstChild(const ExtNode &node) const;
  [[nodiscard]] const ExtNode *nextSibling(const ExtNode &node) const;
  // Keys of a node's children in chain order; a chain that loops or leaves the map ends.
  [[nodiscard]] std::vector<std::int64_t> childKeys(std::int64_t key) const;

  // --- one node at a time ---
  // The permission text alone ("-OE-OW-OR..." for the bits of i_mode that are set).
  [[nodiscard]] static std::string permissionText(const ExtNode &node);
  // Access and modification times the saved file gets; none for a node without an inode.
  [[nodiscard]] std::pair<std::optional<FileTime>, std::optional<FileTime>>
  nodeFileTimes(const ExtNode &node) const;
  // Bytes a saved copy of the node gets.
  [[nodiscard]] std::uint64_t dataSize(const ExtNode &node) const;
  // The description of the node's data with its times: holes and uninitialised extents as
  // zeros, cut at the size; a deleted file's blocks that another file uses now as zeros.
  // nullopt with why in error for a node that is not a file or whose inode cannot be read.
  [[nodiscard]] std::optional<FileData> fileData(const ExtNode &node, std::string &error);
  // Reads volume bytes, as the descriptions' pieces point to them.
  bool readVolume(std::uint64_t offset, std::span<std::uint8_t> out);
  // Writes the node's data into folder under a safe form of its name (or asName) through the
  // shared writer.
  SaveResult saveNodeFile(const ExtNode &node, const std::filesystem::path &folder,
                          std::string_view asName = {});

  // One inode's record (inode-size bytes); empty when it cannot be read.
  [[nodiscard]] std::vector<std::uint8_t> readInode(std::uint32_t inode);
  // Where an inode's data lies, for at most the blocks its size needs. With asOf (a journal
  // transaction order) the blocks of its block map or extent tree are read as they were then:
  // from the journal's copy of that time, else from the volume while no file owns them now.
  [[nodiscard]] ext::DataMap mapData(Bytes inode, std::optional<std::uint64_t> asOf = {});

  // --- the journal ---
  [[nodiscard]] const ext::JournalIndex &journal() const { return journal_; }
  // Why the journal was not read; empty when it was, or the volume has none.
  [[nodiscard]] const std::string &journalNote() const { return journalNote_; }
  [[nodiscard]] const ext::RecoveredInode *recoveredInode(const ExtNode &node) const;
  // A copy's bytes as the block held them (unescaped; out is one block); false when they cannot
  // be read or do not match the checksum the journal recorded for them.
  bool readJournalCopy(const ext::JournalCopy &copy, std::span<std::uint8_t> out) const;

  // --- state ---
  ExtGeometry geometry;
  std::vector<ExtGroup> groups;
  std::vector<ExtNode> nodeTable; // inodes in ascending order, emptied by buildNodeMap
  // The nodes by position, made by buildNodeMap from the node table; findNode gives the one
  // that counts for a key (unnamed nodes and earlier ones of a key are left out).
  std::vector<ExtNode> nodes;

  [[nodiscard]] const VolumeView &reader() const { return reader_; }
  [[nodiscard]] Progress &progress() { return progress_; }
  [[nodiscard]] WorkerControl &control() { return control_; }
  [[nodiscard]] const VolumeRecord &volume() const { return volume_; }

private:
  // Every node's position in nodes by key: findNode's lookups (several per entry listed) cost a
  // table look-up for live keys and a hash for the others, never a search.
  static constexpr std::uint32_t kNoPosition = ~std::uint32_t{0};
  [[nodiscard]] std::optional<std::size_t> positionOf(std::int64_t key) const;
  std::vector<std::uint32_t> denseIndex_;
  std::unordered_map<std::int64_t, std::uint32_t> sparseIndex_;
  struct DirectoryInode {
    std::uint32_t inode = 0;
    std::vector<std::uint8_t> bytes;
  };
  // One name taken from a directory: a live record or a deleted one from slack.
  struct DirEntry {
    std::uint32_t inode = 0;
    std::uint8_t fileType = 0;
    std::string name;
    bool deleted = false;
  };

  [[nodiscard]] bool takeSuperblock(Bytes superblock, std::uint64_t offset);
  [[nodiscard]] std::optional<std::uint64_t> descriptorOffset(std::uint32_t group) const;
  [[nodiscard]] std::uint64_t groupFirstBlock(std::uint64_t group) const;
  [[nodiscard]] bool groupHasSuperblock(std::uint64_t group) const;
  // Bytes of the volume that can be read: from the base offset to the end of the disk.
  [[nodiscard]] std::uint64_t readableBytes() const;
  // The node of an inode in the node table, by binary search.
  [[nodiscard]] ExtNode *tableNode(std::uint32_t inode);
  // Positions of the node table's live nodes by key, for tableNode; left empty when the inodes
  // are too sparse for a direct table to pay.
  void indexNodeTable();
  static constexpr std::uint32_t kNoTablePosition = ~std::uint32_t{0};
  static constexpr std::uint64_t kDenseEntriesPerNode = 16;
  static constexpr std::uint64_t kDenseFloorNodes = 4096;
  std::vector<std::uint32_t> tablePositions_;
  // Every name in a directory's data: live records, and (with slack) deleted ones.
  [[nodiscard]] std::vector<DirEntry> directoryEntries(Bytes inodeBytes, bool indexed);
  // Walks one directory block (or an inline region) into entries.
  void walkDirectoryBlock(Bytes block, bool skipFirstSlack, std::vector<DirEntry> &entries) const;
  // Deleted records in bytes [from, to) of a block.
  void scanSlack(Bytes block, std::size_t from, std::size_t to,
                 std::vector<DirEntry> &entries) const;
  // Adds a node for a deleted name under parentKey (nothing for a name that is neither a file
  // nor a folder). Returns the key and inode of a deleted folder whose inode can be read.
  std::optional<std::pair<std::int64_t, std::uint32_t>> addDeletedNode(const DirEntry &entry,
                                                                       std::int64_t parentKey);
  // The names the live directories give, gathered before any is given: a folder named from
  // more than one place (a damaged volume; folders have no hard links) keeps the name its own
  // ".." confirms.
  struct DirectoryNames {
    struct Naming {
      std::uint32_t inode;
      std::uint32_t parentInode;
      std::int64_t parentKey;
      std::string name;
      std::uint8_t type;
    };
    std::vector<Naming> namings;
    std::unordered_map<std::uint32_t, std::uint32_t> dotDot; // folder inode -> its ".." inode
    std::vector<std::pair<std::int64_t, DirEntry>> deleted;  // (parent key, deleted record)
  };
  // parseDirectories, first pass: reads the records of every live directory (count inodes are
  // covered, for the status texts); stops quietly at a Stop.
  DirectoryNames gatherDirectoryNames(std::uint64_t count);
  // Gives the gathered live names to their nodes; names of inodes outside the node table get
  // nodes of their own, merged into the table.
  void applyLiveNames(DirectoryNames &names);
  // Names the node of inode (or a new node in extra when it lies outside the node table and
  // its type is known) and sets its parent and, from the record's type, its kind.
  void nameNode(std::uint32_t inode, std::string name, std::int64_t parentKey, std::uint8_t type,
                std::map<std::uint32_t, ExtNode> &extra);
  // Adds the deleted names that are not the live name of the same inode, once each, and lists
  // the deleted folders among them.
  void addDeletedNames(std::vector<std::pair<std::int64_t, DirEntry>> &deleted);
  // Lists the contents of deleted folders whose inodes still hold their blocks.
  void parseDeletedFolders(std::vector<std::pair<std::int64_t, std::uint32_t>> pending);
  void collectBlockMap(Bytes inode, std::uint64_t neededBlocks, std::uint64_t &budget,
                       std::optional<std::uint64_t> asOf, std::vector<ext::Extent> &out);
  void collectExtents(Bytes inode, std::uint64_t neededBlocks, std::uint64_t &budget,
                      std::optional<std::uint64_t> asOf, std::vector<ext::Extent> &out);
  // One block of a block map or extent tree, as of a journal transaction (see mapData).
  bool readTreeBlock(std::uint64_t block, std::span<std::uint8_t> out,
                     std::optional<std::uint64_t> asOf);
  [[nodiscard]] std::vector<std::uint8_t> inlineData(Bytes inode, std::uint64_t size) const;
  // Whether the block bitmap marks the block as in use (read per group, cached).
  [[nodiscard]] bool blockInUse(std::uint64_t block);
  // Whether the inode bitmap marks the inode as in use; nullopt when it cannot be read.
  [[nodiscard]] std::optional<bool> inodeMarkedInUse(std::uint32_t inode);
  // Whether an inode is free now: never used, freed (no links, or a deletion time), or clear
  // in the inode bitmap.
  [[nodiscard]] bool inodeFreeNow(std::uint32_t inode);

  // --- the journal (ext_journal_view.cpp, ext_recovery.cpp) ---
  // Finds, maps and indexes the journal; false, with a note where the volume names one that
  // cannot be read, when there is nothing to recover from.
  bool readJournal();
  // Reads journal blocks (positions within the journal file) into out; holes read as zeros.
  bool readJournalBlocks(std::uint64_t position, std::span<std::uint8_t> out) const;
  // Whether a volume block belongs to the journal file itself.
  [[nodiscard]] bool journalOwns(std::uint64_t block) const;
  struct JournalName;    // one record of a journal copy that names a deleted inode
  struct JournalNames;   // the records, and the folders the copies' own "." and ".." give
  struct DirectoryOwner; // a folder that owned a block, and when
  using DirectoryOwners = std::unordered_map<std::uint64_t, std::vector<DirectoryOwner>>;
  // Inode -> (order, i_generation) of every journal copy that shows it used.
  using InodeLives =
      std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint32_t>>>;
  // Each free inode's newest copy with a block map, into recovered_.
  void collectInodeCopies(InodeLives &lives);
  // The folders that owned the blocks of which the journal holds copies.
  DirectoryOwners directoryOwners();
  // The records of the journal's directory-block copies that may name what is recovered: the
  // copies of the owners' blocks, and (when some recovered inode is not named by them) every
  // other copy that is the first block of a folder.
  JournalNames journalNames(const DirectoryOwners &owners);
  // Adds a node for every recovered inode and for each deleted folder that holds one but whose
  // own inode copy is gone, under its folder or ORPHAN_ENTRY.
  void addRecoveredNodes(JournalNames names, const InodeLives &lives);
  // Reads bytes of the volume through a one-block cache of inode-table blocks.
  bool readCachedBlock(std::uint64_t block, std::vector<std::uint8_t> &out);

  VolumeView reader_; // the volume: from its first sector to the end of the disk
  Progress &progress_;
  WorkerControl &control_;
  VolumeRecord volume_;
  std::vector<DirectoryInode> directories_; // live and freed directory inodes, in inode order
  std::int64_t nextDeletedKey_ = kExtDeletedKeyBase;
  std::uint32_t inodesCovered_ = 0; // inodes 1..inodesCovered_ lie in groups that were read
  // The block and bitmap caches are guarded: the wizard's preview reads a file's data while the
  // GUI thread lists the times of other files.
  std::mutex cacheMutex_;
  std::uint64_t cachedBlock_ = 0;
  std::vector<std::uint8_t> cachedBytes_;
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> bitmaps_;
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> inodeBitmaps_;
  // The journal: read during the scan, only read afterwards.
  ext::JournalSuperblock journalSb_;
  std::vector<ext::Extent> journalExtents_; // where the journal file's blocks lie
  std::vector<std::pair<std::uint64_t, std::uint64_t>> journalRuns_; // (first, count), sorted
  ext::JournalIndex journal_;
  std::vector<ext::RecoveredInode> recovered_;
  std::string journalNote_;
};

} // namespace quillon
