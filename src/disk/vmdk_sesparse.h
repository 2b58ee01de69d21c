// VmdkSesparseExtent: the extent of an SESparse snapshot delta. A constant header gives where
// the grain directory, the grain tables and the grains lie; directory and table entries are 64
// bits whose top four bits say what they are: a directory entry names a grain table by index, a
// table entry marks a grain as not held (the parent's), as zeros, or as held, with the grain's
// index in the grains area.
#pragma once

#include "disk/vmdk_delta_extent.h"

namespace quillon {

class VmdkSesparseExtent final : public VmdkDeltaExtent {
public:
  [[nodiscard]] static bool hasMagic(std::span<const std::uint8_t> header);
  [[nodiscard]] std::string kindText() const override { return "VMDK SESparse delta"; }
  [[nodiscard]] std::string typeWord() const override { return "SESPARSE"; }

protected:
  bool openHeaders(std::span<const std::uint8_t> header) override;
  void decodeTable(std::span<const std::uint8_t> raw, Table &out) const override;

private:
  // Warns when the volatile header says the journal still holds writes.
  void checkVolatileHeader(std::uint64_t sector);

  std::uint64_t grainsSector_ = 0; // where the grains area starts
};

} // namespace quillon
