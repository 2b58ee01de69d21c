// ImageInformation: what an image file's own header says about the disk it holds (container,
// format version, size, geometry), for the "File Information" group of the image page. Read
// without opening a reader, so a file the readers refuse (an empty dynamic disk, a child of a
// snapshot chain) still shows what it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillon {

struct ImageInformation {
  std::string container;       // "VMDK", "VHD" or "VDI": the first word of the readers' kindText
  std::string formatVersion;   // VMDK: the descriptor's "version"; VHD, VDI: "major.minor"
  std::uint64_t diskBytes = 0; // the virtual disk's size in bytes
  std::string sizeText;        // whole MiB of diskBytes, rounded down: "20480 MB"
  std::string sectorsPerTrack; // geometry as text; empty when the header holds none
  std::string heads;
  std::string cylinders;

  bool operator==(const ImageInformation &) const = default;
};

// Reads the header of the file at path, read-only and with bounded reads; the container is
// decided by the file's magic as detectImageFormat decides it. A VMDK must be a sparse extent
// whose embedded descriptor has a createType; its size is the sum of the descriptor's extent
// lines. nullopt for any other file (a raw disk, a text descriptor, a sparse extent without a
// descriptor, a VDI of an unknown major version), for one too short to hold its header, and
// when the file cannot be read.
[[nodiscard]] std::optional<ImageInformation>
readImageInformation(const std::filesystem::path &path);

} // namespace quillon
