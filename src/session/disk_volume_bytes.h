// DiskVolumeBytes: a volume of the open disk as the carving engine and the find writer read it,
// through a VolumeView, so a carving run changes no reader state and may read while other
// threads read the same disk.
#pragma once

#include "carving/volume_bytes.h"
#include "disk/volume_view.h"

namespace quillon {

class DiskVolumeBytes final : public VolumeBytes {
public:
  // The volume from startSector to the end of the disk.
  DiskVolumeBytes(const readWriteInterface &disk, std::uint64_t startSector)
      : view_(disk, startSector * kSectorSize, restOfDisk(disk, startSector)) {}

  bool read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return view_.readAt(offset, out);
  }

private:
  VolumeView view_;
};

} // namespace quillon
