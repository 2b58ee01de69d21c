// VmdkCowdExtent: the sparse extent of a vmfsSparse snapshot delta ("COWD" header). A grain
// directory of 32-bit sector numbers names grain tables of 4096 32-bit entries; an entry is the
// file sector where the grain starts, or 0 for a grain the delta does not hold.
#pragma once

#include "disk/vmdk_delta_extent.h"

namespace quillon {

class VmdkCowdExtent final : public VmdkDeltaExtent {
public:
  [[nodiscard]] static bool hasMagic(std::span<const std::uint8_t> header);
  [[nodiscard]] std::string kindText() const override { return "VMDK vmfsSparse delta"; }
  [[nodiscard]] std::string typeWord() const override { return "VMFSSPARSE"; }

protected:
  bool openHeaders(std::span<const std::uint8_t> header) override;
  void decodeTable(std::span<const std::uint8_t> raw, Table &out) const override;
};

} // namespace quillon
