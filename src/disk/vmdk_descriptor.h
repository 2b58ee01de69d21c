// The VMDK text descriptor: the key/value header (version, CID, createType, geometry) and the
// extent lines that name the files holding the disk. Used for descriptors embedded in a sparse
// extent and for stand-alone descriptor files.
#pragma once

#include "disk/reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct VmdkExtent {
  std::uint64_t sectorCount = 0; // sectors of the disk this extent serves
  std::string type;              // "SPARSE", "FLAT", "ZERO", "VMFS", ... (upper case)
  std::string fileName;          // as written between the quotes
  std::uint64_t flatOffset = 0;  // FLAT/VMFS: first sector of the data inside the file
};

struct VmdkDescriptorInfo {
  std::string version;
  std::string CID;
  std::string parentCID;
  std::string parentFileNameHint; // a delta's parent, as its descriptor names it
  std::string createType;
  std::string cylinders;
  std::string heads;
  std::string sectors;
};

struct VmdkDescriptor {
  VmdkDescriptorInfo info;
  std::vector<VmdkExtent> extents;
};

// Parses descriptor text. Lines are read one by one; unknown lines are ignored. Extent lines
// have the form: ACCESS SECTORS TYPE ["FILENAME" [OFFSET]].
[[nodiscard]] VmdkDescriptor parseVmdkDescriptor(std::string_view text);

// True when text looks like a descriptor (the first line of a descriptor file, or a
// createType key near the start).
[[nodiscard]] bool looksLikeVmdkDescriptor(std::string_view text);

// Whether a descriptor describes a delta (a snapshot layer): it names a parent CID other than
// ffffffff.
[[nodiscard]] bool isDeltaDescriptor(const VmdkDescriptorInfo &info);

// Where a delta's parent may lie: its parentFileNameHint beside the delta (or as given when it
// is absolute), then the hint's file name beside the delta (a hint written on Windows or on
// another host).
[[nodiscard]] ParentLink vmdkParentLink(const VmdkDescriptorInfo &info,
                                        const std::filesystem::path &child);

// Case-insensitive ASCII comparison.
[[nodiscard]] bool equalsNoCase(std::string_view a, std::string_view b);

} // namespace quillon
