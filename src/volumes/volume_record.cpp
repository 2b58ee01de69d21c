// Volume record helpers.
#include "volumes/volume_record.h"

#include "core/json.h"
#include "core/text_format.h"
#include "volumes/boot_sector.h"

namespace quillon {

std::uint64_t volumeSizeMiB(const std::string &text) {
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      break;
    }
    if (v > (~0ULL - 9) / 10) {
      break;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

CustomVolume customVolume(std::uint64_t startSector, std::uint64_t endSector, std::string fsType,
                          std::uint64_t diskSectors) {
  CustomVolume out;
  if (startSector > endSector) {
    out.refusal = format("the start sector %llu lies after the end sector %llu",
                         static_cast<unsigned long long>(startSector),
                         static_cast<unsigned long long>(endSector));
    return out;
  }
  if (startSector >= diskSectors) {
    out.refusal = format("the start sector %llu lies past the end of the disk (%llu sectors)",
                         static_cast<unsigned long long>(startSector),
                         static_cast<unsigned long long>(diskSectors));
    return out;
  }
  out.cut = endSector >= diskSectors;
  out.endSector = out.cut ? diskSectors - 1 : endSector;
  VolumeRecord r;
  r.fsType = std::move(fsType);
  r.number = "custom";
  r.startSector = startSector;
  r.volumeSizeText = std::to_string((out.endSector - startSector + 1) / kSectorsPerMiB);
  out.record = std::move(r);
  return out;
}

std::string volumeJson(const VolumeRecord &r) {
  JsonObject o;
  o.add("number", r.number);
  o.add("fsType", r.fsType);
  o.add("volumeSizeText", r.volumeSizeText);
  o.add("startSector", r.startSector);
  return o.text();
}

} // namespace quillon
