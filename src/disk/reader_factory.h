// Choosing and opening the reader for an image file: by the user's choices (VMDK single,
// split or descriptor, VHD, VDI, VHDX, QCOW2), or with ImageType::Auto by the file's own magic.
#pragma once

#include "disk/reader.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class Progress;

enum class ImageType { Auto, Vmdk, Vhd, Vdi, Vhdx, Qcow2 };

struct ReaderChoice {
  ImageType type = ImageType::Auto;
  bool split = false;          // numbered extent files found by name
  bool descriptor = false;     // the chosen file is a text descriptor
  std::string extentType = ""; // "SPARSE" or "FLAT"; empty: decide by the file
  // Snapshot chains: the file of the opened layer's parent when it is not where the layer says
  // (the layers below it are found as they say); or noParent to read the layer alone, what it
  // does not hold reading as zeros.
  std::optional<std::filesystem::path> parent;
  bool noParent = false;
  // The internal snapshot of a QCOW2 image to read, by ID or name; empty: the current state.
  std::string snapshot;
};

// Layers a chain may have below the opened one.
inline constexpr int kMaxChainDepth = 255;

// One layer of an opened chain as `info` and the image page show it.
struct ChainLayer {
  std::filesystem::path path;
  std::string container; // kindText
  std::uint64_t sectors = 0;
  std::string id;   // layerId, may be empty
  std::string link; // "base", "parent NAME", "read alone; ...", "parent NAME (recorded as X, is Y)"
  std::optional<LayerAllocation> allocation; // what the layer stores, when it keeps tables
};

// The layers from the opened one down to its base; empty for a disk that is no snapshot layer.
[[nodiscard]] std::vector<ChainLayer> chainLayers(const readWriteInterface &top);

// What Auto finds at the start (and end) of a file. Qed is a container that is recognised but
// not read: opening it is refused by name rather than read as a raw disk.
enum class DetectedFormat {
  VmdkSparse,
  VmdkDescriptor,
  Vhd,
  Vdi,
  Vhdx,
  Qcow2,
  Qed,
  Raw,
  Unreadable
};
[[nodiscard]] DetectedFormat detectImageFormat(const std::filesystem::path &path);

// Creates the reader the choice asks for (not opened).
[[nodiscard]] std::unique_ptr<readWriteInterface> createReader(const ReaderChoice &choice,
                                                               const std::filesystem::path &path);

inline constexpr char kTooSmallImageText[] = "too small to be a disk image";

// Creates and opens the reader, read-only; null with why in error when it cannot be opened. A
// file shorter than one sector is refused (kTooSmallImageText) unless it is a VMDK text
// descriptor. A snapshot layer gets its chain: each parent is found where its child names it
// (or at choice.parent), opened, checked against what the child recorded (a mismatch is a
// warning through progress, and reading goes on) and read through for what the child does not
// hold. A parent that cannot be found, or a chain that loops or runs deeper than
// kMaxChainDepth, is an error that says so; a layer is never read without its parent silently.
[[nodiscard]] std::unique_ptr<readWriteInterface> openReader(const ReaderChoice &choice,
                                                             const std::filesystem::path &path,
                                                             Progress &progress,
                                                             std::string &error);

} // namespace quillon
