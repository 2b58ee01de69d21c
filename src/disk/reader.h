// readWriteInterface: the one abstract reader through which every byte of a virtual disk is
// read, whatever the container. A concrete reader maps disk byte ranges to places in its image
// files (mapRun); the shared read loop here turns a request into as few file reads as the
// mapping allows, fills unallocated ranges with zeros and reads past the end of the disk as
// zeros. Also holds the process-wide active reader and disk size.
//
// Threads. Once open has returned true, the const operations (readAt, sectorCount, kindText
// and each reader's own const queries) may be called from any number of threads at once: every
// reader guards what it caches and reads its files with positioned reads. Everything else
// serves one thread at a time and must not run while another thread reads: open, setProgress,
// the public members, and the seek/read pair with its non-const readAt, which keep a position
// and the mapped flag in the reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disk/image_file.h"

namespace quillon {

class Progress;

inline constexpr std::uint64_t kSectorSize = 512;

// How a layer of a snapshot chain names the layer below it: the files it may be, in the order
// they are tried, what the layer wrote down about it, and the identity the parent must have.
struct ParentLink {
  std::vector<std::filesystem::path> candidates;
  std::string named;      // as the layer names it, for messages ("base.vmdk", a UUID)
  std::string expectedId; // the parent's identity the layer recorded (a CID, a UUID); may be empty
  // When set, a candidate found on disk is taken only when this accepts it (a layer that names
  // its parent only by identity checks each file's header); a parent the user names is taken
  // as it is, and a mismatch is then a warning.
  std::function<bool(const std::filesystem::path &)> accepts;
};

// What one layer stores, counted over its tables: the bytes it holds for `info`, and what lies
// outside its file, which tells a truncated or damaged image from a whole one.
struct LayerAllocation {
  std::string unit;                // "grains", "blocks", "clusters"; empty for a flat file
  std::uint64_t units = 0;         // allocated units its tables name
  std::uint64_t bytes = 0;         // bytes of disk data the layer holds
  std::uint64_t pastEnd = 0;       // of the units, those whose data run past the end of the file
  std::string tableUnit;           // "grain tables", "L2 tables"; empty without second-level tables
  std::uint64_t tables = 0;        // second-level tables the directory names
  std::uint64_t tablesOutside = 0; // of those, tables that lie outside the file
  // The directory was lost with the end of the file, and the units were found another way
  // (a stream-optimized VMDK's grain markers): how many were lost with it is unknown.
  bool directoryLost = false;
};

// The lines that say a layer is cut short or names data outside its file; empty when it is
// whole. "image is truncated: 3 of 40 allocated grains lie past the end of the file".
[[nodiscard]] std::vector<std::string> allocationFaults(const LayerAllocation &a);

class readWriteInterface {
public:
  readWriteInterface() = default;
  virtual ~readWriteInterface() = default;
  readWriteInterface(const readWriteInterface &) = delete;
  readWriteInterface &operator=(const readWriteInterface &) = delete;

  // Opens the image and reads its headers and maps. Returns true when reads can be served.
  // Explanations of a failure go to the Progress given with setProgress (message boxes) and to
  // lastError.
  virtual bool open(const std::filesystem::path &path) = 0;

  // Fills out with the disk's bytes from offset, an absolute disk offset (baseOffset is not
  // added). Unallocated ranges and ranges past the end of the disk read as zeros. Returns false
  // when an image file could not be read, or when the container places some of the bytes past
  // the end of its file (a truncated image); the bytes concerned are zeros. Thread-safe; it
  // neither uses nor changes the position. A non-const reader picks the seek-then-read readAt
  // below, so code that wants this one reads through a const reference or a VolumeView.
  [[nodiscard]] virtual bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // One stretch of the disk as the chain stores it: data to read, or a hole that reads as zeros
  // without touching any file (never written, a zero grain or cluster, in this layer and every
  // layer below it). A copy of the disk skips the holes. Thread-safe like readAt.
  struct Stretch {
    bool hole = false;
    std::uint64_t length = 0; // bytes from the offset asked for, >= 1 when maxLength is
  };
  [[nodiscard]] Stretch stretchAt(std::uint64_t offset, std::uint64_t maxLength) const;

  // Size of the virtual disk in 512-byte sectors, as the headers give it.
  [[nodiscard]] virtual std::uint64_t sectorCount() const = 0;

  // A one-line description of the container for `info` ("VMDK sparse", "VHD dynamic", ...).
  [[nodiscard]] virtual std::string kindText() const = 0;

  // Snapshot chains. A layer that stores only what changed (a VMDK delta, a differencing VHD,
  // VDI or VHDX, a QCOW2 with a backing file) names its parent; what it does not store is read
  // from the parent given with setParent. A zero grain or cluster of the layer reads as zeros,
  // not as the parent's bytes. Without a parent such ranges read as zeros.
  [[nodiscard]] virtual std::optional<ParentLink> parentLink() const { return std::nullopt; }
  // The identity a child records of this layer (a VMDK's CID, a VHD's or VDI's UUID); empty
  // when the container has none.
  [[nodiscard]] virtual std::string layerId() const { return {}; }
  void setParent(std::unique_ptr<readWriteInterface> parent) { parent_ = std::move(parent); }
  [[nodiscard]] const readWriteInterface *parent() const { return parent_.get(); }
  // What this layer stores, counted over its tables (one pass, read-only); nullopt when the
  // container keeps no tables (a raw or flat file, a zero extent).
  [[nodiscard]] virtual std::optional<LayerAllocation> allocation() const { return std::nullopt; }
  // The file this layer was opened from.
  [[nodiscard]] const std::filesystem::path &openedPath() const { return openedPath_; }
  void setOpenedPath(std::filesystem::path path) { openedPath_ = std::move(path); }

  // Seek-then-read, relative to baseOffset. Not thread-safe: the position and mapped are shared
  // by every caller. Kept for the parsers that still set baseOffset; the bytes come from the
  // const readAt.

  // Fills buffer with count bytes from the current position and advances the position by
  // count. Unallocated ranges and ranges past the end of the disk read as zeros. Returns false
  // only when an image file could not be read (the bytes concerned are zeros).
  virtual bool read(void *buffer, std::uint64_t count);

  // Positions at offset (relative to baseOffset); origin is always 0 (from the start). Sets
  // mapped for the addressed sector. Any byte offset is honoured.
  virtual bool seek(std::uint64_t offset, int origin = 0);

  // Convenience: seek then read, relative to baseOffset (not thread-safe).
  bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    return seek(offset) && read(out.data(), out.size());
  }

  [[nodiscard]] std::uint64_t position() const { return position_; }
  [[nodiscard]] const std::string &lastError() const { return lastError_; }
  void setProgress(Progress *progress) { progress_ = progress; }

  std::uint64_t baseOffset = 0; // added to every seek offset (a volume's start × 512)
  std::uint64_t imageSize = 0;  // length of the opened file (the descriptor for a split set)
  bool mapped = true;           // whether the sector at the current position has stored data

protected:
  // One contiguous piece of the disk as the container stores it.
  struct Run {
    // Parent: not stored in this layer; the parent's bytes (zeros without a parent).
    enum class Kind { File, Zero, Memory, Error, Parent };
    Kind kind = Kind::Zero;
    std::uint64_t length = 0;             // bytes of disk covered, >= 1
    const ImageFile *file = nullptr;      // Kind::File
    std::uint64_t fileOffset = 0;         // Kind::File
    const std::uint8_t *memory = nullptr; // Kind::Memory: bytes owned by the reader
    // Kind::Memory: keeps the bytes alive while the run is used when they lie in a cache entry
    // that another thread may evict meanwhile; empty when they live as long as the reader.
    std::shared_ptr<const void> keep;
  };

  // Maps the disk byte at absolute offset abs (baseOffset included). The run may be shorter
  // than maxLength but never longer. Called only for abs below the disk size, and from several
  // threads at once: a reader that caches guards its caches, and a Memory run that points into
  // one holds its entry through keep.
  [[nodiscard]] virtual Run mapRun(std::uint64_t abs, std::uint64_t maxLength) const = 0;

  // A run of decoded bytes (a decompressed grain or cluster held in a cache entry) from within
  // on; an Error run when they could not be decoded (bytes is null).
  [[nodiscard]] static Run decodedRun(std::shared_ptr<const std::uint8_t[]> bytes,
                                      std::uint64_t within, std::uint64_t length) {
    Run run;
    run.length = length;
    if (bytes == nullptr) {
      run.kind = Run::Kind::Error;
      return run;
    }
    run.kind = Run::Kind::Memory;
    run.memory = bytes.get() + within;
    run.keep = std::move(bytes);
    return run;
  }

  // Maps abs through a table of tableSize equal blocks (the VHD and VDI block maps).
  // blockStart(b) is the file offset of block b's data, or nullopt for a block that is not
  // stored. Neighbouring holes become one zero run, and blocks whose data follow one another in
  // the file become one file run, so a read costs one fill or one file read per stretch.
  template <typename BlockStart>
  [[nodiscard]] Run mapBlockRun(std::uint64_t abs, std::uint64_t maxLength, std::uint64_t blockSize,
                                std::uint64_t tableSize, const ImageFile &file,
                                BlockStart blockStart) const {
    Run run;
    const std::uint64_t block = abs / blockSize;
    const std::uint64_t within = abs % blockSize;
    run.length = std::min(maxLength, blockSize - within);
    const auto grow = [&] { run.length += std::min(blockSize, maxLength - run.length); };
    const std::optional<std::uint64_t> start = blockStart(block);
    if (!start) {
      for (std::uint64_t next = block + 1; run.length < maxLength && !blockStart(next); ++next) {
        if (next >= tableSize) {
          run.length = maxLength; // nothing past the table is stored
          break;
        }
        grow();
      }
      return run;
    }
    run.kind = Run::Kind::File;
    run.file = &file;
    run.fileOffset = *start + within;
    std::uint64_t expected = *start + blockSize;
    for (std::uint64_t next = block + 1; run.length < maxLength && next < tableSize; ++next) {
      const std::optional<std::uint64_t> following = blockStart(next);
      if (!following || *following != expected) {
        break;
      }
      expected += blockSize;
      grow();
    }
    return run;
  }

  // The read loop behind both read paths. lastStored, when given, learns whether the last run
  // read had stored data (what seek and read keep in mapped).
  bool readRuns(std::uint64_t abs, std::span<std::uint8_t> out, bool *lastStored) const;

  void fail(std::string text) { lastError_ = std::move(text); }
  // The open of a reader whose headers are read by openImage: everything starts afresh, and a
  // refused image is reset again so that it serves an empty disk.
  template <typename Reset, typename OpenImage>
  bool openAfresh(const std::filesystem::path &path, Reset reset, OpenImage openImage) {
    reset();
    lastError_.clear();
    setOpenedPath(path);
    if (openImage(path)) {
      return true;
    }
    reset();
    return false;
  }
  // Shows text in an information box with the application title (when a Progress is set) and
  // keeps it as lastError.
  void report(std::string text);
  // Shows "warning: " and text in an information box (when a Progress is set); the image is
  // still read, so lastError is left alone.
  void warn(const std::string &text) const;

  std::uint64_t position_ = 0;
  Progress *progress_ = nullptr;
  std::string lastError_;
  std::unique_ptr<readWriteInterface> parent_;
  std::filesystem::path openedPath_;
};

} // namespace quillon
