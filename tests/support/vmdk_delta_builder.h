// Builds VMDK snapshot deltas in memory: a descriptor naming its parent and a vmfsSparse
// ("COWD") or SESparse extent holding some grains, stored out of disk order, with zero grains
// and, for damage tests, raw table entries forced in. Also the flat VMDK a test uses as their
// parent.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillon::test {

enum class VmdkDeltaKind { VmfsSparse, SeSparse };

struct VmdkDeltaLayout {
  VmdkDeltaKind kind = VmdkDeltaKind::VmfsSparse;
  std::uint64_t capacity = 0;  // sectors
  std::uint64_t grainSize = 8; // sectors
  // Grain number -> its bytes (grainSize × 512), the grains the delta holds. They are stored
  // in disk order, but the second half of them before the first.
  std::map<std::uint64_t, std::vector<std::uint8_t>> grains;
  // Grains the delta wrote as zeros. An SESparse table marks them (its two encodings in turn);
  // vmfsSparse has no such mark, so they are stored as grains of zeros.
  std::set<std::uint64_t> zeroGrains;
  // SESparse: the index in the grains area of the first grain stored; the room before it is
  // left empty (zeros), so that indexes of 4096 and more, which use the entry's high bits, can
  // be had without so many grains.
  std::uint64_t firstGrainIndex = 0;
  // Grain number -> raw table entry written over what the builder put there.
  std::map<std::uint64_t, std::uint64_t> forcedEntries;
  std::string cid = "5e1da000";
  std::string parentCid = "ffffffff";
  std::string parentHint = "base.vmdk";
};

struct BuiltVmdkDelta {
  std::string descriptor;
  std::vector<std::uint8_t> extent;
};

// The delta's descriptor (naming the extent extentName) and extent file.
[[nodiscard]] BuiltVmdkDelta buildVmdkDelta(const VmdkDeltaLayout &layout,
                                            const std::string &extentName);

// A layout of grains of grainSize sectors holding those in which after differs from before (two
// disks of one size): the all-zero ones as zero grains, the others with after's bytes.
[[nodiscard]] VmdkDeltaLayout deltaBetween(VmdkDeltaKind kind, std::uint64_t grainSize,
                                           const std::vector<std::uint8_t> &before,
                                           const std::vector<std::uint8_t> &after);

// The descriptor of a monolithicFlat VMDK whose data are the file dataName.
[[nodiscard]] std::string flatVmdkDescriptor(const std::string &cid, std::uint64_t sectors,
                                             const std::string &dataName);

} // namespace quillon::test
