// Volume record helpers.
#include "volumes/volume_record.h"

#include "core/json.h"
#include "core/text_format.h"
#include "disk/reader.h"
#include "volumes/boot_sector.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace quillon {

namespace {

constexpr std::pair<FsKind, std::string_view> kTypeTexts[] = {
    {FsKind::Ntfs, "NTFS"},   {FsKind::Fat12, "FAT12"}, {FsKind::Fat16, "FAT16"},
    {FsKind::Fat32, "FAT32"}, {FsKind::ExFat, "FAT64"}, {FsKind::Ext, "extX"},
    {FsKind::HfsPlus, "HFS+"}};

} // namespace

FsKind fsKindOfType(std::string_view fsType) {
  const auto sameLetters = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto &[kind, text] : kTypeTexts) {
    if (sameLetters(text, fsType)) {
      return kind;
    }
  }
  return FsKind::Other;
}

std::string_view fsTypeTextOf(FsKind kind) {
  for (const auto &[k, text] : kTypeTexts) {
    if (k == kind) {
      return text;
    }
  }
  return {};
}

std::string volumeSizeTextOf(std::uint64_t sectors, SizeTextStyle style) {
  const auto mib = static_cast<long long>(sectors / kSectorsPerMiB);
  switch (style) {
  case SizeTextStyle::ThreeSpaces:
    return format("%lld   MB", mib);
  case SizeTextStyle::TwoSpaces:
    return format("%lld  MB", mib);
  case SizeTextStyle::Bare:
    break;
  }
  return format("%lld", mib);
}

std::uint64_t VolumeRecord::sizeBytes() const {
  return sectorCount > ~std::uint64_t{0} / kSectorSize ? ~std::uint64_t{0}
                                                       : sectorCount * kSectorSize;
}

VolumeRecord makeVolumeRecord(std::string fsType, std::uint64_t startSector,
                              std::uint64_t sectorCount, SizeTextStyle style) {
  VolumeRecord r;
  r.kind = fsKindOfType(fsType);
  r.fsType = std::move(fsType);
  r.startSector = startSector;
  r.sectorCount = sectorCount;
  r.volumeSizeText = volumeSizeTextOf(sectorCount, style);
  return r;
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
  VolumeRecord r =
      makeVolumeRecord(std::move(fsType), startSector, out.endSector - startSector + 1);
  r.number = "custom";
  out.record = std::move(r);
  return out;
}

std::string_view fsKeyOf(FsKind kind) {
  switch (kind) {
  case FsKind::Ntfs:
    return "ntfs";
  case FsKind::Fat12:
    return "fat12";
  case FsKind::Fat16:
    return "fat16";
  case FsKind::Fat32:
    return "fat32";
  case FsKind::ExFat:
    return "exfat";
  case FsKind::Ext:
    return "ext";
  case FsKind::HfsPlus:
    return "hfsplus";
  case FsKind::Other:
    break;
  }
  return "unknown";
}

std::string volumeJson(const VolumeRecord &r) {
  JsonObject o;
  o.add("number", r.number);
  o.add("fsType", r.fsType);
  o.add("volumeSizeText", r.volumeSizeText);
  o.add("startSector", r.startSector);
  // The same again for programs: numbers as numbers and the kind as a stable word.
  if (!r.number.empty() && r.number.find_first_not_of("0123456789") == std::string::npos &&
      r.number.size() < 10) {
    o.add("index", static_cast<std::uint64_t>(std::stoull(r.number)));
  }
  o.add("fs", std::string(fsKeyOf(r.kind)));
  o.add("sizeBytes", r.sizeBytes());
  o.add("endSector", r.sectorCount == 0 ? r.startSector : r.startSector + r.sectorCount - 1);
  return o.text();
}

} // namespace quillon
